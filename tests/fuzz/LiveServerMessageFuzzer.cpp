// Frames from the voice service through a live session: its parsing into events
// and its state machine behind it (connect, receive loop, goAway, reconnect on a
// fresh socket, sends racing all of it, close), over in-memory sockets driven by
// the input and the Qt event loop.
//
// The input is a list of steps split at 0xFF (a byte no UTF-8 text holds). A
// step's first byte says what it is:
//   't' text frame (Qt closes with 1007 on one that is no UTF-8), 'b' binary frame,
//   'x' the server closes the socket, 'e' the socket ends (a frame of no known kind),
//   'a' the client appends audio, 's' sends text, 'r' sends a tool result for a call id,
//   'g' begins and 'c' commits an activity, 'C' closes the session;
// anything else is a text frame as it stands. The first byte of the input picks
// the options: bit 0 a reconnect window of none or an hour, bit 1 whether new
// sockets answer the setup by themselves.
//
// Checked: nothing crashes or trips a sanitizer; the event stream ends exactly
// once, at close at the latest; after close every send has its outcome and the
// session sends nothing more.
#include "JSON/JSONValue.h"
#include "Live/GeminiLiveSession.h"
#include "Live/LiveTransportError.h"

#include <QCoreApplication>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

class DiscardingSink : public LiveTraceSink {
public:
    void write(const LiveTraceEntry &entry) override { m_bytes += entry.message.size(); }

private:
    size_t m_bytes = 0;
};

LiveTransportError closedError(std::string text)
{
    return LiveTransportError(LiveTransportErrorDomain::transport, LiveTransportErrorCode::closed, std::move(text));
}

// One connection, as the session sees it; frames come from the input.
class MemoryTransport final : public LiveTransport {
public:
    explicit MemoryTransport(bool answerSetup) : m_answerSetup(answerSetup) { }

    LiveTransportDiagnostics diagnostics() const override
    {
        return {m_closed ? "UnconnectedState" : "ConnectedState", "normalClosure", 1000, std::nullopt, "wss://fuzz"};
    }

    QCoro::Task<> send(JSONValue message) override
    {
        if (m_closed)
            throw closedError("The WebSocket is not open");
        m_lastSent = message.jsonData(false);
        ++m_sent;
        if (m_answerSetup && message["setup"])
            m_incoming.yield(Frame{R"({"setupComplete":{}})", false});
        co_return;
    }

    QCoro::Task<std::optional<JSONValue>> receive(CancellationToken token) override
    {
        AsyncStream<Frame> incoming = m_incoming;
        std::optional<Frame> frame = co_await incoming.next(std::move(token));
        if (!frame)
            throw closedError("The WebSocket was closed");
        if (frame->end)
            co_return std::nullopt;
        co_return JSONValue::decode(frame->bytes);
    }

    void close() override
    {
        m_closed = true;
        m_incoming.finish(std::make_exception_ptr(closedError("The WebSocket was closed by the client")));
    }

    void push(std::string bytes) { m_incoming.yield(Frame{std::move(bytes), false}); }
    void end() { m_incoming.yield(Frame{{}, true}); }
    void serverClose(const std::string &why)
    {
        m_closed = true;
        m_incoming.finish(std::make_exception_ptr(closedError(why)));
    }
    size_t sentCount() const { return m_sent; }

private:
    struct Frame {
        std::string bytes;
        bool end = false;
    };
    AsyncStream<Frame> m_incoming;
    bool m_answerSetup;
    bool m_closed = false;
    size_t m_sent = 0;
    std::string m_lastSent;
};

struct Outcome {
    bool done = false;
};

QCoro::Task<> track(QCoro::Task<> task, std::shared_ptr<Outcome> out)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
    out->done = true;
}

struct StreamEnd {
    int ends = 0;
    size_t events = 0;
};

QCoro::Task<> drain(AsyncStream<LiveEvent> events, std::shared_ptr<StreamEnd> end)
{
    try {
        for (;;) {
            std::optional<LiveEvent> event = co_await events.next();
            if (!event)
                break;
            ++end->events;
        }
    } catch (...) {
    }
    ++end->ends;
}

