// The voice engine on the private PulseAudio of tools/with-test-services.sh, as the application
// runs it: speech written into the virtual microphone in real time, the voice controller in each
// mode, playback to the null speaker. Run under tools/with-test-services.sh.
//   BM_SpeechEndLatency: the write of the last voiced sample into the microphone -> speechEnded
//     (ms), and the part of it beyond the configured end silence.
//   BM_CapturePathCPU/<mode>: CPU time of the process (the microphone feeder's thread left out)
//     per second of audio captured, in % of one core; per thread as well.
//   BM_PlaybackCPU: the same per second of assistant audio played at rate 1.5, no capture running.
// The main thread sleeps in its event loop between events, so it is charged only for real work.
#include "Backend/Voice/VoiceController.h"
#include "Backend/Voice/VoiceDeviceSupport.h"
#include "Backend/Voice/VoiceFixtures.h"
#include "support/AsyncTestSupport.h"
#include "LoudBlockWatch.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace {

// Waits in the event loop, asleep between events, so the main thread is charged only for the
// work it does: the condition is checked each time the loop is about to sleep (after the events
// that may have changed it), and every 100 ms for changes made by other threads.
// QCoreApplication::processEvents with a time limit never sleeps: a loop over it keeps a core busy.
bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    if (done())
        return true;
    QEventLoop loop;
    auto check = [&] {
        if (done())
            loop.quit();
    };
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop, check);
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, &loop, check);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    deadline.start(timeout);
    loop.exec();
    return done();
}

void spinFor(std::chrono::milliseconds duration)
{
    spinUntil([] { return false; }, duration);
}

// The virtual microphone as the sound server delivers it: how long the microphone itself (pipe and
// sound server) takes, apart from the engine. A block is loud above -40 dBFS.
bool aboveMinus40dB(const int16_t *samples, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(std::max<size_t>(count, 1))) > 328.0;
}

template <typename T> bool is(const VoiceEvent &event)
{
    return std::holds_alternative<T>(event.value);
}

