// One WebSocket connection under the live session, against the stand-in and a
// server that never answers.
#include "Live/LiveTransportError.h"
#include "Live/LiveWireMessages.h"
#include "Live/WebSocketLiveTransport.h"
#include "support/AsyncTestSupport.h"
#include "support/live/GeminiLiveStandIn.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::runSync;
using testing_support::spinUntil;

namespace {

std::shared_ptr<WebSocketLiveTransport> openTo(const GeminiLiveStandIn &standIn, std::chrono::milliseconds timeout = 5s)
{
    QUrl url = standIn.baseURL();
    const QString model = QString::fromStdString(standIn.options().model);
    url.setPath(QStringLiteral("/v1/live/google/") + model);
    url.setQuery(QStringLiteral("model=") + model);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(standIn.options().token));
    return WebSocketLiveTransport::open(request, timeout);
}

// Runs the task and hands back its exception if it is an E. No exception and an exception of
// another type both give nullopt, so a caller's ASSERT_TRUE checks that the task failed and how.
template <typename E> std::optional<E> failure(QCoro::Task<std::optional<JSONValue>> task)
{
    try {
        runSync(std::move(task));
    } catch (const E &e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// A WebSocket server written by hand, for frames Qt's own server would never send.
class RawWebSocketPeer {
public:
    // Listens on a free loopback port and answers the opening handshake by hand. The work happens
    // in signal handlers, so the event loop must run before upgraded() can turn true.
    RawWebSocketPeer()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            QTcpSocket *socket = m_server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // The request may arrive in pieces, so it is gathered until the empty line that
                // ends the headers. After the upgrade the client's frames are still read here, but
                // nothing answers them.
                m_request += socket->readAll();
                if (m_socket || !m_request.contains("\r\n\r\n"))
                    return;
                QByteArray key;
                // Header names ignore case, so the comparison is made in lower case, but the key
                // is cut from the original line because its case matters. 18 is the length of
                // "sec-websocket-key:", and trimmed() also removes the "\r" left by the split.
                for (const QByteArray &line : m_request.split('\n'))
                    if (line.toLower().startsWith("sec-websocket-key:"))
                        key = line.mid(18).trimmed();
                // The WebSocket protocol requires this proof: SHA-1 over the key and a fixed GUID,
                // in Base64. A client drops the connection if it does not match.
                const QByteArray accept =
                    QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                        .toBase64();
                socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              accept + "\r\n\r\n");
                // Set only after the answer is written: it is what upgraded() reports, and it
                // keeps later data from triggering a second answer.
                m_socket = socket;
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/x").arg(m_server.serverPort())); }
    // Takes nothing more from the connection: the client's bytes pile up in the kernel's buffers.
    void stopReading()
    {
        // This is QObject::disconnect, which detaches the signal handlers and leaves the
        // connection open. Together with the one-byte read buffer, Qt then stops draining the
        // kernel. Call it only after upgraded(), as m_socket is null before.
        m_socket->disconnect();
        m_socket->setReadBufferSize(1);
    }
    bool upgraded() const { return m_socket != nullptr; }
    // One unmasked, final frame of at most 125 payload bytes.
    void sendFrame(quint8 opcode, const QByteArray &payload)
    {
        // 0x80 marks the frame as final, so sendFrame(0x1, "\xff\xfe") writes 81 02 ff fe. The
        // limit of 125 exists because 126 and 127 in the length byte announce a longer length
        // field.
        m_socket->write(QByteArray(1, char(0x80 | opcode)) + QByteArray(1, char(payload.size())) + payload);
    }

private:
    QTcpServer m_server;
    QByteArray m_request;
    // The server owns the socket; the QPointer turns null if it is deleted, and upgraded() then
    // answers false again.
    QPointer<QTcpSocket> m_socket;
};

class WebSocketLiveTransportTest : public ::testing::Test {
protected:
    // Goes through the whole setup exchange. Taking setupComplete here matters: otherwise the
    // first receive() of a test would get it instead of the test's own message.
    void SetUp() override
    {
        ASSERT_TRUE(standIn.listen());
        transport = openTo(standIn);
        runSync(transport->send(JSONValue::object({{"setup", JSONValue::object({{"model", "models/a/b"}})}})));
        ASSERT_TRUE(spinUntil([this] { return standIn.frames().size() == 1; }));
        ASSERT_EQ(runSync(transport->receive()), JSONValue::decode(R"({"setupComplete":{}})"));
    }
    void TearDown() override
    {
        transport->close();
        spinUntil([this] { return standIn.openConnectionCount() == 0; }, 2s);
    }

    // Declared before the transport, so the fixture lets go of the transport first and the server
    // second.
    GeminiLiveStandIn standIn;
    std::shared_ptr<WebSocketLiveTransport> transport;
};

TEST_F(WebSocketLiveTransportTest, SendsTextFramesWithSlashesEscaped)
{
    const auto &frame = standIn.frames().front();
    EXPECT_FALSE(frame.binary);
    // In a raw string literal the backslashes are real characters: every "/" goes out as "\/".
    EXPECT_EQ(frame.raw, QByteArray(R"({"setup":{"model":"models\/a\/b"}})"));
    // Text of ours that is no UTF-8 goes out as "{}", never as bytes the peer must refuse.
    runSync(transport->send(JSONValue::object({{"text", std::string("ok \xC3\x28")}})));
    ASSERT_TRUE(spinUntil([this] { return standIn.frames().size() == 2; }));
    EXPECT_EQ(standIn.frames().back().raw, QByteArray("{}"));
    const auto d = transport->diagnostics();
    EXPECT_EQ(d.taskState, "ConnectedState");
    // 0 stands for no close code while the connection is still open.
    EXPECT_EQ(d.closeCodeRawValue, 0);
    EXPECT_EQ(d.url,
              QStringLiteral(
                  "ws://127.0.0.1:%1/v1/live/google/gemini-3.1-flash-live-preview?model=gemini-3.1-flash-live-preview")
                  .arg(standIn.port())
                  .toStdString());
}

TEST_F(WebSocketLiveTransportTest, ReceivesBinaryAndTextAlikeAndRejectsWhatIsNoJSON)
{
    // All four messages are sent before the first receive(), so the transport has to keep them in
    // order until they are asked for.
    standIn.sendRawBinary(R"({"a":1})");
    standIn.sendRawText(QStringLiteral("null"));
    standIn.sendRawText(QStringLiteral("bareword"));
    standIn.sendRawText(QStringLiteral(R"({"b":2})"));
    EXPECT_EQ(runSync(transport->receive()), JSONValue::decode(R"({"a":1})"));
    // A JSON null is a message like any other: the result is an optional holding a null value, not
    // an empty optional.
    EXPECT_EQ(runSync(transport->receive()), std::optional<JSONValue>(JSONValue()));
    // The bad message costs only the receive() that meets it; the next one returns {"b":2} and the
    // connection stays usable.
    EXPECT_TRUE(failure<JSONDecodingError>(transport->receive()));
    EXPECT_EQ(runSync(transport->receive()), JSONValue::decode(R"({"b":2})"));
}

TEST_F(WebSocketLiveTransportTest, CloseSendsGoingAwayAndEndsAPendingReceive)
{
    // Shared pointers, because the coroutine may still be suspended if an ASSERT leaves the test
    // early; it must not write to locals that are gone.
    auto pending = std::make_shared<std::optional<LiveTransportError>>();
    auto done = std::make_shared<bool>(false);
    // Everything comes in as a parameter, not a capture: parameters are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    [](QCoro::Task<std::optional<JSONValue>> task, std::shared_ptr<std::optional<LiveTransportError>> out,
       std::shared_ptr<bool> flag) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const LiveTransportError &e) {
            *out = e;
        }
        *flag = true;
    }(transport->receive(), pending, done);
    transport->close();
    ASSERT_TRUE(spinUntil([&] { return *done; }));
    EXPECT_TRUE(pending->has_value());
    ASSERT_TRUE(spinUntil([this] { return standIn.openConnectionCount() == 0; }));
    // 1001 is the protocol's code for "going away", the same close that diagnostics() names on the
    // client's side.
    EXPECT_EQ(standIn.connections().at(0).closeCode, 1001);
    EXPECT_EQ(transport->diagnostics().closeCode, "goingAway");
    EXPECT_THROW(runSync(transport->send(JSONValue::object({{"late", 1}}))), LiveTransportError);
}

