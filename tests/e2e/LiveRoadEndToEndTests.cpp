// The voice loop end to end over real peers: the torvane-backend program (account
// service and live proxy) relaying to the voice-service stand-in, the real codex
// app-server with its scripted model server, and the test keyring. The store's voice
// events are fed to its voice bridge directly: the capture engine has its own device tests.
#include "Backend/Account/AuthClient.h"
#include "Backend/Account/AuthStore.h"
#include "Backend/Account/KeychainStore.h"
#include "Backend/Store/AppStore.h"
#include "Backend/Store/VoiceInputBridge.h"
#include "Codex/LazyCodexControlClient.h"
#include "Platform/MicrophonePermission.h"
#include "support/AsyncTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/MemoryTraceSink.h"
#include "support/backend/BackendProcess.h"
#include "support/codex/CodexTestHarness.h"
#include "support/codex/ScriptedModelServer.h"
#include "support/live/GeminiLiveStandIn.h"

#include <QProcessEnvironment>
#include <QSettings>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using codex_test::CodexTestHarness;
using codex_test::ScriptedModelServer;
using codex_test::ScriptedTurn;
using testing_support::runSync;
using testing_support::spinUntil;

namespace {

class GrantedMicrophone : public MicrophonePermission {
public:
    RecordPermission recordPermission() override { return RecordPermission::granted; }
    QCoro::Task<bool> requestRecordPermission() override { co_return true; }
};

QByteArray speechFrame(int index)
{
    // 36 ms of 16 kHz audio, different per frame so order can be checked.
    return QByteArray(1152, char(index + 1));
}

}  // namespace

class LiveRoadEndToEnd : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::shared_ptr<testing_support::MemoryTraceSink> sink = std::make_shared<testing_support::MemoryTraceSink>();
    GeminiLiveStandIn upstream;
    BackendProcess backend;
    ScriptedModelServer modelServer;
    std::unique_ptr<CodexTestHarness> harness;
    std::unique_ptr<ScopedEnvironment> environment;
    QString keychainService = QStringLiteral("torvane-e2e-") + QString::fromStdString(makeUUIDString());
    std::unique_ptr<AppStore> store;

    void SetUp() override
    {
        if (CodexTestHarness::codexProgram().isEmpty())
            GTEST_SKIP() << "the codex program is not in the build tree";
        ASSERT_TRUE(upstream.listen());
        BackendProcess::Options options;
        options.dataFolder = QString::fromStdString(dir.path()) + QStringLiteral("/backend");
        options.upstream = upstream.baseURL();
        options.apiKey = upstream.options().apiKey;
        ASSERT_TRUE(backend.start(options)) << backend.output().toStdString();
        ASSERT_TRUE(modelServer.start()) << modelServer.errorString().toStdString();
        harness = std::make_unique<CodexTestHarness>(modelServer.baseUrl());
        ASSERT_TRUE(harness->isValid()) << harness->errorString().toStdString();
        environment = std::make_unique<ScopedEnvironment>(harness->environment());

        AppStoreDependencies dependencies;
        dependencies.codexClient =
            std::make_shared<LazyCodexControlClient>(CodexTestHarness::codexProgram().toStdString());
        dependencies.defaultSessionPath = harness->homePath().toStdString();
        dependencies.microphonePermission = std::make_shared<GrantedMicrophone>();
        dependencies.keychain = KeychainStore(keychainService, 5s);
        dependencies.settings =
            std::make_shared<QSettings>(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat);
        dependencies.trace = LiveTraceRecorder::make(sink, "app", "e2e");
        dependencies.liveProxyBaseURL = backend.proxyURL();
        dependencies.activityTiming.thinkingAutoIdle = 300ms;
        store = std::make_unique<AppStore>(std::move(dependencies));
        runSync(store->signInLoaded());
        // Capture stays off at connect; the test speaks through the voice bridge.
        store->settings().setVoiceMode(VoiceModeOption::pushToTalk);
        store->applySettingsToConfiguration();
    }

    void TearDown() override
    {
        if (store) {
            runSync(store->disconnect(true), 15s);
            store.reset();
        }
        testing_support::spinFor(100ms);
        if (backend.running()) {
            EXPECT_TRUE(backend.stop()) << backend.output().toStdString();
        }
    }

    void signIn()
    {
        AuthClient client(backend.accountURL());
        runSync(client.requestCode("user@example.com"));
        const std::optional<std::string> code = backend.codeFor("user@example.com");
        ASSERT_TRUE(code);
        AuthClient::Payload payload = runSync(client.verifyCode("user@example.com", *code, "e2e"));
        ASSERT_TRUE(runSync(store->auth().storeSession(payload)));
    }

    void speak(VoiceEvent event) { runSync(store->voiceInput().handleVoiceEvent(std::move(event))); }

    std::vector<std::string> userAudioKinds() const
    {
        std::vector<std::string> kinds;
        for (const auto &frame : upstream.frames())
            if (frame.kind.starts_with("realtime_input.a"))
                kinds.push_back(frame.kind);
        return kinds;
    }

    std::optional<GeminiLiveStandIn::Frame> lastFrame(const std::string &kind) const
    {
        for (auto it = upstream.frames().rbegin(); it != upstream.frames().rend(); ++it)
            if (it->kind == kind)
                return *it;
        return std::nullopt;
    }
};

