// torvane-backend as a program on 127.0.0.1: sign-in codes, tokens kept as
// hashes across a restart, bad input, and the live proxy against the voice
// service stand-in.
#include "support/AsyncTestSupport.h"
#include "support/backend/BackendProcess.h"
#include "support/live/GeminiLiveStandIn.h"

#include "JSON/JSONValue.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebSocket>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::spinUntil;
using testing_support::TempDir;

namespace {

// The status stays 0 when no HTTP answer came, so a failed connection can't pass for an expected
// status.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
    JSONValue json() const { return JSONValue::decode(std::string_view(body.constData(), size_t(body.size()))); }
    std::string errorCode() const
    {
        // The pointers below point into this value, so it needs a name that keeps it alive until
        // the code is copied out.
        const JSONValue value = json();
        const JSONValue *error = value["error"];
        const JSONValue *code = error ? (*error)["code"] : nullptr;
        // The fixed text stands for an answer without {"error":{"code":"..."}}, a success
        // included, so a failed comparison shows plainly what was missing.
        return code && code->stringValue() ? *code->stringValue() : std::string("<no envelope>");
    }
};

HttpAnswer post(const QUrl &base, const char *path, const QByteArray &body)
{
    // A manager for each call keeps connections from being shared between calls. It is declared
    // before the reply, so the reply is destroyed first.
    QNetworkAccessManager manager;
    QUrl url = base;
    url.setPath(QString::fromLatin1(path));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }, 10s));
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

QByteArray verifyBody(const std::string &email, const std::string &code)
{
    return QByteArray::fromStdString(
        JSONValue::object({{"email", email}, {"code", code}, {"deviceName", "test box"}}).jsonData());
}

// One client socket on the proxy, with what happened to it.
struct ProxyClient {
    // The handlers set in open() capture this, so a client must not be moved once opened. Text and
    // binary messages are kept apart to let a test check that the relay preserves the frame type.
    std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();
    QStringList texts;
    QList<QByteArray> binaries;
    bool connected = false;
    bool disconnected = false;

    void open(const QUrl &proxy, const std::optional<QByteArray> &authorization,
              const QString &path = QStringLiteral("/v1/live/google/gemini-3.1-flash-live-preview"))
    {
        QUrl url = proxy;
        url.setPath(path);
        url.setQuery(QStringLiteral("model=gemini-3.1-flash-live-preview"));
        QNetworkRequest request(url);
        // No value sends no Authorization header at all, which is a different case from a header
        // with an empty token.
        if (authorization)
            request.setRawHeader("Authorization", *authorization);
        QObject::connect(socket.get(), &QWebSocket::connected, [this] { connected = true; });
        QObject::connect(socket.get(), &QWebSocket::disconnected, [this] { disconnected = true; });
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived, [this](const QString &t) { texts << t; });
        QObject::connect(socket.get(), &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray &b) { binaries << b; });
        socket->open(request);
    }
};

class BackendServerTest : public ::testing::Test {
protected:
    void startBackend(std::optional<std::string> apiKey = std::nullopt, std::optional<int> codeLifetime = {})
    {
        ASSERT_TRUE(upstream.listen());
        BackendProcess::Options options;
        // Nothing here creates this subfolder, so the program makes it itself and its permissions
        // can be tested.
        options.dataFolder = QString::fromStdString(data.path()) + QStringLiteral("/backend");
        options.upstream = upstream.baseURL();
        options.apiKey = std::move(apiKey);
        options.codeLifetimeSeconds = codeLifetime;
        // Kept so that a test can start the program again on the same folder and with the same
        // key.
        backendOptions = options;
        ASSERT_TRUE(backend.start(options)) << backend.output().toStdString();
    }

    // This makes a clean exit part of every test here. For a backend the test has already stopped,
    // stop() returns true at once.
    void TearDown() override { EXPECT_TRUE(backend.stop()) << backend.output().toStdString(); }