TEST_F(WebSocketLiveTransportTest, AServerCloseIsDescribed)
{
    standIn.send(JSONValue::object({{"last", true}}));
    standIn.closeConnection(1011, QStringLiteral("overloaded"));
    // What arrived before the close is still delivered.
    EXPECT_EQ(runSync(transport->receive()), JSONValue::object({{"last", true}}));
    // The queued message was handed out first; this second receive() finds nothing left and
    // reports the close, with its number in the description.
    auto error = failure<LiveTransportError>(transport->receive());
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("1011"), std::string::npos) << error->description();
    const auto d = transport->diagnostics();
    EXPECT_EQ(d.closeCode, "internalServerError");
    EXPECT_EQ(d.closeCodeRawValue, 1011);
    EXPECT_EQ(d.closeReason, "overloaded");
    EXPECT_EQ(d.taskState, "UnconnectedState");
}

// Audio chunks go out as text frames holding exactly the general encoder's text, also when they
// waited for the opening handshake (their text written into one buffer, one after another).
TEST(WebSocketLiveTransport, AudioChunksGoOutAsTheEncodersText)
{
    GeminiLiveStandIn standIn;
    ASSERT_TRUE(standIn.listen());
    auto transport = openTo(standIn);
    // The first chunk encodes to nothing but "/", each escaped in the text. The second ends in a
    // short group, fb ef giving "++8=".
    const std::vector<QByteArray> chunks = {QByteArray(640, '\xff'), QByteArray("\x01\x02\x03\xfb\xef", 5),
                                            QByteArray(320, '\x7f')};
    // The tasks are created before the event loop gets to run the handshake, so the setup and two
    // chunks wait together. Their order on the wire must still be the order of the calls.
    auto setup = transport->send(JSONValue::object({{"setup", JSONValue::object({{"model", "models/m"}})}}));
    auto first = transport->sendAudioChunk(chunks[0]);
    auto second = transport->sendAudioChunk(chunks[1]);
    runSync(std::move(setup));
    runSync(std::move(first));
    runSync(std::move(second));
    // This one is sent on a connection that is already open, without waiting for the handshake.
    runSync(transport->sendAudioChunk(chunks[2]));
    ASSERT_TRUE(spinUntil([&] { return standIn.frames().size() == 4; }));
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Frame 0 is the setup, so chunk i is frame i + 1.
        const auto &frame = standIn.frames()[i + 1];
        EXPECT_FALSE(frame.binary);
        EXPECT_EQ(frame.kind, "realtime_input.audio");
        EXPECT_EQ(frame.audio, chunks[i]);
        EXPECT_EQ(frame.raw.toStdString(), LiveWireMessages::audioChunk(chunks[i]).jsonData(false)) << i;
    }
    transport->close();
}