TEST_F(LiveRoadEndToEnd, SpeechToolsProgressReconnectAndLogoutOverTheRealPeers)
{
    signIn();
    runSync(store->connect(), 40s);
    ASSERT_EQ(store->connection().state(), ConnectionState::connected()) << store->connection().state().detail();
    ASSERT_TRUE(spinUntil([&] { return upstream.frames().size() >= 2; }));
    EXPECT_EQ(upstream.frames()[0].kind, "setup");

    // A sentence: activity start with the pre-roll, the frames, then activity end, in order.
    upstream.clearFrames();
    speak({VoiceEvent::SpeechStarted{RecordingMode::alwaysOn, QByteArray(320, 'p')}});
    for (int i = 0; i < 3; ++i)
        speak({VoiceEvent::InferenceDone{speechFrame(i), 0.5f, 0.9f, true}});
    speak({VoiceEvent::SpeechEnded{RecordingMode::alwaysOn, {}, SpeechEndReason::completed}});
    ASSERT_TRUE(spinUntil([&] { return userAudioKinds().size() >= 6; }));
    EXPECT_EQ(userAudioKinds(),
              (std::vector<std::string>{"realtime_input.activityStart", "realtime_input.audio", "realtime_input.audio",
                                        "realtime_input.audio", "realtime_input.audio", "realtime_input.activityEnd"}));
    EXPECT_EQ(upstream.frames()[1].audio, QByteArray(320, 'p'));
    EXPECT_EQ(upstream.frames()[2].audio, speechFrame(0));

    // The model answers with audio, which is queued for playback, and lists the Codex sessions.
    upstream.sendAudioDelta(GeminiLiveStandIn::tone(200, 440));
    upstream.sendToolCall(
        {JSONValue::object({{"id", "list-1"}, {"name", "codex_list_session"}, {"args", JSONValue::object({})}})});
    ASSERT_TRUE(spinUntil([&] { return lastFrame("tool_response").has_value(); }, 40s));
    const std::string listed = lastFrame("tool_response")->raw.toStdString();
    EXPECT_NE(listed.find("list-1"), std::string::npos);
    EXPECT_EQ(listed.find("Codex error"), std::string::npos) << listed;
    EXPECT_EQ(store->connection().state(), ConnectionState::connected());

    // A new Codex session runs a real turn; its progress reaches the model as context once idle.
    modelServer.enqueue(ScriptedTurn::text("Hello from Codex"));
    upstream.clearFrames();
    const std::string path = harness->workDir().toStdString();
    upstream.sendToolCall(
        {JSONValue::object({{"id", "new-1"},
                            {"name", "codex_new_session"},
                            {"args", JSONValue::object({{"path", path}, {"message", "Say hello"}})}})});
    ASSERT_TRUE(spinUntil([&] { return lastFrame("tool_response").has_value(); }, 40s));
    modelServer.enqueue(ScriptedTurn::text("All files listed"));
    upstream.sendToolCall({JSONValue::object({{"id", "send-1"},
                                              {"name", "codex_send_message"},
                                              {"args", JSONValue::object({{"message", "List the files"}})}})});
    ASSERT_TRUE(spinUntil(
        [&] {
            for (const auto &frame : upstream.frames())
                if (frame.kind == "client_content" && frame.raw.contains("[Codex]"))
                    return true;
            return false;
        },
        40s))
        << "no Codex context reached the model";
    EXPECT_EQ(store->connection().state(), ConnectionState::connected());

    // The voice service drops the socket while the user speaks: the session reconnects through
    // the proxy and the audio of the utterance still arrives.
    upstream.clearFrames();
    speak({VoiceEvent::SpeechStarted{RecordingMode::alwaysOn, {}}});
    speak({VoiceEvent::InferenceDone{speechFrame(7), 0.5f, 0.9f, true}});
    ASSERT_TRUE(spinUntil([&] { return userAudioKinds().size() >= 2; }));
    const int before = upstream.connectionCount();
    upstream.abortConnection();
    // Audio written before the client sees the drop dies with the socket (the protocol has no
    // acknowledgements); what is spoken once the drop is known waits for the new socket.
    ASSERT_TRUE(spinUntil([&] {
        return upstream.connectionCount() > before ||
            (store->session() && store->session()->connectionState() != GeminiLiveSession::ConnectionState::open);
    }));
    speak({VoiceEvent::InferenceDone{speechFrame(8), 0.5f, 0.9f, true}});
    speak({VoiceEvent::SpeechEnded{RecordingMode::alwaysOn, {}, SpeechEndReason::completed}});
    ASSERT_TRUE(spinUntil([&] { return lastFrame("realtime_input.activityEnd").has_value(); }, 30s));
    EXPECT_GT(upstream.connectionCount(), before);
    std::vector<std::string> resumed;
    for (const auto &frame : upstream.framesOn(upstream.connectionCount()))
        if (frame.kind.starts_with("realtime_input.a"))
            resumed.push_back(frame.kind + (frame.audio == speechFrame(8) ? ":late" : ""));
    EXPECT_EQ(resumed,
              (std::vector<std::string>{"realtime_input.activityStart", "realtime_input.audio:late",
                                        "realtime_input.activityEnd"}));
    EXPECT_EQ(store->connection().state(), ConnectionState::connected());

    // Logout tears down and clears the keyring items.
    KeychainStore keychain(keychainService, 5s);
    runSync(store->logout(), 20s);
    EXPECT_EQ(store->connection().state(), ConnectionState::needsLogin());
    EXPECT_EQ(store->session(), nullptr);
    EXPECT_FALSE(store->auth().isLoggedIn());
    EXPECT_EQ(runSync(keychain.read(QStringLiteral("proxyToken"))), std::nullopt);
    EXPECT_EQ(runSync(keychain.read(QStringLiteral("userEmail"))), std::nullopt);
}
