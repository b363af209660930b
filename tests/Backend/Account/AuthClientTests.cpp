// AuthClient over real HTTP on 127.0.0.1: against torvane-backend for the
// service's own answers, and against a raw socket for the answers a proxy or a
// broken server gives (HTML, empty bodies, bytes that are no UTF-8, silence).
#include "Backend/Account/AuthClient.h"
#include "JSON/JSONValue.h"
#include "support/AsyncTestSupport.h"
#include "support/backend/BackendProcess.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::runSync;
using testing_support::TempDir;

namespace {

// The AuthError a task ends with; fails the test when it ends otherwise.
template <typename T> AuthError errorOf(QCoro::Task<T> task)
{
    // The 30 s bound keeps a task that never ends from blocking the whole run.
    try {
        runSync(std::move(task), 30s);
    } catch (const AuthError &e) {
        return e;
    } catch (const std::exception &e) {
        ADD_FAILURE() << "unexpected error " << e.what();
        // An AuthError must be returned even after a failure. The text in angle brackets equals
        // none of the expected errors, so a caller's comparison fails too.
        return AuthError::server("<unexpected>");
    }
    ADD_FAILURE() << "no error";
    return AuthError::server("<none>");
}

// Gives each test a backend process of its own with an empty data folder, so codes and attempt
// counts never leak from one test into another. A fatal failure in SetUp skips the test body, and
// TearDown also fails the test if the backend does not stop properly.
class AuthClientBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BackendProcess::Options options;
        options.dataFolder = QString::fromStdString(data.path());
        ASSERT_TRUE(backend.start(options)) << backend.output().toStdString();
    }
    void TearDown() override { EXPECT_TRUE(backend.stop()) << backend.output().toStdString(); }

    // Declared before the backend and therefore destroyed after it, so the folder outlasts the
    // object that uses it.
    TempDir data;
    BackendProcess backend;
};

TEST_F(AuthClientBackendTest, SignsInAndMapsEveryAnswerOfTheService)
{
    AuthClient client(backend.accountURL());
    const std::string email = "ada@example.org";

    EXPECT_EQ(errorOf(client.requestCode("nobody")), AuthError::invalidCode("That is not a valid e-mail address."));
    // Posting an empty object by hand reaches the service's own check for the field, which
    // requestCode cannot trigger because it always has an address to send.
    EXPECT_EQ(errorOf(client.post(QStringLiteral("/api/app/request-code"), {})),
              AuthError::invalidCode("\"email\" must be a string."));
    // This has to come before the first requestCode for the address, as the expected answer
    // depends on no code having been requested yet.
    EXPECT_EQ(errorOf(client.verifyCode(email, "123456", "box")),
              AuthError::invalidCode("No code was requested for this address."));
    EXPECT_EQ(errorOf(client.post(QStringLiteral("/api/app/elsewhere"), {})), AuthError::server("No such endpoint."));

    runSync(client.requestCode(email));
    const std::optional<std::string> code = backend.codeFor(email);
    ASSERT_TRUE(code);
    // Picks a code sure to be wrong: 999999, or 000000 in the case where 999999 happens to be the
    // real one.
    const std::string wrong = *code == "999999" ? "000000" : "999999";
    for (int attempt = 0; attempt < 5; ++attempt)
        EXPECT_EQ(errorOf(client.verifyCode(email, wrong, "box")), AuthError::invalidCode("The code is not correct."));
    // Five wrong attempts use up the allowance, so the sixth is refused even though its code is
    // right.
    EXPECT_EQ(errorOf(client.verifyCode(email, *code, "box")),
              AuthError::rateLimited("Too many attempts. Request a new code."));

    // A new request lifts the block: the fresh code signs in for the same address.
    runSync(client.requestCode(email));
    const std::optional<std::string> fresh = backend.codeFor(email, 2);
    ASSERT_TRUE(fresh);
    const AuthClient::Payload payload = runSync(client.verifyCode(email, *fresh, "box"));
    EXPECT_EQ(payload.email, email);
    EXPECT_EQ(payload.role, "user");
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters when the padding
    // is left off.
    EXPECT_EQ(payload.token.size(), 43u);  // 32 random bytes, base64url
}

