// torvane-backend under load on 127.0.0.1: 200 sign-ins at once (each on its own
// connection), then 50 live sockets relayed at once with audio frames both ways.
// Nothing may be dropped or reordered; the times are printed as figures, not checked.
#include "support/AsyncTestSupport.h"
#include "support/backend/BackendProcess.h"
#include "support/live/GeminiLiveStandIn.h"

#include "JSON/JSONValue.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <set>

using namespace std::chrono_literals;
using testing_support::spinUntil;
using testing_support::TempDir;

namespace {

// The socket and frame numbers travel in one byte each of the audio data, so kLiveSockets and
// kFramesPerSocket must stay at 256 or below; beyond that the numbers would wrap and two sockets
// would look like one.
constexpr int kSignIns = 200;
constexpr int kLiveSockets = 50;
constexpr int kFramesPerSocket = 50;

// One HTTP/1.1 request on a connection of its own; done once the whole answer (by its
// Content-Length) is in, or the connection failed. The client closes (Qt's server keeps it open).
struct RawExchange {
    // The handlers set up in start() capture this, so an exchange must stay at one address while
    // its socket lives; runAtOnce() therefore keeps each one behind a unique_ptr.
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray answer;
    bool done = false;

    void start(quint16 port, const QByteArray &path, const QByteArray &body)
    {
        const QByteArray request = "POST " + path +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
            "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        // The request is captured by value because the connection is made later, from the event
        // loop, when start() has returned and its local is gone.
        QObject::connect(socket.get(), &QTcpSocket::connected, [this, request] { socket->write(request); });
        QObject::connect(socket.get(), &QTcpSocket::readyRead, [this] {
            // An answer may come in several pieces, so they are gathered and the whole is looked
            // at again after each one.
            answer += socket->readAll();
            if (complete()) {
                done = true;
                socket->disconnectFromHost();
            }
        });
        // A failed connection also counts as done, so the wait ends early and the status check
        // reports it, with status() at 0 if nothing arrived.
        QObject::connect(socket.get(), &QTcpSocket::errorOccurred,
                         [this](QAbstractSocket::SocketError) { done = true; });
        socket->connectToHost(QHostAddress::LocalHost, port);
    }
    bool complete() const
    {
        const qsizetype headerEnd = answer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return false;
        // Header names may come in any case, so the search runs on a lowered copy; the positions
        // are the same in both.
        const qsizetype at = answer.toLower().indexOf("content-length:");
        // A match past the blank line lies in the body and doesn't count. Without the header the
        // answer is taken as whole once its headers are in.
        if (at < 0 || at > headerEnd)
            return true;
        // The header name with its colon is 15 characters. With "Content-Length: 27" at 40 the
        // line ends at 58, so 3 characters are taken from 55, " 27", and trimmed to 27.
        const qsizetype length = answer.mid(at + 15, answer.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        // The 4 is the blank line's own bytes: with headerEnd at 100 and a length of 27 the answer
        // is whole at 131 bytes.
        return answer.size() >= headerEnd + 4 + length;
    }
    // "HTTP/1.1 " is 9 characters, so the three digits of the status start at index 9.
    int status() const { return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0; }
    JSONValue json() const
    {
        const qsizetype at = answer.indexOf("\r\n\r\n");
        return at < 0 ? JSONValue() : JSONValue::decode(answer.mid(at + 4).toStdString());
    }
};

// Starts one exchange per body at once and waits for all of them; the time taken in ms.
qint64 runAtOnce(quint16 port, const QByteArray &path, const std::vector<QByteArray> &bodies,
                 std::vector<std::unique_ptr<RawExchange>> &exchanges)
{
    QElapsedTimer timer;
    timer.start();
    // This drops the exchanges of an earlier round, so a caller must have read what it needs from
    // them before it calls again.
    exchanges.clear();
    for (const QByteArray &body : bodies) {
        exchanges.push_back(std::make_unique<RawExchange>());
        // Answers are handled once the event loop spins below, so every request is under way
        // before the first answer is read.
        exchanges.back()->start(port, path, body);
    }
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a timeout the caller's status checks show which exchanges failed.
    EXPECT_TRUE(spinUntil(
        [&] { return std::all_of(exchanges.begin(), exchanges.end(), [](const auto &e) { return e->done; }); }, 60s));
    return timer.elapsed();
}

// 20 ms of 16 kHz audio whose first bytes name the socket and the frame.
QByteArray audioFrame(int socketIndex, int frameIndex)
{
    // 16000 samples a second for 0.02 s is 320 samples, at 2 bytes each 640 bytes.
    QByteArray pcm(640, '\0');
    pcm[0] = char(socketIndex);
    pcm[1] = char(frameIndex);
    const JSONValue message = JSONValue::object(
        {{"realtime_input",
          JSONValue::object(
              {{"audio",
                JSONValue::object({{"mimeType", "audio/pcm;rate=16000"}, {"data", pcm.toBase64().toStdString()}})}})}});
    return QByteArray::fromStdString(message.jsonData());
}

struct LiveClient {
    std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();
    int received = 0;
    bool connected = false;
    bool closed = false;
};

TEST(BackendLoad, ManySignInsAndRelayedLiveSocketsAtOnceLoseNothing)
{
    TempDir data;
    GeminiLiveStandIn::Options upstreamOptions;
    GeminiLiveStandIn upstream(upstreamOptions);
    // Every audio frame is answered with one server message.
    upstream.loadScript(JSONValue::decode(
        R"({"steps":[{"on":"audio","every":true,"send":[{"serverContent":{"modelTurn":{"parts":[{"text":"ack"}]}}}]}]})"));
    ASSERT_TRUE(upstream.listen());
    BackendProcess backend;
    BackendProcess::Options options;
    options.dataFolder = QString::fromStdString(data.path());
    options.upstream = upstream.baseURL();
    options.apiKey = upstreamOptions.apiKey;
    ASSERT_TRUE(backend.start(options)) << backend.output().toStdString();

    // --- 200 sign-ins at once ---
    std::vector<QByteArray> requests;
    for (int i = 0; i < kSignIns; ++i)
        requests.push_back(QByteArray::fromStdString(
            JSONValue::object({{"email", "user" + std::to_string(i) + "@example.org"}}).jsonData()));
    std::vector<std::unique_ptr<RawExchange>> exchanges;
    const qint64 requestMs = runAtOnce(backend.port(), "/api/app/request-code", requests, exchanges);
    for (const auto &exchange : exchanges)
        ASSERT_EQ(exchange->status(), 200) << exchange->answer.toStdString();
    // The answers come over sockets but the codes over the program's output pipe, so the last
    // codes may still be on their way when the answers are in.
    ASSERT_TRUE(spinUntil([&] { return backend.codes().size() == size_t(kSignIns); }, 20s));
    std::map<std::string, std::string> codes;
    for (const auto &[email, code] : backend.codes())
        codes[email] = code;
    // Keyed by address, a code printed twice for one user would leave fewer than 200 entries.
    ASSERT_EQ(codes.size(), size_t(kSignIns));

    std::vector<QByteArray> verifications;
    for (int i = 0; i < kSignIns; ++i) {
        const std::string email = "user" + std::to_string(i) + "@example.org";
        verifications.push_back(QByteArray::fromStdString(
            JSONValue::object({{"email", email}, {"code", codes[email]}, {"deviceName", "load"}}).jsonData()));
    }
    const qint64 verifyMs = runAtOnce(backend.port(), "/api/app/verify-code", verifications, exchanges);
    std::vector<std::string> tokens;
    std::set<std::string> distinct;
    // The exchanges keep the order of the requests, whichever finished first, so tokens[i] belongs
    // to user i.
    for (const auto &exchange : exchanges) {
        ASSERT_EQ(exchange->status(), 200) << exchange->answer.toStdString();
        const JSONValue answer = exchange->json();
        ASSERT_TRUE(answer["token"] && answer["token"]->stringValue());
        tokens.push_back(*answer["token"]->stringValue());
        distinct.insert(tokens.back());
    }
    // The set drops equal tokens, so two users sharing one would make it smaller than 200.
    EXPECT_EQ(distinct.size(), size_t(kSignIns));

    // --- 50 live sockets at once, each with a setup and 50 audio frames ---
    QElapsedTimer liveTimer;
    liveTimer.start();
    std::vector<std::unique_ptr<LiveClient>> clients;
    for (int i = 0; i < kLiveSockets; ++i) {
        auto client = std::make_unique<LiveClient>();
        // The handlers hold this plain pointer. It stays valid when the unique_ptr moves into the
        // vector, since the object itself doesn't move.
        LiveClient *c = client.get();
        // The setup and the 50 frames go out in one burst without waiting for the setup answer, so
        // the backend has to hold what arrives before its upstream socket is open.
        QObject::connect(c->socket.get(), &QWebSocket::connected, [c, i] {
            c->connected = true;
            c->socket->sendTextMessage(QStringLiteral(R"({"setup":{"model":"models/gemini-3.1-flash-live-preview"}})"));
            for (int frame = 0; frame < kFramesPerSocket; ++frame)
                c->socket->sendTextMessage(QString::fromUtf8(audioFrame(i, frame)));
        });
        QObject::connect(c->socket.get(), &QWebSocket::textMessageReceived, [c](const QString &) { ++c->received; });
        QObject::connect(c->socket.get(), &QWebSocket::disconnected, [c] { c->closed = true; });
        QNetworkRequest request(QUrl(backend.proxyURL().toString() +
                                     QStringLiteral("/v1/live/google/gemini-3.1-flash-live-preview?model="
                                                    "gemini-3.1-flash-live-preview")));
        request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(tokens[size_t(i)]));
        c->socket->open(request);
        clients.push_back(std::move(client));
    }
    // Each client gets the setup answer and one answer per audio frame.
    const int expectedPerClient = 1 + kFramesPerSocket;
    // A closed socket ends the wait for that client too, so a refusal shows up in the checks below
    // instead of using up the 60 s.
    ASSERT_TRUE(spinUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(),
                               [&](const auto &c) { return c->received == expectedPerClient || c->closed; });
        },
        60s));
    const qint64 liveMs = liveTimer.elapsed();
    for (const auto &c : clients) {
        EXPECT_FALSE(c->closed) << c->socket->closeReason().toStdString();
        EXPECT_EQ(c->received, expectedPerClient);
    }
    // The service saw every frame of every socket, in order, on a connection of its own.
    ASSERT_EQ(upstream.connectionCount(), kLiveSockets);
    std::map<int, std::vector<int>> framesBySocket;
    for (const GeminiLiveStandIn::Frame &frame : upstream.frames()) {
        if (frame.kind == "realtime_input.audio") {
            ASSERT_TRUE(frame.audioDecoded);
            // Through uchar a byte above 127 stays positive; 200 read as a signed char would be
            // -56.
            framesBySocket[int(uchar(frame.audio[0]))].push_back(int(uchar(frame.audio[1])));
        }
    }
    ASSERT_EQ(framesBySocket.size(), size_t(kLiveSockets));
    std::vector<int> inOrder(kFramesPerSocket);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    // Comparing with 0 to 49 in sequence finds a lost, repeated or reordered frame in one check.
    for (const auto &[socket, frames] : framesBySocket)
        EXPECT_EQ(frames, inOrder) << "socket " << socket;

    // Each socket sends a setup and 50 frames and gets 51 messages back: 50 * 51 * 2 = 5100.
    const int relayed = kLiveSockets * expectedPerClient * 2;
    // At least 1 ms is assumed, so the rate never divides by zero; 5100 frames in 2000 ms print as
    // 2550 frames/s.
    std::printf("figures: %d request-code at once %lld ms, %d verify-code at once %lld ms; %d live sockets with "
                "%d frames relayed (both ways) in %lld ms (%.0f frames/s)\n",
                kSignIns, static_cast<long long>(requestMs), kSignIns, static_cast<long long>(verifyMs), kLiveSockets,
                relayed, static_cast<long long>(liveMs), relayed * 1000.0 / double(std::max<qint64>(1, liveMs)));
    for (const auto &c : clients)
        c->socket->close();
    // The upstream count falls to 0 when the backend passes the clients' closes on, which is
    // checked before the backend itself is stopped.
    ASSERT_TRUE(spinUntil([&] { return upstream.openConnectionCount() == 0; }, 20s));
    EXPECT_TRUE(backend.stop()) << backend.output().toStdString();
}

}  // namespace