// The first event from `from` on that pred accepts.
std::optional<size_t> waitForEvent(const voice_devices::EventLog &log,
                                   const std::function<bool(const VoiceEvent &)> &pred,
                                   std::chrono::milliseconds timeout, size_t from)
{
    std::optional<size_t> found;
    size_t next = from;  // entries before it have been looked at
    spinUntil(
        [&] {
            for (; next < log.size(); ++next) {
                if (pred(log.at(next).event)) {
                    found = next;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

// CPU seconds of each thread of this process by thread name, from /proc (clock ticks).
std::map<std::string, double> threadCpu()
{
    std::map<std::string, double> out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        std::getline(in, line);
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        // Fields after the name: state is the 3rd of stat; utime and stime the 14th and 15th.
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stod(field);
            else if (i == 15)
                stime = std::stod(field);
        }
        out[name] += (utime + stime) / tick;
    }
    return out;
}

// CPU of the code measured: every thread but the microphone feeder (the test's own device).
struct CpuWindow {
    std::map<std::string, double> start = threadCpu();
    std::map<std::string, double> delta() const
    {
        std::map<std::string, double> out;
        for (const auto &[name, seconds] : threadCpu()) {
            if (name == voice_devices::kMicFeederThreadName)
                continue;
            const auto it = start.find(name);
            out[name] = seconds - (it == start.end() ? 0.0 : it->second);
        }
        return out;
    }
};

void report(benchmark::State &state, const std::map<std::string, double> &cpu, double audioSeconds)
{
    double total = 0;
    for (const auto &[name, seconds] : cpu) {
        total += seconds;
        if (seconds > 0)
            state.counters["thread_" + name + "_pct"] = seconds / audioSeconds * 100.0;
    }
    state.counters["cpu_pct_of_core"] = total / audioSeconds * 100.0;
    state.counters["audio_s"] = audioSeconds;
}

// The test sentence cut after its last voiced 10 ms (above -40 dBFS), so "the last spoken sample"
// is the last sample fed.
const std::vector<int16_t> &sentence()
{
    static const std::vector<int16_t> samples = [] {
        auto all = voice_fixtures::nearSpeech();
        const auto span = voice_devices::activeSpan(all, 16000);
        if (span)
            all.resize(span->second);
        return all;
    }();
    return samples;
}

std::vector<int16_t> silence(double seconds)
{
    return std::vector<int16_t>(size_t(seconds * 16000), 0);
}

bool runWithDeadline(QCoro::Task<> task)
{
    auto done = std::make_shared<bool>(false);
    auto err = std::make_shared<std::exception_ptr>();
    testing_support::captureVoid(std::move(task), err, done);
    return spinUntil([&] { return *done; }, 30s) && !*err;
}

void BM_SpeechEndLatency(benchmark::State &state)
{
    if (!voice_devices::available()) {
        state.SkipWithError("run under tools/with-test-services.sh");
        return;
    }
    voice_devices::MicFeeder mic;
    LoudBlockWatch tap("test_mic", 16000, aboveMinus40dB);
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    voice_devices::EventLog log(controller);
    if (!runWithDeadline(controller.start(RecordingMode::alwaysOn))) {
        state.SkipWithError("always-on did not start");
        return;
    }
    spinFor(1s);
    double total = 0.0, worst = 0.0, segmenterAudio = 0.0, arrival = 0.0, feederLate = 0.0, device = 0.0;
    for (auto _ : state) {
        const size_t from = log.entries().size();
        const uint64_t start = mic.queue(sentence());
        mic.queue(silence(2.5));
        const uint64_t lastSample = start + sentence().size() - 1;
        const auto ended =
            waitForEvent(log, [](const VoiceEvent &e) { return is<VoiceEvent::SpeechEnded>(e); }, 20s, from);
        if (!ended) {
            state.SkipWithError("no speechEnded");
            break;
        }
        const auto entries = log.entries();
        // The pipe source takes whole 20 ms writes: the last voiced sample leaves with its block.
        const auto written = mic.writtenAt(lastSample);
        if (!written) {
            state.SkipWithError("speechEnded before the sentence was written");
            break;
        }
        const double latency = std::chrono::duration<double>(entries[*ended].at - *written).count();
        feederLate += std::chrono::duration<double>(*written - mic.timeOf(lastSample / 320 * 320)).count();
        state.SetIterationTime(latency);
        total += latency;
        worst = std::max(worst, latency);
        // Of the latency, the audio the segmenter needed after the last voiced sample (the voice
        // detector's tail, the smoothing and the end silence, in whole frames); the rest is transport.
        std::optional<size_t> lastVoiced;
        size_t closing = 0;
        std::optional<Clock::time_point> lastLoudLevel;
        for (size_t i = from; i < *ended; ++i) {
            // Levels are min(1, 4 x RMS): above -40 dBFS is voice.
            if (const auto *levels = std::get_if<VoiceEvent::CaptureLevels>(&entries[i].event.value);
                levels && levels->rawLevel > 0.04f)
                lastLoudLevel = entries[i].at;
            if (const auto *done = std::get_if<VoiceEvent::InferenceDone>(&entries[i].event.value)) {
                closing = i;
                if (voice_devices::activeSpan(voice_devices::fromBytes(done->frame), 16000))
                    lastVoiced = i;
            }
        }
        if (lastVoiced) {
            const auto &frame = std::get<VoiceEvent::InferenceDone>(entries[*lastVoiced].event.value).frame;
            const size_t frameSamples = size_t(frame.size()) / 2;
            size_t after = frameSamples - voice_devices::activeSpan(voice_devices::fromBytes(frame), 16000)->second;
            for (size_t i = *lastVoiced + 1; i <= closing; ++i) {
                if (std::holds_alternative<VoiceEvent::InferenceDone>(entries[i].event.value))
                    after += frameSamples;
            }
            segmenterAudio += double(after) / 16000.0;
        }
        if (const auto delivered = tap.lastLoudBefore(entries[*ended].at))
            device += std::chrono::duration<double>(*delivered - *written).count();
        if (lastLoudLevel)
            arrival += std::chrono::duration<double>(*lastLoudLevel - *written).count();
        // Back to listening and quiet before the next sentence.
        spinUntil([&] { return mic.idle(); }, 10s);
    }
    const double mean = total / double(std::max<int64_t>(state.iterations(), 1));
    state.counters["latency_ms"] = mean * 1000.0;
    state.counters["worst_ms"] = worst * 1000.0;
    state.counters["beyond_end_silence_ms"] = (mean - controller.configuration().endSilence) * 1000.0;
    const double segmenter = segmenterAudio / double(std::max<int64_t>(state.iterations(), 1));
    state.counters["segmenter_audio_ms"] = segmenter * 1000.0;
    state.counters["transport_ms"] = (mean - segmenter) * 1000.0;
    // Microphone write to the voice's last level report on the main thread.
    state.counters["feeder_late_ms"] = feederLate / double(std::max<int64_t>(state.iterations(), 1)) * 1000.0;
    // Of that, the virtual microphone's own delivery (pipe and sound server, to a 5 ms client).
    state.counters["device_ms"] = device / double(std::max<int64_t>(state.iterations(), 1)) * 1000.0;
    state.counters["capture_arrival_ms"] = arrival / double(std::max<int64_t>(state.iterations(), 1)) * 1000.0;
    runWithDeadline(controller.stop());
}
BENCHMARK(BM_SpeechEndLatency)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_CapturePathCPU(benchmark::State &state)
{
    if (!voice_devices::available()) {
        state.SkipWithError("run under tools/with-test-services.sh");
        return;
    }
    const auto mode = RecordingMode(state.range(0));
    state.SetLabel(std::string(toString(mode)));
    voice_devices::MicFeeder mic;
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    voice_devices::EventLog log(controller);
    if (!runWithDeadline(controller.start(mode)) ||
        (mode == RecordingMode::pushToTalk && !runWithDeadline(controller.beginPushToTalk()))) {
        state.SkipWithError("capture did not start");
        return;
    }
    spinFor(2s);  // past start-up, the cue and the wake-word ring's first fill
    std::map<std::string, double> cpu;
    double audioSeconds = 0;
    for (auto _ : state) {
        // Talk with pauses: segments open and close in always-on; the phrase is never said, so
        // wake-word mode stays waiting and scores every frame.
        for (int i = 0; i < 4; ++i) {
            mic.queue(sentence());
            mic.queue(silence(1.2));
        }
        const uint64_t written0 = mic.written();
        CpuWindow window;
        spinUntil([&] { return mic.idle(); }, 60s);
        for (const auto &[name, seconds] : window.delta())
            cpu[name] += seconds;
        audioSeconds += double(mic.written() - written0) / 16000.0;
    }
    report(state, cpu, audioSeconds);
    size_t segments = 0;
    for (const auto &entry : log.entries())
        segments += is<VoiceEvent::SpeechEnded>(entry.event) ? 1 : 0;
    state.counters["segments"] = double(segments);
    if (mode == RecordingMode::pushToTalk)
        runWithDeadline(controller.endPushToTalk());
    runWithDeadline(controller.stop());
}
BENCHMARK(BM_CapturePathCPU)
    ->Arg(int(RecordingMode::alwaysOn))
    ->Arg(int(RecordingMode::wakeWord))
    ->Arg(int(RecordingMode::pushToTalk))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_PlaybackCPU(benchmark::State &state)
{
    if (!voice_devices::available()) {
        state.SkipWithError("run under tools/with-test-services.sh");
        return;
    }
    constexpr double rate = 1.5;
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    controller.setPlaybackRate(rate);
    std::vector<int16_t> voice;
    for (const char *text : {"The build finished and all tests passed.", "I opened the session you asked for.",
                             "Three files changed in the last turn."})
        for (int16_t s : voice_devices::speech(text, 24000))
            voice.push_back(s);
    const QByteArray pcm(reinterpret_cast<const char *>(voice.data()), qsizetype(voice.size() * 2));
    // The output open and running before the measure.
    bool warm = false;
    controller.playAudio(pcm.left(4800), [&] { warm = true; });
    if (!spinUntil([&] { return warm; }, 10s)) {
        state.SkipWithError("the output did not play");
        return;
    }
    std::map<std::string, double> cpu;
    double playedSeconds = 0;
    for (auto _ : state) {
        int pending = 0;
        CpuWindow window;
        const auto t0 = Clock::now();
        // As the live session hands it over: 40 ms deltas.
        for (qsizetype at = 0; at < pcm.size(); at += 1920) {
            ++pending;
            controller.playAudio(pcm.mid(at, 1920), [&] { --pending; });
        }
        if (!spinUntil([&] { return pending == 0; }, 60s)) {
            state.SkipWithError("playback did not finish");
            return;
        }
        playedSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        for (const auto &[name, seconds] : window.delta())
            cpu[name] += seconds;
    }
    // Per second of playing (the wall time the voice takes at this rate).
    report(state, cpu, playedSeconds);
    state.counters["speedup"] = double(voice.size()) / 24000.0 / playedSeconds * double(state.iterations());
}
BENCHMARK(BM_PlaybackCPU)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