TEST(WebSocketLiveTransport, AnOpeningThatNeverFinishesTimesOut)
{
    // The system completes the TCP connection for a listening port, but nobody answers the
    // WebSocket handshake, so only the transport's own timeout can end the wait.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/x").arg(silent.serverPort())));
    auto transport = WebSocketLiveTransport::open(request, 200ms);
    try {
        runSync(transport->send(JSONValue::object({{"setup", JSONValue::Object{}}})));
        FAIL() << "the send went out";
    } catch (const LiveTransportError &e) {
        EXPECT_EQ(e.code(), LiveTransportErrorCode::openingTimedOut);
    }
    // Once the opening has failed, a later receive() must fail as well instead of waiting for
    // messages that cannot come.
    EXPECT_THROW(runSync(transport->receive()), LiveTransportError);
}

TEST(WebSocketLiveTransport, AnUntrustedCertificateIsNeverAccepted)
{
    // A self-signed certificate for 127.0.0.1, made for this run only.
    testing_support::TempDir dir;
    const QString key = QString::fromStdString(dir.path() + "/key.pem");
    const QString cert = QString::fromStdString(dir.path() + "/cert.pem");
    QProcess openssl;
    const QStringList arguments{"req",
                                "-x509",
                                "-newkey",
                                "rsa:2048",
                                "-nodes",
                                "-days",
                                "1",
                                "-subj",
                                "/CN=127.0.0.1",
                                "-addext",
                                "subjectAltName=IP:127.0.0.1",
                                "-keyout",
                                key,
                                "-out",
                                cert};
    openssl.start(QStringLiteral("openssl"), arguments);
    // Without a usable openssl tool the test is skipped, not failed.
    if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0)
        GTEST_SKIP() << "openssl could not make a certificate";
    QFile keyFile(key), certFile(cert);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly) && certFile.open(QIODevice::ReadOnly));

    QWebSocketServer server(QStringLiteral("tls"), QWebSocketServer::SecureMode);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(&certFile, QSsl::Pem));
    tls.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem));
    server.setSslConfiguration(tls);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    // Counts connections that completed the WebSocket handshake; a TLS failure comes earlier, so
    // the count must stay 0.
    int accepted = 0;
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] { ++accepted; });

    QNetworkRequest request(
        QUrl(QStringLiteral("wss://127.0.0.1:%1/v1/live/google/m?model=m").arg(server.serverPort())));
    request.setRawHeader("Authorization", "Bearer secret");
    auto transport = WebSocketLiveTransport::open(request, 5s);
    try {
        runSync(transport->send(JSONValue::object({{"setup", JSONValue::Object{}}})));
        FAIL() << "the setup went to a server whose certificate nobody trusts";
    } catch (const LiveTransportError &e) {
        EXPECT_EQ(e.domain(), LiveTransportErrorDomain::socket);
        // The code is Qt's own socket error, which is why the domain is checked first: the number
        // means something only within it.
        EXPECT_EQ(e.code(), int(QAbstractSocket::SslHandshakeFailedError)) << e.description();
    }
    EXPECT_EQ(accepted, 0);
}