TEST_F(AuthClientBackendTest, RequestsInFlightSurviveTheClient)
{
    auto client = std::make_unique<AuthClient>(backend.accountURL());
    testing_support::Running<AuthClient::Payload> verify(client->verifyCode("x@example.org", "1", "box"));
    // The client goes away while its request is still under way. No code was requested for this
    // address, so invalidCode proves that the service's answer still arrived; an aborted request
    // would not give that case.
    client.reset();
    try {
        verify.get();
        ADD_FAILURE() << "no error";
    } catch (const AuthError &e) {
        EXPECT_EQ(e.errorCase(), AuthError::Case::invalidCode);
    }
}

TEST(AuthClientTransport, NoServerAndInsecureAddressesAreNetworkErrors)
{
    // Listening briefly and closing again yields a port number on which nobody is expected to
    // answer.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    AuthClient refused(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort)));
    const AuthError error = errorOf(refused.requestCode("a@b.c"));
    EXPECT_EQ(error.errorCase(), AuthError::Case::network);
    EXPECT_FALSE(error.text().empty());

    // Plain http beyond the loopback interface is refused before anything is sent.
    AuthClient insecure(QUrl(QStringLiteral("http://accounts.invalid")));
    // Names under .invalid never resolve, so the network case alone would not tell a refusal from
    // a failed lookup. The mention of https in the text does.
    const AuthError insecureError = errorOf(insecure.requestCode("a@b.c"));
    EXPECT_EQ(insecureError.errorCase(), AuthError::Case::network);
    EXPECT_NE(insecureError.text().find("https"), std::string::npos) << insecureError.what();
}

