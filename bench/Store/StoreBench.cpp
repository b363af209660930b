// The client's own share of the voice loop's two waits, with the voice-service stand-in on
// 127.0.0.1 answering at once:
//  - ActivityEndToFirstAudio: from the end of the user's speech segment (activityEnd goes out)
//    to the model's first audio heard on the speaker (the private PulseAudio's null speaker,
//    watched through its monitor), the stand-in answering on activityEnd; to_output_ms is the
//    share until the output stream takes the first samples, the rest is the playback buffer.
//    Run under tools/with-test-services.sh.
//  - ProgressLineToContext: from a Codex progress line leaving the app-server client to its
//    "[Codex]" context turn on the wire, with the conversation idle, without the fixed 2 s a
//    line waits before it may be passed on (pump_ms: to the line shown; flush_ms: to the wire).
#include "Backend/Account/AuthStore.h"
#include "Backend/Store/AppStore.h"
#include "Backend/Store/VoiceInputBridge.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Backend/Tools/FakeCodexClient.h"
#include "Backend/Voice/MediaController.h"
#include "Backend/Voice/VoiceController.h"
#include "Platform/MicrophonePermission.h"
#include "support/AsyncTestSupport.h"
#include "support/live/GeminiLiveStandIn.h"
#include "LoudBlockWatch.h"

#include <QCoreApplication>
#include <QSettings>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class DiscardingSink : public LiveTraceSink {
public:
    void write(const LiveTraceEntry &) override { }
};

class GrantedMicrophone : public MicrophonePermission {
public:
    RecordPermission recordPermission() override { return RecordPermission::granted; }
    QCoro::Task<bool> requestRecordPermission() override { co_return true; }
};

// False when done() did not come within the limit.
bool spin(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
{
    const Clock::time_point deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

template <typename T> void run(QCoro::Task<T> task)
{
    testing_support::runSync(std::move(task), 30s);
}

struct ConnectedStore {
    testing_support::TempDir dir;
    GeminiLiveStandIn standIn{[] {
        GeminiLiveStandIn::Options options;
        return options;
    }()};
    std::shared_ptr<FakeCodexClient> codex = std::make_shared<FakeCodexClient>();
    std::unique_ptr<AppStore> store;

    ConnectedStore(const JSONValue &script, std::chrono::milliseconds thinkingAutoIdle)
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/torvane-store-bench-bus");
        standIn.listen();
        standIn.loadScript(script);
        CodexSessionSummary summary;
        summary.sessionId = "s1";
        summary.title = "Bench";
        summary.path = dir.path();
        summary.state = "idle";
        codex->sessions["s1"] = summary;

        AppStoreDependencies dependencies;
        dependencies.codexClient = codex;
        dependencies.defaultSessionPath = dir.path();
        dependencies.microphonePermission = std::make_shared<GrantedMicrophone>();
        dependencies.keychain = KeychainStore("torvane-store-bench", 2s);
        dependencies.settings =
            std::make_shared<QSettings>(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat);
        dependencies.trace = LiveTraceRecorder::make(std::make_shared<DiscardingSink>(), "app", "bench");
        dependencies.liveProxyBaseURL = standIn.baseURL();
        dependencies.activityTiming.thinkingAutoIdle = thinkingAutoIdle;
        store = std::make_unique<AppStore>(std::move(dependencies));
        run(store->signInLoaded());
        store->settings().setVoiceMode(VoiceModeOption::pushToTalk);
        store->applySettingsToConfiguration();
        run(store->auth().storeSession(AuthClient::Payload{standIn.options().token, "a@b.c", "user"}));
        run(store->connect());
    }
    ~ConnectedStore()
    {
        run(store->disconnect(true));
        store.reset();
        testing_support::spinFor(50ms);
    }
};

// The default speaker's monitor: when the voice reaches the (null) speaker, give or take parec's
// 5 ms blocks. A block is loud when any sample passes 1000.
LoudBlockWatch::Loudness anySampleAbove1000()
{
    return [](const int16_t *samples, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (std::abs(int(samples[i])) > 1000)
                return true;
        return false;
    };
}

// Notes when the output first takes assistant audio after `arm()` (polled every 0.2 ms).
class SinkWatch {
public:
    explicit SinkWatch(const VoiceController &voice) : m_voice(voice)
    {
        m_thread = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (m_armed.load() && m_voice.playedFrames() > m_from.load()) {
                    std::lock_guard guard(m_lock);
                    m_at = Clock::now();
                    m_armed = false;
                }
                std::this_thread::sleep_for(200us);
            }
        });
    }
    void arm()
    {
        std::lock_guard guard(m_lock);
        m_at.reset();
        m_from = m_voice.playedFrames();
        m_armed = true;
    }
    std::optional<Clock::time_point> taken() const
    {
        std::lock_guard guard(m_lock);
        return m_at;
    }

private:
    const VoiceController &m_voice;
    std::atomic<bool> m_armed{false};
    std::atomic<uint64_t> m_from{0};
    mutable std::mutex m_lock;
    std::optional<Clock::time_point> m_at;
    std::jthread m_thread;
};

