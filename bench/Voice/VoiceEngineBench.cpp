// The voice engine on the private PulseAudio of tools/with-test-services.sh, as the application
// runs it: speech written into the virtual microphone in real time, the voice controller in each
// mode, playback to the null speaker. Run under tools/with-test-services.sh.
//   BM_SpeechEndLatency: last spoken sample written to the microphone -> speechEnded (ms), and the
//     part of it beyond the configured end silence.
//   BM_CapturePathCPU/<mode>: CPU of the whole process per second of captured audio (% of a core).
//   BM_PlaybackCPU: CPU per second of assistant audio played at rate 1.5 (% of a core).
#include "Backend/Voice/VoiceController.h"
#include "Backend/Voice/VoiceFixtures.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool devicesAvailable()
{
    return std::getenv("PULSE_SERVER") && std::getenv("TORVANE_TEST_MIC_FIFO");
}

void spinFor(std::chrono::milliseconds duration)
{
    const auto end = Clock::now() + duration;
    while (Clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <typename Pred> bool spinUntil(Pred pred, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Writes the pipe microphone in real time, 20 ms at a time, silence when nothing is queued;
// remembers when the last queued sample went out.
class Feeder {
public:
    Feeder()
    {
        m_fd = ::open(std::getenv("TORVANE_TEST_MIC_FIFO"), O_WRONLY | O_NONBLOCK);
        m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~Feeder()
    {
        m_thread.request_stop();
        m_thread.join();
        ::close(m_fd);
    }
    void queue(const std::vector<int16_t> &samples, bool markEnd)
    {
        std::lock_guard guard(m_lock);
        m_queue.insert(m_queue.end(), samples.begin(), samples.end());
        if (markEnd)
            m_markAt = m_queue.size();
    }
    std::optional<Clock::time_point> markWritten()
    {
        std::lock_guard guard(m_lock);
        return m_markWritten;
    }
    void clearMark()
    {
        std::lock_guard guard(m_lock);
        m_markWritten.reset();
        m_markAt = 0;
    }

private:
    void run(std::stop_token stop)
    {
        std::vector<int16_t> block(320);
        auto next = Clock::now();
        while (!stop.stop_requested()) {
            {
                std::lock_guard guard(m_lock);
                for (auto &s : block) {
                    s = m_queue.empty() ? int16_t(0) : m_queue.front();
                    if (!m_queue.empty()) {
                        m_queue.pop_front();
                        if (m_markAt > 0 && --m_markAt == 0)
                            m_pendingMark = true;
                    }
                }
            }
            [[maybe_unused]] auto n = ::write(m_fd, block.data(), block.size() * 2);
            {
                std::lock_guard guard(m_lock);
                if (m_pendingMark) {
                    m_markWritten = Clock::now();
                    m_pendingMark = false;
                }
            }
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    }
    int m_fd = -1;
    std::mutex m_lock;
    std::deque<int16_t> m_queue;
    size_t m_markAt = 0;
    bool m_pendingMark = false;
    std::optional<Clock::time_point> m_markWritten;
    std::jthread m_thread;
};

class Events {
public:
    explicit Events(VoiceController &controller) { pump(controller.events(), m_state); }
    struct State {
        std::optional<Clock::time_point> ended;
        int segments = 0;
    };
    std::shared_ptr<State> state() const { return m_state; }

private:
    static QCoro::Task<> pump(AsyncStream<VoiceEvent> stream, std::shared_ptr<State> state)
    {
        while (true) {
            std::optional<VoiceEvent> event = co_await stream.next();
            if (!event)
                break;
            if (std::holds_alternative<VoiceEvent::SpeechEnded>(event->value)) {
                state->ended = Clock::now();
                ++state->segments;
            }
        }
    }
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

template <typename T> T await(QCoro::Task<T> task)
{
    std::optional<T> out;
    [](QCoro::Task<T> t, std::optional<T> &o) -> QCoro::Task<> { o = co_await std::move(t); }(std::move(task), out);
    spinUntil([&] { return out.has_value(); }, 20s);
    return *out;
}

void await(QCoro::Task<> task)
{
    bool done = false;
    [](QCoro::Task<> t, bool &d) -> QCoro::Task<> {
        co_await std::move(t);
        d = true;
    }(std::move(task), done);
    spinUntil([&] { return done; }, 20s);
}

const std::vector<int16_t> &sentence()
{
    static const std::vector<int16_t> samples = voice_fixtures::nearSpeech();
    return samples;
}

void BM_SpeechEndLatency(benchmark::State &state)
{
    if (!devicesAvailable()) {
        state.SkipWithError("run under tools/with-test-services.sh");
        return;
    }
    Feeder feeder;
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    Events events(controller);
    await(controller.start(RecordingMode::alwaysOn));
    spinFor(1s);
    double total = 0.0;
    for (auto _ : state) {
        auto s = events.state();
        s->ended.reset();
        feeder.clearMark();
        feeder.queue(sentence(), true);
        feeder.queue(std::vector<int16_t>(16000 * 2, 0), false);
        spinUntil([&] { return s->ended.has_value(); }, 15s);
        const auto mark = feeder.markWritten();
        if (!s->ended || !mark) {
            state.SkipWithError("no speechEnded");
            break;
        }
        const double latency = std::chrono::duration<double>(*s->ended - *mark).count();
        state.SetIterationTime(latency);
        total += latency;
        spinFor(1500ms);
    }
    const double mean = total / double(std::max<int64_t>(state.iterations(), 1));
    state.counters["latency_ms"] = mean * 1000.0;
    state.counters["beyond_end_silence_ms"] = (mean - controller.configuration().endSilence) * 1000.0;
    await(controller.stop());
}
BENCHMARK(BM_SpeechEndLatency)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CapturePathCPU(benchmark::State &state)
{
    if (!devicesAvailable()) {
        state.SkipWithError("run under tools/with-test-services.sh");
        return;
    }
    const auto mode = RecordingMode(state.range(0));
    state.SetLabel(std::string(toString(mode)));
    Feeder feeder;
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    Events events(controller);
    await(controller.start(mode));
    if (mode == RecordingMode::pushToTalk)
        await(controller.beginPushToTalk());
    spinFor(2s);  // past start-up and the wake-word ring's first fill
    double cpu = 0.0;
    double wall = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i)
            feeder.queue(sentence(), false);
        const double cpu0 = cpuSeconds();
        const auto t0 = Clock::now();
        spinFor(6s);
        cpu += cpuSeconds() - cpu0;
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.counters["cpu_percent_of_core"] = cpu / wall * 100.0;
    await(controller.stop());
}
BENCHMARK(BM_CapturePathCPU)
    ->Arg(int(RecordingMode::alwaysOn))
    ->Arg(int(RecordingMode::wakeWord))
    ->Arg(int(RecordingMode::pushToTalk))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_PlaybackCPU(benchmark::State &state)
{
    if (!devicesAvailable()) {
        state.SkipWithError("run under tools/with-test-services.sh");
        return;
    }
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    controller.setPlaybackRate(1.5);
    // 24 kHz speech: the 16 kHz fixture resampled by repetition is enough for the stretcher's cost.
    std::vector<int16_t> voice;
    for (int i = 0; i < 4; ++i)
        voice.insert(voice.end(), sentence().begin(), sentence().end());
    QByteArray pcm(reinterpret_cast<const char *>(voice.data()), qsizetype(voice.size() * 2));
    bool warm = false;
    controller.playAudio(pcm.left(4800), [&] { warm = true; });
    spinUntil([&] { return warm; }, 10s);
    double cpu = 0.0;
    double wall = 0.0;
    for (auto _ : state) {
        bool done = false;
        const double cpu0 = cpuSeconds();
        const auto t0 = Clock::now();
        // Delivered as the live session does: 40 ms deltas.
        for (qsizetype at = 0; at < pcm.size(); at += 1920)
            controller.playAudio(pcm.mid(at, 1920),
                                 at + 1920 >= pcm.size() ? std::function<void()>([&] { done = true; })
                                                         : std::function<void()>([] {}));
        spinUntil([&] { return done; }, 60s);
        cpu += cpuSeconds() - cpu0;
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.counters["cpu_percent_of_core"] = cpu / wall * 100.0;
}
BENCHMARK(BM_PlaybackCPU)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