// A loopback HTTP server that answers every request with fixed bytes (or never).
class CannedHttpServer {
public:
    explicit CannedHttpServer(QByteArray answer, bool answers = true) : m_answer(std::move(answer)), m_answers(answers)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One signal may stand for several connections, so the queue is emptied until it
            // returns null.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onData(socket); });
            }
        });
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/base").arg(m_server.serverPort())); }
    const QByteArray &request() const { return m_request; }

    // The length is computed from the body, so the client can tell a complete answer from one that
    // was cut off. The type defaults to HTML, even for JSON bodies that do not name another.
    static QByteArray response(int status, const QByteArray &body, const QByteArray &type = "text/html")
    {
        return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + type +
            "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    void onData(QTcpSocket *socket)
    {
        // A request may arrive in several pieces, so the bytes are gathered until header and body
        // are complete. All connections share this one buffer, which is why each test sends a
        // single request per server.
        m_request += socket->readAll();
        const qsizetype headerEnd = m_request.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        // Header names are case-insensitive, hence the lowered copy for the search. The 15 skips
        // "content-length:", so "Content-Length: 42" leaves " 42", which is trimmed and read as
        // 42. Without the header the body counts as empty.
        const qsizetype lengthAt = m_request.toLower().indexOf("content-length:");
        const qsizetype length = lengthAt < 0
            ? 0
            : m_request.mid(lengthAt + 15, m_request.indexOf("\r\n", lengthAt) - lengthAt - 15).trimmed().toLongLong();
        // The 4 is the blank line that ends the header. A server told not to answer stops here
        // with the socket still open, which looks to the client like a hung service.
        if (m_request.size() < headerEnd + 4 + length || !m_answers)
            return;
        socket->write(m_answer);
        // Qt sends what is still waiting to be written before it closes, so the answer is not cut
        // short. An empty answer becomes a plain close.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QByteArray m_answer;
    bool m_answers;
    QByteArray m_request;
};

TEST(AuthClientTransport, SendsOneJsonPostToThePathUnderTheBase)
{
    CannedHttpServer server(CannedHttpServer::response(204, ""));
    AuthClient client(server.url());
    // The 204 has no payload, so the call must fail; what counts here is the request the server
    // recorded. Slash, quotes and apostrophe in the arguments put the JSON escaping to the test.
    EXPECT_EQ(errorOf(client.verifyCode("a@b.c", "12/34", "Ada's \"box\"")),
              AuthError::server("Malformed verify-code response."));
    const QByteArray request = server.request();
    EXPECT_TRUE(request.startsWith("POST /base/api/app/verify-code HTTP/1.1\r\n")) << request.toStdString();
    EXPECT_TRUE(request.toLower().contains("\r\ncontent-type: application/json\r\n")) << request.toStdString();
    const QByteArray body = request.mid(request.indexOf("\r\n\r\n") + 4);
    // Comparing decoded values leaves whitespace and the style of escaping open.
    EXPECT_EQ(JSONValue::decode(body.toStdString()),
              JSONValue::object({{"email", "a@b.c"}, {"code", "12/34"}, {"deviceName", "Ada's \"box\""}}));
}

// One raw answer and the error it must become. A network error with an empty text stands for any
// network error, since that wording comes from the network layer.
struct OddAnswer {
    const char *name;
    QByteArray answer;
    bool verify;  // verifyCode, else requestCode
    std::optional<AuthError> expected;  // nothing: success
};

class AuthClientOddAnswers : public ::testing::TestWithParam<OddAnswer> { };

TEST_P(AuthClientOddAnswers, MapToTheirErrors)
{
    const OddAnswer &c = GetParam();
    CannedHttpServer server(c.answer);
    AuthClient client(server.url());
    if (!c.expected) {
        // Success has no value to compare: an error would be thrown out of runSync and fail the
        // test.
        runSync(client.requestCode("a@b.c"));
        return;
    }
    const AuthError error =
        c.verify ? errorOf(client.verifyCode("a@b.c", "123456", "box")) : errorOf(client.requestCode("a@b.c"));
    if (c.expected->errorCase() == AuthError::Case::network && c.expected->text().empty())
        EXPECT_EQ(error.errorCase(), AuthError::Case::network) << error.what();
    else
        EXPECT_EQ(error, *c.expected) << error.what();
}

// Sent with 502 it becomes the error text, with 200 it is a malformed payload, and with 201 to
// requestCode it is ignored.
const QByteArray kHtml = "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>";

// InvalidEmailAt400 is sent as text/html and its envelope is still read, so the content type does
// not decide. In InvalidUtf8At503 the byte c3 needs a continuation byte after it and 28 is none,
// so the body cannot serve as text and a message with the status takes its place. The last two
// rows never form an HTTP answer and so end as network errors.
INSTANTIATE_TEST_SUITE_P(
    Raw, AuthClientOddAnswers,
    ::testing::Values(
        OddAnswer{"Html502", CannedHttpServer::response(502, kHtml), false, AuthError::server(kHtml.toStdString())},
        OddAnswer{"Empty429", CannedHttpServer::response(429, ""), false, AuthError::rateLimited("")},
        OddAnswer{"InvalidUtf8At503", CannedHttpServer::response(503, QByteArray("\xc3\x28\xff", 3)), false,
                  AuthError::server("Request failed (503).")},
        OddAnswer{
            "UnknownCodeAt429",
            CannedHttpServer::response(429, R"({"error":{"code":"quota","message":"Later"}})", "application/json"),
            false, AuthError::rateLimited("Later")},
        OddAnswer{
            "UnknownCodeAt500",
            CannedHttpServer::response(500, R"({"error":{"code":"boom","message":"Broken"}})", "application/json"),
            false, AuthError::server("Broken")},
        OddAnswer{"InvalidEmailAt400",
                  CannedHttpServer::response(400, R"({"error":{"code":"invalid_email","message":"Bad"}})"), false,
                  AuthError::invalidCode("Bad")},
        OddAnswer{"RedirectIsNotFollowed", CannedHttpServer::response(302, "moved"), false, AuthError::server("moved")},
        OddAnswer{"VerifyWithoutRole",
                  CannedHttpServer::response(200, R"({"token":"t","email":"a@b.c"})", "application/json"), true,
                  AuthError::server("Malformed verify-code response.")},
        OddAnswer{"VerifyWithHtml", CannedHttpServer::response(200, kHtml), true,
                  AuthError::server("Malformed verify-code response.")},
        OddAnswer{"RequestCodeIgnoresTheBody", CannedHttpServer::response(201, kHtml), false, std::nullopt},
        OddAnswer{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, AuthError::network("")},
        OddAnswer{"ClosedWithoutAnswer", "", false, AuthError::network("")}),
    [](const ::testing::TestParamInfo<OddAnswer> &info) { return std::string(info.param.name); });

TEST(AuthClientTransport, AHungServerFailsAtTheRequestTimeLimit)
{
    CannedHttpServer server({}, false);
    AuthClient client(server.url(), nullptr, 300ms);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(errorOf(client.requestCode("a@b.c")), AuthError::network("The request timed out."));
    // The lower bound shows that the 300 ms limit ended the request and not an early failure; it
    // stays a little below 300 because timers may fire slightly early.
    EXPECT_GE(timer.elapsed(), 250);
    EXPECT_LT(timer.elapsed(), 10000);
}

}  // namespace