void BM_ActivityEndToFirstAudio(benchmark::State &state)
{
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("run under tools/with-test-services.sh");
        return;
    }
    // The stand-in answers the activity end at once with a short voice and the end of the turn.
    const JSONValue script = JSONValue::decode(R"({"steps": [{"on": "activityEnd", "every": true, "send": [
        {"synth_audio": {"duration_ms": 200, "frequency_hz": 440, "chunk_ms": 40}},
        {"serverContent": {"turnComplete": true}}]}]})");
    ConnectedStore bench(script, 5000ms);
    AppStore &store = *bench.store;
    if (!store.connection().isConnected()) {
        state.SkipWithError("connect failed");
        return;
    }
    LoudBlockWatch speaker("@DEFAULT_MONITOR@", 24000, anySampleAbove1000());
    SinkWatch sink(store.voiceController());
    if (!speaker.running()) {
        state.SkipWithError("parec did not start");
        return;
    }
    testing_support::spinFor(500ms);
    double toSinkMs = 0, toSpeakerMs = 0, worstMs = 0;
    int measured = 0;
    // The first answer opens the output; a conversation under way has it open (reported apart).
    std::optional<double> coldMs;
    for (auto _ : state) {
        // One answer after another, as in a conversation: the last one played out and quiet.
        const bool quiet = spin([&] {
            return !store.media().isPlaying() && store.activityState().activity() == Activity::idle() &&
                Clock::now() - speaker.lastLoud() > 150ms;
        }, 10s);
        if (!quiet) {
            state.SkipWithError("the previous answer did not end");
            return;
        }
        run(store.voiceInput().handleVoiceEvent({VoiceEvent::SpeechStarted{RecordingMode::alwaysOn, {}}}));
        sink.arm();
        const Clock::time_point ended = Clock::now();
        store.voiceInput().handleVoiceEvent(
            {VoiceEvent::SpeechEnded{RecordingMode::alwaysOn, {}, SpeechEndReason::completed}});
        std::optional<Clock::time_point> heard;
        if (!spin([&] { return (heard = speaker.firstLoudSince(ended)).has_value(); }, 10s)) {
            state.SkipWithError(("no model audio reached the speaker; activity " +
                                 std::string(caseName(store.activityState().activity().phase)))
                                    .c_str());
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(*heard - ended).count();
        state.SetIterationTime(ms / 1000.0);
        if (!coldMs) {
            coldMs = ms;
            continue;
        }
        ++measured;
        toSpeakerMs += ms;
        worstMs = std::max(worstMs, ms);
        if (const auto taken = sink.taken())
            toSinkMs += std::chrono::duration<double, std::milli>(*taken - ended).count();
    }
    state.counters["cold_ms"] = coldMs.value_or(0);
    state.counters["to_speaker_ms"] = toSpeakerMs / std::max(measured, 1);
    state.counters["worst_ms"] = worstMs;
    state.counters["to_output_ms"] = toSinkMs / std::max(measured, 1);
}
BENCHMARK(BM_ActivityEndToFirstAudio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_ProgressLineToContext(benchmark::State &state)
{
    const JSONValue script = JSONValue::decode(R"({"steps": [
        {"on": "client_content", "every": true, "send": [{"serverContent": {"turnComplete": true}}]}]})");
    ConnectedStore bench(script, 20ms);
    AppStore &store = *bench.store;
    if (!store.connection().isConnected()) {
        state.SkipWithError("connect failed");
        return;
    }
    const std::string opened =
        testing_support::runSync(store.codexService()->runTool("codex_open_session", R"({"session_id":"s1"})"), 30s);
    if (store.codexService()->state().activeSessionId() != std::optional<std::string>("s1")) {
        state.SkipWithError(("no Codex session: " + opened).c_str());
        return;
    }
    double pumpMs = 0;
    double flushMs = 0;
    int line = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The conversation is quiet for 2 s before the line arrives.
        const bool quiet = spin([&] {
            return store.activityState().activity() == Activity::idle() &&
                std::chrono::system_clock::now() - store.activity().enteredIdleAt() > 2100ms;
        });
        if (!quiet) {
            state.SkipWithError("the conversation never became quiet");
            return;
        }
        const size_t sent = bench.standIn.frameCount();
        const std::string text = "Ran bench step " + std::to_string(++line);
        state.ResumeTiming();
        const size_t entries = store.conversation().messages().size();
        const Clock::time_point emitted = Clock::now();
        bench.codex->emitEvent(CodexSessionEvent{"s1", text, false, "commandExecution"});
        if (!spin([&] { return store.conversation().messages().size() > entries; })) {
            state.SkipWithError("the progress line was not shown");
            return;
        }
        // The line now waits its fixed 2 s; the flush it is due for runs at once instead.
        const Clock::time_point shown = Clock::now();
        store.scheduleCodexNotificationFlush(0ms);
        const bool arrived = spin([&] {
            if (bench.standIn.frameCount() == sent)
                return false;
            const auto &frame = bench.standIn.frames().back();
            return frame.kind == "client_content" && frame.raw.contains(QByteArray::fromStdString(text));
        });
        if (!arrived) {
            state.SkipWithError("no context turn reached the wire");
            return;
        }
        const Clock::time_point onWire = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(onWire - emitted).count());
        pumpMs += std::chrono::duration<double, std::milli>(shown - emitted).count();
        flushMs += std::chrono::duration<double, std::milli>(onWire - shown).count();
    }
    state.counters["pump_ms"] = pumpMs / double(state.iterations());
    state.counters["flush_ms"] = flushMs / double(state.iterations());
}
BENCHMARK(BM_ProgressLineToContext)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