    std::string signIn(const std::string &email)
    {
        // The codes already printed for the address are counted first, so a second sign-in waits
        // for code before + 1 and doesn't pick up the used one.
        const auto codes = backend.codes();
        const int before =
            int(std::count_if(codes.begin(), codes.end(), [&](const auto &c) { return c.first == email; }));
        const HttpAnswer requested = post(backend.accountURL(), "/api/app/request-code",
                                          QByteArray::fromStdString(JSONValue::object({{"email", email}}).jsonData()));
        EXPECT_EQ(requested.status, 200) << requested.body.toStdString();
        const std::optional<std::string> code = backend.codeFor(email, before + 1);
        EXPECT_TRUE(code);
        const HttpAnswer verified = post(backend.accountURL(), "/api/app/verify-code", verifyBody(email, *code));
        EXPECT_EQ(verified.status, 200) << verified.body.toStdString();
        const JSONValue answer = verified.json();
        const JSONValue *token = answer["token"];
        // An answer without a token gives an empty string, which callers can test for.
        return token && token->stringValue() ? *token->stringValue() : std::string();
    }

    TempDir data;
    GeminiLiveStandIn upstream;
    BackendProcess backend;
    BackendProcess::Options backendOptions;
};

TEST_F(BackendServerTest, SignInGivesARandomTokenKeptOnlyAsAHashAcrossARestart)
{
    startBackend("stand-in-api-key");
    const HttpAnswer requested =
        post(backend.accountURL(), "/api/app/request-code", R"({"email":"  Ada@Example.ORG "})");
    ASSERT_EQ(requested.status, 200);
    const std::optional<std::string> code = backend.codeFor("ada@example.org");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), 6u);

    const HttpAnswer verified =
        post(backend.accountURL(), "/api/app/verify-code", verifyBody("ada@example.org", *code));
    ASSERT_EQ(verified.status, 200) << verified.body.toStdString();
    const JSONValue answer = verified.json();
    ASSERT_TRUE(answer["token"] && answer["token"]->stringValue());
    const std::string token = *answer["token"]->stringValue();
    // The token is base64url text for 32 bytes; the decoded size is checked, so padding makes no
    // difference.
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(token), QByteArray::Base64UrlEncoding).size(), 32);
    EXPECT_EQ(*answer["email"], JSONValue("ada@example.org"));
    EXPECT_EQ(*answer["role"], JSONValue("user"));
    // The code is used up.
    EXPECT_EQ(post(backend.accountURL(), "/api/app/verify-code", verifyBody("ada@example.org", *code)).errorCode(),
              "invalid_code");
    // Signing in again must give a different token, not the stored one once more.
    EXPECT_NE(signIn("ada@example.org"), token);

    // The code went to the log file too; the token went nowhere but to the client.
    ASSERT_TRUE(backend.stop()) << backend.output().toStdString();
    // The files are read after the program has ended, so its last writes are in them.
    QFile log(backendOptions.dataFolder + QStringLiteral("/torvane-backend.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray logText = log.readAll();
    EXPECT_TRUE(logText.contains(QByteArray::fromStdString(*code)));
    EXPECT_FALSE(logText.contains(QByteArray::fromStdString(token)));
    QByteArray stored;
    // SQLite may hold recent rows in the write-ahead log, so both files are searched. The log can
    // be gone after an orderly close, so failing to open one is no error here.
    for (const char *name : {"/accounts.sqlite", "/accounts.sqlite-wal"}) {
        QFile file(backendOptions.dataFolder + QString::fromLatin1(name));
        if (file.open(QIODevice::ReadOnly))
            stored += file.readAll();
    }
    // Finding the address proves that the search looks at the real account data; without this the
    // two checks below would also pass on an empty buffer.
    EXPECT_TRUE(stored.contains("ada@example.org"));
    EXPECT_FALSE(stored.contains(QByteArray::fromStdString(token)));
    // The token could also have been stored as its raw bytes, which the search for its text would
    // miss.
    EXPECT_FALSE(
        stored.contains(QByteArray::fromBase64(QByteArray::fromStdString(token), QByteArray::Base64UrlEncoding)));

    // The log's codes are for this user only.
    EXPECT_EQ(QFileInfo(backendOptions.dataFolder).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    // After a restart the token still opens the proxy.
    ASSERT_TRUE(backend.start(backendOptions)) << backend.output().toStdString();
    ProxyClient client;
    // The restarted program may have another port, so the address is asked for after the start.
    client.open(backend.proxyURL(), "Bearer " + QByteArray::fromStdString(token));
    ASSERT_TRUE(spinUntil([&] { return client.connected || client.disconnected; }));
    // Being connected doesn't show that the token was accepted, because a refusal comes as a close
    // after the upgrade. An open upstream connection does show it.
    ASSERT_TRUE(spinUntil([&] { return upstream.openConnectionCount() == 1 || client.disconnected; }));
    EXPECT_FALSE(client.disconnected) << client.socket->closeReason().toStdString();
}

TEST_F(BackendServerTest, FiveAttemptsPerCodeThenTooManyAttemptsUntilANewCode)
{
    startBackend();
    const std::string email = "grace@example.org";
    post(backend.accountURL(), "/api/app/request-code", R"({"email":"grace@example.org"})");
    const std::optional<std::string> code = backend.codeFor(email);
    ASSERT_TRUE(code);
    // The wrong code must differ from the real one: if that happens to be 000000, 111111 is used.
    const std::string wrong = *code == "000000" ? "111111" : "000000";
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const HttpAnswer answer = post(backend.accountURL(), "/api/app/verify-code", verifyBody(email, wrong));
        EXPECT_EQ(answer.status, 400) << "attempt " << attempt;
        EXPECT_EQ(answer.errorCode(), "invalid_code") << "attempt " << attempt;
    }
    // The sixth attempt uses the right code, so the refusal can come from the attempt limit alone.
    const HttpAnswer sixth = post(backend.accountURL(), "/api/app/verify-code", verifyBody(email, *code));
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(sixth.errorCode(), "too_many_attempts");

    post(backend.accountURL(), "/api/app/request-code", R"({"email":"grace@example.org"})");
    // The count of 2 waits for the second code; with 1 the locked code from before would be
    // returned at once.
    const std::optional<std::string> fresh = backend.codeFor(email, 2);
    ASSERT_TRUE(fresh);
    // Success here shows that the failed attempts counted against the old code and not against the
    // address.
    EXPECT_EQ(post(backend.accountURL(), "/api/app/verify-code", verifyBody(email, *fresh)).status, 200);
}

TEST_F(BackendServerTest, ACodeExpires)
{
    startBackend(std::nullopt, 1);
    post(backend.accountURL(), "/api/app/request-code", R"({"email":"lin@example.org"})");
    const std::optional<std::string> code = backend.codeFor("lin@example.org");
    ASSERT_TRUE(code);
    // The code lives 1 s, so 1200 ms leaves 200 ms to spare past its end.
    testing_support::spinFor(1200ms);
    const HttpAnswer answer = post(backend.accountURL(), "/api/app/verify-code", verifyBody("lin@example.org", *code));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.errorCode(), "invalid_code");
    // An expired code has the same error code as a wrong one, so the message text is what tells
    // them apart.
    EXPECT_TRUE(answer.body.contains("expired")) << answer.body.toStdString();
}

