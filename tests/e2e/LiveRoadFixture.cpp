#include "LiveRoadFixture.h"

#include "Backend/Account/AuthClient.h"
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

LiveRoadEndToEnd::LiveRoadEndToEnd()
    : keychainService(QStringLiteral("torvane-e2e-") + QString::fromStdString(makeUUIDString()))
{
}

void LiveRoadEndToEnd::SetUp()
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
    AuthClient client(backend.accountURL());
    runSync(client.requestCode("user@example.com"));
    const std::optional<std::string> code = backend.codeFor("user@example.com");
    ASSERT_TRUE(code);
    AuthClient::Payload payload = runSync(client.verifyCode("user@example.com", *code, "e2e"));
    ASSERT_TRUE(runSync(store->auth().storeSession(payload)));
}

std::vector<std::string> LiveRoadEndToEnd::userAudioKinds() const
{
    std::vector<std::string> kinds;
    for (const auto &frame : upstream.frames())
        if (frame.kind.starts_with("realtime_input.a"))
            kinds.push_back(frame.kind);
    return kinds;
}

std::optional<GeminiLiveStandIn::Frame> LiveRoadEndToEnd::lastFrame(const std::string &kind) const
{
    for (auto it = upstream.frames().rbegin(); it != upstream.frames().rend(); ++it)
        if (it->kind == kind)
            return *it;
    return std::nullopt;
}