void pump()
{
    // Resumptions are posted; a few rounds let every chain that can go on go on.
    for (int i = 0; i < 12; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "LiveServerMessageFuzzer";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    application();
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const unsigned mode = uint8_t(input[0]);

    std::vector<std::shared_ptr<MemoryTransport>> sockets;
    LiveSessionOptions options;
    options.reconnectWindow = (mode & 1) ? std::chrono::hours(1) : std::chrono::milliseconds(0);
    options.attemptPacing = std::chrono::milliseconds(0);
    const bool answerSetup = mode & 2;
    options.openTransport = [&sockets, answerSetup](const QNetworkRequest &) {
        sockets.push_back(std::make_shared<MemoryTransport>(answerSetup));
        return sockets.back();
    };
    LiveSessionConfiguration configuration;
    configuration.model = "gemini-3.1-flash-live-preview";
    configuration.outputModalities = {LiveOutputModality::audio};
    auto trace = LiveTraceRecorder::make(std::make_shared<DiscardingSink>(), "gemini-session", "fuzz");
    auto session = GeminiLiveSession::create(LiveEndpoint::proxy(QUrl("wss://fuzz.invalid"), "token"), configuration,
                                             trace, options);
    auto end = std::make_shared<StreamEnd>();
    drain(session->events(), end);
    std::vector<std::shared_ptr<Outcome>> sends;
    auto connected = std::make_shared<Outcome>();
    track(session->connect(), connected);
    pump();
    require(connected->done);

    size_t at = 1;
    while (at < input.size()) {
        size_t stop = input.find('\xFF', at);
        if (stop == std::string_view::npos)
            stop = input.size();
        const std::string_view step = input.substr(at, stop - at);
        at = stop + 1;
        if (step.empty())
            continue;
        const std::string payload(step.substr(1));
        MemoryTransport *socket = sockets.empty() ? nullptr : sockets.back().get();
        switch (step[0]) {
        case 't':
            if (socket && isValidUTF8(payload))
                socket->push(payload);
            else if (socket)
                socket->serverClose("The WebSocket was closed on a protocol error (code 1007)");
            break;
        case 'b':
            if (socket)
                socket->push(payload);
            break;
        case 'x':
            if (socket)
                socket->serverClose("The server closed the WebSocket (code 1011)");
            break;
        case 'e':
            if (socket)
                socket->end();
            break;
        case 'a':
            sends.push_back(std::make_shared<Outcome>());
            track(session->appendInputAudio(QByteArray::fromStdString(payload)), sends.back());
            break;
        case 's':
            sends.push_back(std::make_shared<Outcome>());
            track(session->sendText(payload), sends.back());
            break;
        case 'r':
            sends.push_back(std::make_shared<Outcome>());
            track(session->sendToolResult(payload, R"({"ok":true})"), sends.back());
            break;
        case 'g':
            sends.push_back(std::make_shared<Outcome>());
            track(session->beginInputAudio(), sends.back());
            break;
        case 'c':
            sends.push_back(std::make_shared<Outcome>());
            track(session->commitInputAudio(!payload.empty()), sends.back());
            break;
        case 'C':
            session->close();
            break;
        default:
            if (socket && isValidUTF8(step))
                socket->push(std::string(step));
            break;
        }
        pump();
        require(end->ends <= 1);
    }

    session->close();
    pump();
    require(end->ends == 1);
    for (const auto &s : sends)
        require(s->done);
    // Closed is final: nothing more goes out.
    std::vector<size_t> sent;
    for (const auto &s : sockets)
        sent.push_back(s->sentCount());
    auto late = std::make_shared<Outcome>();
    track(session->sendText("late"), late);
    pump();
    require(late->done);
    for (size_t i = 0; i < sockets.size(); ++i)
        require(sockets[i]->sentCount() == sent[i]);
    // Nothing keeps a closed session or its sockets alive.
    std::weak_ptr<GeminiLiveSession> weak = session;
    session.reset();
    pump();
    require(weak.expired());
    for (const auto &s : sockets)
        require(s.use_count() == 1);
    return 0;
}