struct BadInput {
    const char *name;
    const char *path;
    QByteArray body;
    int status;
    const char *code;
};

TEST_F(BackendServerTest, BadInputIsAnsweredWithTheEnvelopeNeverACrash)
{
    // One backend takes all the cases in turn, so an input that brings it down also shows in the
    // cases after it.
    startBackend();
    // A body of the wrong shape or type is invalid_request, while a well-formed string that is no
    // address is invalid_email. The address with a line break matters because codes are printed
    // one to a line and such an address could add a line of its own. The oversized body is 4194304
    // letters plus 12 bytes of JSON around them and is refused by size with 413.
    const BadInput cases[] = {
        {"NotJson", "/api/app/request-code", "email=a@b.c", 400, "invalid_request"},
        {"Empty", "/api/app/request-code", "", 400, "invalid_request"},
        {"Array", "/api/app/request-code", R"(["a@b.c"])", 400, "invalid_request"},
        {"EmailNumber", "/api/app/request-code", R"({"email":5})", 400, "invalid_request"},
        {"EmailMissing", "/api/app/request-code", R"({"mail":"a@b.c"})", 400, "invalid_request"},
        {"EmailNotAnAddress", "/api/app/request-code", R"({"email":"nobody"})", 400, "invalid_email"},
        {"EmailWithLineBreak", "/api/app/request-code", R"({"email":"a@b.c\nforged line"})", 400, "invalid_email"},
        {"CodeNumber", "/api/app/verify-code", R"({"email":"a@b.c","code":123456})", 400, "invalid_request"},
        {"CodeMissing", "/api/app/verify-code", R"({"email":"a@b.c"})", 400, "invalid_request"},
        {"DeviceNameObject", "/api/app/verify-code", R"({"email":"a@b.c","code":"1","deviceName":{}})", 400,
         "invalid_request"},
        {"NoCodeRequested", "/api/app/verify-code", R"({"email":"a@b.c","code":"123456"})", 400, "invalid_code"},
        {"DeepNesting", "/api/app/verify-code", QByteArray(5000, '[') + QByteArray(5000, ']'), 400, "invalid_request"},
        {"Oversized", "/api/app/verify-code", "{\"email\":\"" + QByteArray(4 * 1024 * 1024, 'a') + "\"}", 413,
         "invalid_request"},
        {"InvalidUtf8", "/api/app/request-code", QByteArray("{\"email\":\"\xff\xfe@b.c\"}"), 400, "invalid_request"},
        {"UnknownPath", "/api/app/nothing", "{}", 404, "not_found"},
    };
    for (const BadInput &c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = post(backend.accountURL(), c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body.toStdString();
        EXPECT_EQ(answer.errorCode(), c.code) << answer.body.toStdString();
    }
    EXPECT_TRUE(backend.running());
    // A process that still runs might no longer work, so a full sign-in has to succeed after the
    // bad input.
    EXPECT_FALSE(signIn("still@example.org").empty());
}

TEST_F(BackendServerTest, TheProxyRefusesSocketsWithTheReason)
{
    startBackend();  // no GEMINI_API_KEY
    // A real token is needed so that the cases using it fail for the scheme or the missing key and
    // not for the token.
    const std::string token = signIn("key@example.org");
    struct Refusal {
        const char *name;
        std::optional<QByteArray> authorization;
        QString path;
        int closeCode;
        const char *reason;
    };
    const QString livePath = QStringLiteral("/v1/live/google/gemini-3.1-flash-live-preview");
    // The token is judged before the key: a wrong token gets 1008 even though this backend has no
    // key, and 1011 appears once the token is good. In the WebSocket standard 1008 is a policy
    // violation and 1011 an error on the server's side.
    const Refusal cases[] = {
        {"NoToken", std::nullopt, livePath, 1008, "Missing login token"},
        {"EmptyBearer", QByteArray("Bearer "), livePath, 1008, "Missing login token"},
        {"NotBearer", "Basic " + QByteArray::fromStdString(token), livePath, 1008, "Missing login token"},
        {"WrongToken", QByteArray("Bearer not-a-token"), livePath, 1008, "Invalid login token"},
        {"NoApiKey", "Bearer " + QByteArray::fromStdString(token), livePath, 1011, "GEMINI_API_KEY"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyClient client;
        client.open(backend.proxyURL(), c.authorization, c.path);
        ASSERT_TRUE(spinUntil([&] { return client.disconnected; }));
        // The code and reason can be read because the backend accepts the socket and then closes
        // it; a refused upgrade would carry no close frame.
        EXPECT_EQ(int(client.socket->closeCode()), c.closeCode);
        EXPECT_TRUE(client.socket->closeReason().contains(QString::fromLatin1(c.reason)))
            << client.socket->closeReason().toStdString();
    }
    // Another path is not upgraded at all.
    ProxyClient elsewhere;
    // The token is valid here, so the path is the one thing that can be refused.
    elsewhere.open(backend.proxyURL(), "Bearer " + QByteArray::fromStdString(token), QStringLiteral("/v1/live/other"));
    ASSERT_TRUE(spinUntil([&] { return elsewhere.disconnected || elsewhere.connected; }));
    EXPECT_FALSE(elsewhere.connected);

    // None of the refused sockets may have led to a connection to the service.
    EXPECT_EQ(upstream.connectionCount(), 0);
    EXPECT_TRUE(backend.running());
}

TEST_F(BackendServerTest, TheProxyRelaysFramesBothWaysWithTheKeyUpstream)
{
    startBackend("stand-in-api-key");
    const std::string token = signIn("relay@example.org");
    ProxyClient client;
    client.open(backend.proxyURL(), "Bearer " + QByteArray::fromStdString(token));
    ASSERT_TRUE(spinUntil([&] { return client.connected || client.disconnected; }));
    ASSERT_TRUE(client.connected);
    // Sent before the upstream socket is open: held and delivered in order.
    client.socket->sendTextMessage(QStringLiteral(R"({"setup":{"model":"models/gemini-3.1-flash-live-preview"}})"));
    // The same kind of JSON goes out as a binary frame this time, to check below that the relay
    // doesn't turn it into text.
    client.socket->sendBinaryMessage(QByteArray(R"({"realtime_input":{"activityStart":{}}})"));
    ASSERT_TRUE(spinUntil([&] { return upstream.frames().size() == 2; }));
    EXPECT_EQ(upstream.frames()[0].kind, "setup");
    EXPECT_EQ(upstream.frames()[1].kind, "realtime_input.activityStart");
    EXPECT_TRUE(upstream.frames()[1].binary);
    const GeminiLiveStandIn::Connection &upstreamConnection = upstream.connections().at(0);
    EXPECT_TRUE(upstreamConnection.direct);
    // The backend puts its own key on the upstream request and leaves out the client's login
    // token, which the service must not see.
    EXPECT_EQ(upstreamConnection.headers.at("x-goog-api-key"), "stand-in-api-key");
    EXPECT_EQ(upstreamConnection.headers.count("authorization"), 0u);

    ASSERT_TRUE(spinUntil([&] { return client.texts.size() == 1; }));
    EXPECT_EQ(client.texts[0], QStringLiteral(R"({"setupComplete":{}})"));
    ASSERT_TRUE(upstream.sendRawBinary(QByteArray(R"({"serverContent":{"turnComplete":true}})")));
    ASSERT_TRUE(spinUntil([&] { return client.binaries.size() == 1; }));

    // The service's close reaches the client with its code and reason.
    ASSERT_TRUE(upstream.closeConnection(1011, QStringLiteral("service overloaded")));
    ASSERT_TRUE(spinUntil([&] { return client.disconnected; }));
    EXPECT_EQ(int(client.socket->closeCode()), 1011);
    EXPECT_EQ(client.socket->closeReason(), QStringLiteral("service overloaded"));

    // The client's close reaches the service.
    ProxyClient second;
    second.open(backend.proxyURL(), "Bearer " + QByteArray::fromStdString(token));
    // The first connection is closed by now, so a count of 1 means the second client has reached
    // the service. Closing before that would not test the relay of a close.
    ASSERT_TRUE(spinUntil([&] { return upstream.openConnectionCount() == 1; }));
    second.socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    ASSERT_TRUE(spinUntil([&] { return upstream.openConnectionCount() == 0; }));
    // CloseCodeGoingAway is 1001, and the newest connection is the last in the list.
    EXPECT_EQ(upstream.connections().back().closeCode, 1001);
}

TEST_F(BackendServerTest, AnUnreachableServiceClosesTheClientWithTheReason)
{
    startBackend("a-key-the-service-refuses");
    const std::string token = signIn("refused@example.org");
    ProxyClient client;
    client.open(backend.proxyURL(), "Bearer " + QByteArray::fromStdString(token));
    // The client's socket may open first; what counts is that the upstream failure then closes it
    // and doesn't leave it waiting.
    ASSERT_TRUE(spinUntil([&] { return client.disconnected; }));
    EXPECT_EQ(int(client.socket->closeCode()), 1011);
    EXPECT_TRUE(client.socket->closeReason().startsWith(QStringLiteral("The voice service could not be reached")))
        << client.socket->closeReason().toStdString();
    // Exactly one refusal shows that the backend had not tried the same key again by the time it
    // closed the client.
    ASSERT_EQ(upstream.refusals().size(), 1u);
    EXPECT_EQ(upstream.refusals()[0].status, 401);
    EXPECT_TRUE(backend.running());
}

}  // namespace