TEST(WebSocketLiveTransport, AFailureIsReportedAsWhatReallyHappened)
{
    // Nothing listens: refused, not "the server closed the WebSocket".
    QTcpServer closed;
    // Listening for a moment finds a free port. The address has to be built before close(), since
    // the server no longer reports the port afterwards.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QUrl nowhere(QStringLiteral("ws://127.0.0.1:%1/x").arg(closed.serverPort()));
    closed.close();
    auto refused = WebSocketLiveTransport::open(QNetworkRequest(nowhere), 5s);
    try {
        runSync(refused->send(JSONValue::object({{"setup", 1}})));
        FAIL() << "sent to nowhere";
    } catch (const LiveTransportError &e) {
        EXPECT_EQ(e.domain(), LiveTransportErrorDomain::socket) << e.description();
        EXPECT_EQ(e.code(), int(QAbstractSocket::ConnectionRefusedError)) << e.description();
    }

    // A text frame that is no UTF-8: Qt closes with 1007 by itself, and says so.
    RawWebSocketPeer peer;
    auto transport = WebSocketLiveTransport::open(QNetworkRequest(peer.url()), 5s);
    runSync(transport->send(JSONValue::object({{"setup", 1}})));
    ASSERT_TRUE(spinUntil([&] { return peer.upgraded(); }));
    // The byte 0xff cannot occur in UTF-8, so this text frame is invalid whatever follows it.
    peer.sendFrame(0x1, QByteArray("\xff\xfe"));
    auto error = failure<LiveTransportError>(transport->receive());
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("code 1007"), std::string::npos) << error->description();
    // The close came from the client's side, so the description must not put it on the server.
    EXPECT_EQ(error->description().find("server"), std::string::npos) << error->description();
    EXPECT_EQ(transport->diagnostics().closeCodeRawValue, 1007);
}

TEST(WebSocketLiveTransport, APeerThatTakesNothingFailsTheSendsInsteadOfHoldingThemForEver)
{
    RawWebSocketPeer peer;
    // The third argument is the time limit for sends, kept short here; the 5 s still apply to the
    // opening.
    auto transport = WebSocketLiveTransport::open(QNetworkRequest(peer.url()), 5s, 300ms);
    runSync(transport->send(JSONValue::object({{"setup", 1}})));
    ASSERT_TRUE(spinUntil([&] { return peer.upgraded(); }));
    peer.stopReading();
    // Far more than the loopback buffers hold.
    const JSONValue big = JSONValue::object({{"pad", std::string(1 << 20, 'a')}});
    std::vector<std::unique_ptr<testing_support::Running<bool>>> sends;
    // 64 messages of 1 MiB each make 64 MiB. They are started without waiting for one another, so
    // many are pending when the peer stops taking data. The transport and message are passed by
    // value into the coroutine, which outlives this expression.
    for (int i = 0; i < 64; ++i)
        sends.push_back(std::make_unique<testing_support::Running<bool>>(
            [](std::shared_ptr<WebSocketLiveTransport> t, JSONValue m) -> QCoro::Task<bool> {
                co_await t->send(std::move(m));
                co_return true;
            }(transport, big)));
    bool timedOut = false;
    // Asks for the result of every send, so a single one held for ever would hang the test here.
    for (auto &send : sends) {
        try {
            send->get();
        } catch (const LiveTransportError &e) {
            // Early sends may still get through and others may fail with a different code once the
            // connection is gone; one send reporting the timeout is enough.
            timedOut = timedOut || e.code() == LiveTransportErrorCode::sendTimedOut;
        }
    }
    EXPECT_TRUE(timedOut);
    // A send timeout ends the connection as a whole, not just the message that waited too long.
    EXPECT_EQ(transport->diagnostics().taskState, "UnconnectedState");
}

}  // namespace
