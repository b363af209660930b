// The client's own share of the voice loop's two waits, with the voice-service stand-in on
// 127.0.0.1 answering at once:
//  - ActivityEndToFirstAudio: from the end of the user's speech segment (activityEnd goes out)
//    to the model's first audio handed to playback (the stand-in answers on activityEnd);
//  - ProgressLineToContext: from a Codex progress line leaving the app-server client to its
//    "[Codex]" context turn on the wire, with the conversation idle, without the fixed 2 s a
//    line waits before it may be passed on (pump_ms: to the line shown; flush_ms: to the wire).
#include "Backend/Account/AuthStore.h"
#include "Backend/Store/AppStore.h"
#include "Backend/Store/VoiceInputBridge.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Backend/Tools/FakeCodexClient.h"
#include "Backend/Voice/MediaController.h"
#include "Platform/MicrophonePermission.h"
#include "support/AsyncTestSupport.h"
#include "support/live/GeminiLiveStandIn.h"

#include <QCoreApplication>
#include <QSettings>

#include <benchmark/benchmark.h>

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

void BM_ActivityEndToFirstAudio(benchmark::State &state)
{
    ConnectedStore bench(JSONValue::decode(R"({"steps": []})"), 5000ms);
    AppStore &store = *bench.store;
    if (!store.connection().isConnected()) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        store.resetActivityToIdle();
        run(store.voiceInput().handleVoiceEvent({VoiceEvent::SpeechStarted{RecordingMode::alwaysOn, {}}}));
        const size_t framesBefore = bench.standIn.frameCount();
        const Clock::time_point ended = Clock::now();
        store.voiceInput().handleVoiceEvent(
            {VoiceEvent::SpeechEnded{RecordingMode::alwaysOn, {}, SpeechEndReason::completed}});
        // The stand-in answers as soon as the activity end has arrived.
        if (!spin([&] { return bench.standIn.frameCount() > framesBefore; })) {
            state.SkipWithError("no activity end reached the stand-in");
            return;
        }
        bench.standIn.sendAudioDelta(GeminiLiveStandIn::tone(40, 440));
        // The first audio delta is handed to playback and moves the activity to responding.
        if (!spin([&] { return store.activityState().activity() == Activity::responding(); })) {
            state.SkipWithError(
                ("no model audio; activity " + std::string(caseName(store.activityState().activity().phase))).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - ended).count());
        store.media().stop();
    }
}
BENCHMARK(BM_ActivityEndToFirstAudio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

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
