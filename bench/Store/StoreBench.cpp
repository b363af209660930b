// The client's own share of the voice loop's two waits, with the voice-service stand-in on
// 127.0.0.1 answering at once:
//  - ActivityEndToFirstAudio: from the end of the user's speech segment (activityEnd goes out)
//    to the model's first audio handed to playback (the stand-in answers on activityEnd);
//  - ProgressLineToContext: from a Codex progress line leaving the app-server client to its
//    "[Codex]" context turn on the wire, with the conversation idle; it includes the fixed 2 s
//    wait a progress line gets before it may be passed on ("counter" overhead_ms is the rest).
#include "Backend/Account/AuthStore.h"
#include "Backend/Store/AppStore.h"
#include "Backend/Store/VoiceInputBridge.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Backend/Tools/FakeCodexClient.h"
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

void spin(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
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

    explicit ConnectedStore(const JSONValue &script)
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
        dependencies.activityTiming.thinkingAutoIdle = 20ms;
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
    const JSONValue script = JSONValue::decode(R"({"steps": [
        {"on": "activityEnd", "every": true, "send": [
            {"synth_audio": {"duration_ms": 40, "frequency_hz": 440, "chunk_ms": 40}}]}]})");
    ConnectedStore bench(script);
    AppStore &store = *bench.store;
    if (!store.connection().isConnected()) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        store.resetActivityToIdle();
        run(store.voiceInput().handleVoiceEvent({VoiceEvent::SpeechStarted{RecordingMode::alwaysOn, {}}}));
        const Clock::time_point ended = Clock::now();
        store.voiceInput().handleVoiceEvent(
            {VoiceEvent::SpeechEnded{RecordingMode::alwaysOn, {}, SpeechEndReason::completed}});
        // The first audio delta is handed to playback and moves the activity to responding.
        spin([&] { return store.activityState().activity() == Activity::responding(); });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - ended).count());
        store.media().stop();
    }
}
BENCHMARK(BM_ActivityEndToFirstAudio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ProgressLineToContext(benchmark::State &state)
{
    const JSONValue script = JSONValue::decode(R"({"steps": [
        {"on": "client_content", "every": true, "send": [{"serverContent": {"turnComplete": true}}]}]})");
    ConnectedStore bench(script);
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
    double overheadMs = 0;
    int line = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The conversation is quiet for 2 s before the line arrives.
        spin([&] {
            return store.activityState().activity() == Activity::idle() &&
                std::chrono::system_clock::now() - store.activity().enteredIdleAt() > 2100ms;
        });
        const size_t sent = bench.standIn.frameCount();
        const std::string text = "Ran bench step " + std::to_string(++line);
        state.ResumeTiming();
        const Clock::time_point emitted = Clock::now();
        bench.codex->emitEvent(CodexSessionEvent{"s1", text, false, "commandExecution"});
        spin([&] {
            if (bench.standIn.frameCount() == sent)
                return false;
            const auto &frame = bench.standIn.frames().back();
            return frame.kind == "client_content" && frame.raw.contains(QByteArray::fromStdString(text));
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - emitted).count();
        state.SetIterationTime(seconds);
        overheadMs += seconds * 1000.0 - 2000.0;
    }
    state.counters["overhead_ms"] = overheadMs / double(state.iterations());
}
BENCHMARK(BM_ProgressLineToContext)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
