// Cost of the live session's two hot paths: a 20 ms capture frame going out
// (PCM -> Base64 -> JSON -> queue -> socket) and a 24 kHz audio delta coming in
// (socket -> JSON -> Base64 -> event). The stand-in runs on its own thread, so
// the CPU time reported is the client's own.
#include "Live/GeminiLiveSession.h"
#include "Live/LiveWireMessages.h"
#include "support/live/GeminiLiveStandIn.h"

#include <QCoreApplication>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>

#include <sys/resource.h>

using namespace std::chrono_literals;

namespace {

// The benchmarks go from single steps to the whole path: building a frame's message as a value or
// as text, sending frames through a connected session, handling a delta without a socket, and
// receiving batches of deltas over one. The session lives on the benchmark's thread and advances
// only while that thread processes Qt events, so the waits here pump the event loop and an
// application object must exist. The service's side lives on a second thread and is reached
// through blocking calls, which is what keeps its objects from being used by two threads at once.
constexpr int kFrameSamples = 320;  // 20 ms at 16 kHz
// At 24 samples per millisecond this is 960 samples, or 1920 bytes, which become 2560 Base64
// characters.
constexpr int kDeltaMs = 40;  // one model audio delta
// A batch spreads the cost of one blocking call to the other thread over 50 deltas, two seconds of
// audio.
constexpr int kDeltasPerIteration = 50;

// Lets a session have a working trace recorder without any output being stored or written.
class DiscardingSink : public LiveTraceSink {
public:
    void write(const LiveTraceEntry &) override { }
};

QByteArray pcm(int samples)
{
    // The buffer can start uninitialized because the loop sets every byte. The pattern is the same
    // on each run: 0, 239, 222 and so on.
    QByteArray out(qsizetype(samples) * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = char((i * 7919) & 0xFF);
    return out;
}

// The server message carrying one 40 ms model audio delta, as the service sends it.
std::string audioDeltaMessage()
{
    const JSONValue data = JSONValue::object(
        {{"mimeType", "audio/pcm;rate=24000"}, {"data", pcm(24 * kDeltaMs).toBase64().toStdString()}});
    const JSONValue parts = JSONValue::array({JSONValue::object({{"inlineData", data}})});
    const JSONValue content = JSONValue::object({{"modelTurn", JSONValue::object({{"parts", parts}})}});
    return JSONValue::object({{"serverContent", content}}).encode({.sortedKeys = false, .escapeSlashes = false});
}

void spinUntil(const std::function<bool()> &done)
{
    // Sleeps between events instead of polling, so waiting adds little CPU time. The condition is
    // looked at again only after events were processed, so it has to be changed by work on this
    // thread's event loop. There is no time limit.
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

QCoro::Task<> track(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    // The flag is shared because the caller drops the returned task and just watches the flag.
    co_await std::move(task);
    *done = true;
}

// The stand-in of the service on a thread of its own.
class RemoteStandIn {
public:
    RemoteStandIn()
    {
        m_thread.start();
        // The anchor has no work of its own; it gives run() a receiver whose thread is m_thread.
        // It must be moved before the first run().
        m_anchor.moveToThread(&m_thread);
        run([this] {
            GeminiLiveStandIn::Options options;
            options.recordFrames = false;
            m_standIn = std::make_unique<GeminiLiveStandIn>(options);
            m_standIn->listen();
        });
    }
    ~RemoteStandIn()
    {
        // Must come before quit(): once the event loop has ended, a blocking call to that thread
        // would never return. The wait() then makes sure no running QThread is destroyed.
        run([this] { m_standIn.reset(); });
        m_thread.quit();
        m_thread.wait();
    }
    void run(std::function<void()> fn)
    {
        // Returns after fn has finished, so callers may capture locals by reference. Calling it
        // from m_thread itself would deadlock.
        QMetaObject::invokeMethod(&m_anchor, std::move(fn), Qt::BlockingQueuedConnection);
    }
    GeminiLiveStandIn &standIn() { return *m_standIn; }

private:
    QThread m_thread;
    QObject m_anchor;
    std::unique_ptr<GeminiLiveStandIn> m_standIn;
};

struct Connected {
    // Declared first, so it is destroyed last and the service is still there when the destructor
    // closes the session.
    RemoteStandIn remote;
    std::shared_ptr<GeminiLiveSession> session;
    AsyncStream<LiveEvent> events;

    Connected()
    {
        QUrl base;
        std::string token;
        remote.run([&] {
            base = remote.standIn().baseURL();
            token = remote.standIn().options().token;
        });
        LiveSessionConfiguration configuration;
        configuration.model = "gemini-3.1-flash-live-preview";
        configuration.outputModalities = {LiveOutputModality::audio};
        auto trace = LiveTraceRecorder::make(std::make_shared<DiscardingSink>(), "gemini-session", "bench");
        session = GeminiLiveSession::create(LiveEndpoint::proxy(base, token), configuration, trace);
        events = session->events();
        auto done = std::make_shared<bool>(false);
        track(session->connect(), done);
        // The constructor returns once connect() has ended, so benchmarks start with the handshake
        // behind them.
        spinUntil([&] { return *done; });
    }
    ~Connected() { session->close(); }

    // Takes buffered events without waiting; the number of audio deltas among them.
    int drainAudio()
    {
        int audio = 0;
        for (;;) {
            auto next = events.next();
            // This is not a coroutine, so the awaiter is driven by hand: not ready means the
            // buffer is empty and a co_await would suspend here.
            if (!next.await_ready())
                return audio;
            auto event = next.await_resume();
            if (!event)
                return audio;
            // Events of other kinds are taken out too but count as zero.
            audio += event->as<LiveEvent::OutputAudioDelta>() ? 1 : 0;
        }
    }
};

// This thread's CPU time split into user and kernel, in microseconds.
struct ThreadTimes {
    double user_us = 0, system_us = 0;

    static ThreadTimes now()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        auto us = [](const timeval &t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
        return {us(usage.ru_utime), us(usage.ru_stime)};
    }
    // Per-item counters: where a frame's CPU time goes.
    void report(benchmark::State &state) const
    {
        const ThreadTimes end = now();
        // At least one, so the division is defined even when no iteration ran. 2000 us over 100
        // frames gives 20 us each.
        const double items = double(std::max<int64_t>(1, state.iterations()));
        state.counters["user_us"] = (end.user_us - user_us) / items;
        state.counters["kernel_us"] = (end.system_us - system_us) / items;
    }
};

void BM_AudioFrameMessage(benchmark::State &state)
{
    const QByteArray frame = pcm(kFrameSamples);
    for (auto _ : state) {
        std::string text = LiveWireMessages::audioChunk(frame).jsonData(false);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_AudioFrameMessage);

// The same message's text as the transport writes it: straight from the bytes, into a kept buffer.
void BM_AudioFrameText(benchmark::State &state)
{
    const QByteArray frame = pcm(kFrameSamples);
    QString text;
    for (auto _ : state) {
        LiveWireMessages::writeAudioChunkText(text, frame);
        benchmark::DoNotOptimize(text.constData());
    }
}
BENCHMARK(BM_AudioFrameText);

void BM_AudioFrameSend(benchmark::State &state)
{
    Connected c;
    const QByteArray frame = pcm(kFrameSamples);
    // Taken after connecting, so the handshake is not in the per-frame counters.
    const ThreadTimes start = ThreadTimes::now();
    for (auto _ : state) {
        auto done = std::make_shared<bool>(false);
        track(c.session->appendInputAudio(frame), done);
        if (!*done)
            spinUntil([&] { return *done; });
    }
    start.report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioFrameSend)->MinTime(2.0);

void BM_AudioDeltaHandle(benchmark::State &state)
{
    LiveSessionConfiguration configuration;
    configuration.model = "m";
    // This session is never connected; messages are handed to it directly, so the address is not
    // used.
    auto session = GeminiLiveSession::create(LiveEndpoint::proxy(QUrl("wss://unused.example.test"), "t"), configuration,
                                             LiveTraceRecorder::make(std::make_shared<DiscardingSink>(), "g", "b"));
    auto events = session->events();
    const std::string text = audioDeltaMessage();
    for (auto _ : state) {
        session->handleServerMessage(JSONValue::decode(text));
        // Takes an event out after each message, so the buffer does not grow with the iterations.
        auto next = events.next();
        if (next.await_ready())
            benchmark::DoNotOptimize(next.await_resume());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioDeltaHandle);

void BM_AudioDeltaReceive(benchmark::State &state)
{
    Connected c;
    const QString message = QString::fromStdString(audioDeltaMessage());
    // Clears what connecting left in the stream before counting starts.
    c.drainAudio();
    for (auto _ : state) {
        c.remote.run([&] {
            for (int i = 0; i < kDeltasPerIteration; ++i)
                c.remote.standIn().sendRawText(message);
        });
        int received = 0;
        // Deltas arrive over several rounds of events, so the count is added up until the whole
        // batch is in and none is left for the next iteration.
        while (received < kDeltasPerIteration) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            received += c.drainAudio();
        }
    }
    // Counted per delta, not per batch: 10 iterations are 500 items.
    state.SetItemsProcessed(state.iterations() * kDeltasPerIteration);
}
BENCHMARK(BM_AudioDeltaReceive)->MinTime(2.0);

}  // namespace
