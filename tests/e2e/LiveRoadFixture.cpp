/*
 * Builds a store wired to running peers before a test and takes it down afterwards. SetUp starts
 * the peers, then gives the store the harness's home path and the backend's proxy URL; TearDown
 * disconnects and destroys the store before it stops the backend. The remaining methods need that
 * setup: one stores a session in the store, the others read the frames recorded upstream.
 */
#include "LiveRoadFixture.h"

#include "Backend/Account/AuthStore.h"
#include "Backend/Account/KeychainStore.h"
#include "Codex/LazyCodexControlClient.h"
#include "Platform/MicrophonePermission.h"

#include <QSettings>

using namespace std::chrono_literals;
using codex_test::CodexTestHarness;
using testing_support::runSync;

namespace {

class GrantedMicrophone : public MicrophonePermission {
public:
    RecordPermission recordPermission() override { return RecordPermission::granted; }
    QCoro::Task<bool> requestRecordPermission() override { co_return true; }
};

}  // namespace

// The fresh UUID gives each fixture instance its own keychain service name, so stored sessions
// don't carry over between tests.
LiveRoadEndToEnd::LiveRoadEndToEnd()
    : keychainService(QStringLiteral("torvane-e2e-") + QString::fromStdString(makeUUIDString()))
{
}

void LiveRoadEndToEnd::SetUp()
{
    startPeers();
    // A skip or fatal assertion inside startPeers only returns from that call, so it is checked
    // here before harness is used.
    if (IsSkipped() || HasFatalFailure())
        return;
    environment = std::make_unique<ScopedEnvironment>(harness->environment());

    AppStoreDependencies dependencies;
    dependencies.codexClient = std::make_shared<LazyCodexControlClient>(CodexTestHarness::codexProgram().toStdString());
    dependencies.defaultSessionPath = harness->homePath().toStdString();
    dependencies.microphonePermission = std::make_shared<GrantedMicrophone>();
    dependencies.keychain = KeychainStore(keychainService, 5s);
    dependencies.settings =
        std::make_shared<QSettings>(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat);
    dependencies.trace = LiveTraceRecorder::make(sink, "app", "e2e");
    dependencies.liveProxyBaseURL = backend.proxyURL();
    dependencies.activityTiming.thinkingAutoIdle = 300ms;
    dependencies.connectTiming = connectTiming;
    store = std::make_unique<AppStore>(std::move(dependencies));
    runSync(store->signInLoaded());
    // Capture stays off at connect unless a test chooses another mode.
    store->settings().setVoiceMode(VoiceModeOption::pushToTalk);
    store->applySettingsToConfiguration();
}

void LiveRoadEndToEnd::TearDown()
{
    // GoogleTest runs TearDown even when SetUp returned early, which leaves store null.
    if (store) {
        runSync(store->disconnect(true), 15s);
        store.reset();
    }
    testing_support::spinFor(100ms);
    if (backend.running()) {
        EXPECT_TRUE(backend.stop()) << backend.output().toStdString();
    }
}

void LiveRoadEndToEnd::signIn()
{
    AuthClient::Payload payload;
    // Stops here on failure, so an unfilled payload is never stored.
    ASSERT_NO_FATAL_FAILURE(signInWithMailedCode("user@example.com", "e2e", payload));
    ASSERT_TRUE(runSync(store->auth().storeSession(payload)));
}

std::vector<std::string> LiveRoadEndToEnd::userAudioKinds() const
{
    std::vector<std::string> kinds;
    // The prefix takes in "realtime_input.activityStart" but not, say, "realtime_input.text";
    // arrival order is kept.
    for (const auto &frame : upstream.frames())
        if (frame.kind.starts_with("realtime_input.a"))
            kinds.push_back(frame.kind);
    return kinds;
}

std::optional<GeminiLiveStandIn::Frame> LiveRoadEndToEnd::lastFrame(const std::string &kind) const
{
    // Searches from the newest frame back and returns a copy, or nullopt when no kind matches
    // exactly.
    for (auto it = upstream.frames().rbegin(); it != upstream.frames().rend(); ++it)
        if (it->kind == kind)
            return *it;
    return std::nullopt;
}
