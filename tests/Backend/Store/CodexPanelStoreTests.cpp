// The Codex panel actions of the store over real peers: the real codex app-server with its
// scripted model server, and the voice-service stand-in on 127.0.0.1. Staging a folder,
// selecting a session, permission and model changes, each with the text turn the stand-in
// receives checked against the system's fixed wording. The time limits and the model list's
// fallback run over the fake Codex client, which can hold a call or fail it.
//
// Its own executable: the keyring is missing (the session bus address is replaced first).
#include "Backend/Store/AppStore.h"
#include "Backend/Store/CodexPanelRefresh.h"
#include "Backend/Tools/FakeCodexClient.h"
#include "Codex/LazyCodexControlClient.h"
#include "Platform/MicrophonePermission.h"
#include "support/AsyncTestSupport.h"
#include "support/MemoryTraceSink.h"
#include "support/ScopedEnvironment.h"
#include "support/codex/CodexTestHarness.h"
#include "support/codex/ScriptedModelServer.h"
#include "support/live/GeminiLiveStandIn.h"

#include <QSettings>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using codex_test::CodexTestHarness;
using codex_test::ScriptedModelServer;
using codex_test::ScriptedTurn;
using testing_support::runSync;
using testing_support::spinUntil;
using Profile = CodexSessionPanelState::PermissionProfile;

namespace {

const bool kNoSecretService = [] {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/torvane-codex-panel-tests-bus");
    return true;
}();

constexpr const char *kAppliesNext =
    "\nThis setting applies to the next Codex turn. Acknowledge briefly and continue with the user's latest intent.";
constexpr const char *kSwitchOpening = "[user manually switched to a different codex session]\nCurrent Session:\n";
constexpr const char *kSwitchClosing = "\ndescribe the current sessions, and ask user what they want to do.";

class GrantedMicrophone : public MicrophonePermission {
public:
    RecordPermission recordPermission() override { return RecordPermission::granted; }
    QCoro::Task<bool> requestRecordPermission() override { co_return true; }
};

// The text of every client_content turn the stand-in received, in order.
std::vector<std::string> clientTexts(const GeminiLiveStandIn &standIn)
{
    std::vector<std::string> texts;
    for (const GeminiLiveStandIn::Frame &frame : standIn.frames()) {
        if (frame.kind != "client_content" || !frame.message)
            continue;
        std::string text;
        const JSONValue *turns = (*(*frame.message)["client_content"])["turns"];
        for (const JSONValue &turn : turns && turns->arrayValue() ? *turns->arrayValue() : JSONValue::Array{})
            if (const JSONValue *parts = turn["parts"]; parts && parts->arrayValue())
                for (const JSONValue &part : *parts->arrayValue())
                    if (const JSONValue *piece = part["text"]; piece && piece->stringValue())
                        text += *piece->stringValue();
        texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace

class CodexPanelStoreTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::shared_ptr<testing_support::MemoryTraceSink> sink = std::make_shared<testing_support::MemoryTraceSink>();
    GeminiLiveStandIn standIn;
    ScriptedModelServer modelServer;
    std::unique_ptr<CodexTestHarness> harness;
    std::unique_ptr<ScopedEnvironment> environment;
    std::unique_ptr<AppStore> store;

    void SetUp() override
    {
        if (CodexTestHarness::codexProgram().isEmpty())
            GTEST_SKIP() << "the codex program is not in the build tree";
        ASSERT_TRUE(standIn.listen());
        ASSERT_TRUE(modelServer.start()) << modelServer.errorString().toStdString();
        modelServer.setDefaultReply("Done.");
        harness = std::make_unique<CodexTestHarness>(modelServer.baseUrl());
        ASSERT_TRUE(harness->isValid()) << harness->errorString().toStdString();
        environment = std::make_unique<ScopedEnvironment>(harness->environment());

        AppStoreDependencies dependencies;
        dependencies.codexClient =
            std::make_shared<LazyCodexControlClient>(CodexTestHarness::codexProgram().toStdString());
        dependencies.defaultSessionPath = harness->workDir().toStdString();
        dependencies.microphonePermission = std::make_shared<GrantedMicrophone>();
        dependencies.keychain = KeychainStore("torvane-codex-panel-tests", 5s);
        dependencies.settings =
            std::make_shared<QSettings>(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat);
        dependencies.audioDevices = {[] { return std::vector<AudioDevice>{}; },
                                     [] { return std::vector<AudioDevice>{}; }};
        dependencies.trace = LiveTraceRecorder::make(sink, "app", "codex-panel-test");
        dependencies.liveProxyBaseURL = standIn.baseURL();
        dependencies.activityTiming.thinkingAutoIdle = 300ms;
        store = std::make_unique<AppStore>(std::move(dependencies));
        runSync(store->signInLoaded());
        // Capture stays off at connect: no sound device is needed.
        store->setVoiceMode(VoiceModeOption::pushToTalk);
    }

    void TearDown() override
    {
        if (store) {
            runSync(store->disconnect(true), 20s);
            store.reset();
        }
        testing_support::spinFor(100ms);
    }

    void connect()
    {
        runSync(store->auth().storeSession(AuthClient::Payload{standIn.options().token, "a@b.c", "user"}));
        runSync(store->connect(), 60s);
        ASSERT_EQ(store->connection().state(), ConnectionState::connected()) << store->connection().state().detail();
        ASSERT_TRUE(spinUntil([&] { return clientTexts(standIn).size() == 1; }));  // the introduction
    }

    // The next client text after the ones seen so far.
    // The first text after the first `seen` that is not Codex progress context: the flush sends
    // that whenever the conversation turns quiet, so it may come before or after a prompt.
    std::optional<std::string> nextClientText(size_t seen)
    {
        std::optional<std::string> found;
        spinUntil(
            [&] {
                const std::vector<std::string> texts = clientTexts(standIn);
                for (size_t i = seen; i < texts.size(); ++i)
                    if (!texts[i].starts_with("[Codex]\n")) {
                        found = texts[i];
                        return true;
                    }
                return false;
            },
            20s);
        return found;
    }

    bool hasToolError(std::string_view text) const
    {
        for (const ChatMessage &message : store->conversation().messages())
            if (message.kind == ChatMessage::Kind::toolError && message.text == text)
                return true;
        return false;
    }
};

TEST_F(CodexPanelStoreTest, StagingAndSelectingTellTheModelWhichSessionIsCurrent)
{
    connect();
    // A session in the work folder, made the way the model would make it.
    modelServer.enqueue(ScriptedTurn::text("Hello from Codex."));
    const std::string work = harness->workDir().toStdString();
    const JSONValue arguments = JSONValue::object({{"path", work}, {"message", "Say hello"}});
    runSync(store->codexService()->runTool("codex_new_session", arguments.encode({})), 60s);
    const std::optional<std::string> sessionId = store->codexService()->state().activeSessionId();
    ASSERT_TRUE(sessionId);

    // Staging another folder: the session is put aside and the model is told of the staged one.
    const std::string staged = harness->addWorkDir(QStringLiteral("staged")).toStdString();
    size_t seen = clientTexts(standIn).size();
    runSync(store->createTemporaryCodexSession({staged, "staged", std::nullopt, {}}), 30s);
    EXPECT_EQ(store->codexPanel().lifecycle(), CodexSessionPanelState::Lifecycle::lazyTemporary());
    EXPECT_EQ(store->codexPanel().sessionPath(), std::optional<std::string>(staged));
    EXPECT_EQ(store->codexPanel().title(), "Codex Session");
    std::optional<std::string> prompt = nextClientText(seen);
    ASSERT_TRUE(prompt);
    ASSERT_TRUE(prompt->starts_with(kSwitchOpening)) << *prompt;
    ASSERT_TRUE(prompt->ends_with(kSwitchClosing)) << *prompt;
    EXPECT_NE(prompt->find(staged), std::string::npos) << *prompt;

    // The picker lists the session under its folder.
    runSync(store->refreshRecentSessions(), 30s);
    std::optional<CodexSessionPanelState::RecentSession> listed;
    for (const CodexSessionPanelState::RecentFolder &folder : store->codexPanel().folders())
        for (const CodexSessionPanelState::RecentSession &session : folder.sessions)
            if (session.id == *sessionId && folder.path == work)
                listed = session;
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->title.empty());
    EXPECT_EQ(store->recentFolders().rowCount(), int(store->codexPanel().folders().size()));

    // Selecting it makes it current and tells the model, with the session's own context.
    seen = clientTexts(standIn).size();
    runSync(store->selectCodexSession(*listed), 30s);
    EXPECT_EQ(store->codexPanel().sessionId(), sessionId);
    EXPECT_EQ(store->codexPanel().sessionPath(), std::optional<std::string>(work));
    prompt = nextClientText(seen);
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->starts_with(kSwitchOpening)) << *prompt;
    EXPECT_TRUE(prompt->ends_with(kSwitchClosing)) << *prompt;
    EXPECT_NE(prompt->find(*sessionId), std::string::npos) << *prompt;
    EXPECT_EQ(sink->count("Codex session picker selection completed"), 1u);

    // The session already current: opened again, but the model is not told.
    seen = clientTexts(standIn).size();
    runSync(store->selectCodexSession(*listed), 30s);
    testing_support::spinFor(300ms);
    EXPECT_EQ(clientTexts(standIn).size(), seen);

    // An unknown session fails with its own text; the panel keeps the current one.
    runSync(store->selectCodexSession({"no-such-thread", "Ghost", work, false, std::nullopt}), 30s);
    bool failed = false;
    for (const ChatMessage &message : store->conversation().messages())
        failed = failed || message.text.starts_with("Failed to open session Ghost: ");
    EXPECT_TRUE(failed);
    EXPECT_EQ(store->codexPanel().sessionId(), sessionId);
}

TEST_F(CodexPanelStoreTest, PermissionAndModelChangesReachTheModelWordForWord)
{
    connect();
    // A reply in progress is cut before the prompt goes out.
    standIn.sendModelText("Working on it");
    ASSERT_TRUE(spinUntil([&] { return store->activityState().activity() == Activity::responding(); }));
    size_t seen = clientTexts(standIn).size();
    runSync(store->setCodexPermission(Profile::fullAccess), 30s);
    EXPECT_EQ(nextClientText(seen),
              "[user manually changed Codex permission]\nPermission: full_access (Full Access)" +
                  std::string(kAppliesNext));
    const auto interrupts = sink->withMessage("Interrupting Gemini response with client content");
    ASSERT_EQ(interrupts.size(), 1u);
    EXPECT_EQ(interrupts[0].metadata.at("reason"), "permission_change");
    EXPECT_EQ(store->codexPanel().permission(), Profile::fullAccess);
    EXPECT_EQ(store->codexService()->pendingPermission(), std::optional<std::string>("full_access"));

    // The profile already shown: nothing at all.
    seen = clientTexts(standIn).size();
    runSync(store->setCodexPermission(Profile::fullAccess), 30s);
    testing_support::spinFor(200ms);
    EXPECT_EQ(clientTexts(standIn).size(), seen);

    runSync(store->setCodexReasoning(CodexSessionPanelState::ReasoningEffort::xhigh), 30s);
    EXPECT_EQ(nextClientText(seen),
              "[user manually changed Codex model settings]\nRun options: gpt-5.5, xhigh, fast_mode=false" +
                  std::string(kAppliesNext));
    seen = clientTexts(standIn).size();
    runSync(store->updateCodexModelSettings({{"fast_mode", JSONValue(true)}}), 30s);
    EXPECT_EQ(nextClientText(seen),
              "[user manually changed Codex model settings]\nRun options: gpt-5.5, xhigh, fast_mode=true" +
                  std::string(kAppliesNext));
    EXPECT_TRUE(store->codexPanel().fastMode());

    // A refused change puts the old values back and says why; the model hears nothing.
    seen = clientTexts(standIn).size();
    runSync(store->updateCodexModelSettings({{"reasoning", JSONValue("max")}}), 30s);
    EXPECT_EQ(store->codexPanel().reasoning(), CodexSessionPanelState::ReasoningEffort::xhigh);
    EXPECT_TRUE(
        hasToolError("Failed to update Codex model settings: `reasoning` must be low, medium, high, or xhigh."));
    testing_support::spinFor(200ms);
    EXPECT_EQ(clientTexts(standIn).size(), seen);
    EXPECT_EQ(store->connection().state(), ConnectionState::connected());

    // Codex's own model list fills the menu.
    runSync(store->refreshCodexModels(), 60s);
    const auto &options = store->codexPanel().modelOptions();
    EXPECT_FALSE(options.empty());
    EXPECT_TRUE(std::any_of(options.begin(), options.end(), [](const auto &o) { return o.id == "gpt-5.5"; }));

    // Disconnected, a change still reaches the tool service but no prompt goes out.
    runSync(store->disconnect(true), 20s);
    seen = clientTexts(standIn).size();
    runSync(store->setCodexPermission(Profile::autoReview), 30s);
    EXPECT_EQ(store->codexPanel().permission(), Profile::autoReview);
    EXPECT_EQ(store->codexService()->pendingPermission(), std::optional<std::string>("auto_review"));
    testing_support::spinFor(200ms);
    EXPECT_EQ(clientTexts(standIn).size(), seen);
}

class CodexPanelLimitsTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::shared_ptr<testing_support::MemoryTraceSink> sink = std::make_shared<testing_support::MemoryTraceSink>();
    std::shared_ptr<FakeCodexClient> codex = std::make_shared<FakeCodexClient>();
    std::optional<std::vector<JSONValue>> cachedModels;
    std::unique_ptr<AppStore> store;

    void SetUp() override
    {
        CodexSessionSummary summary;
        summary.sessionId = "s1";
        summary.title = "Fix the build";
        summary.path = dir.path();
        summary.state = "idle";
        codex->sessions["s1"] = summary;
        codex->folders = {{dir.path(), "work", {summary}, std::nullopt}};

        AppStoreDependencies dependencies;
        dependencies.codexClient = codex;
        dependencies.defaultSessionPath = dir.path();
        dependencies.keychain = KeychainStore("torvane-codex-panel-tests", 5s);
        dependencies.settings =
            std::make_shared<QSettings>(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat);
        dependencies.audioDevices = {[] { return std::vector<AudioDevice>{}; },
                                     [] { return std::vector<AudioDevice>{}; }};
        dependencies.trace = LiveTraceRecorder::make(sink, "app", "codex-panel-test");
        // Short limits, yet far above what the fake takes when it answers.
        dependencies.codexPickerTiming = {1000ms, 1000ms};
        dependencies.codexModelsCache = [this] { return cachedModels; };
        store = std::make_unique<AppStore>(std::move(dependencies));
        runSync(store->signInLoaded());
    }

    void TearDown() override
    {
        // The store's stream loops end on the event loop once their services are gone.
        store.reset();
        testing_support::spinFor(50ms);
    }
};

TEST_F(CodexPanelLimitsTest, ASearchPastItsLimitKeepsTheFoldersAndWarns)
{
    runSync(store->refreshRecentSessions());
    ASSERT_EQ(store->codexPanel().folders().size(), 1u);
    EXPECT_EQ(store->codexPanel().folders()[0].sessions[0].title, "Fix the build");

    codex->hold("searchFolders");
    codex->folders.clear();
    runSync(store->refreshRecentSessions(), 5s);
    EXPECT_EQ(store->codexPanel().folders().size(), 1u);
    const auto warnings = sink->withMessage("Recent sessions search failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].metadata.at("error"), "Connection timed out.");
    // The abandoned search ends on its own and changes nothing.
    codex->release("searchFolders");
    testing_support::spinFor(100ms);
    EXPECT_EQ(store->codexPanel().folders().size(), 1u);
}

TEST_F(CodexPanelLimitsTest, AnOpenPastItsLimitFailsAndItsLateAnswerOpensNothing)
{
    codex->hold("resumeSession");
    runSync(store->selectCodexSession({"s1", "Fix the build", dir.path(), false, std::nullopt}), 5s);
    bool failed = false;
    for (const ChatMessage &message : store->conversation().messages())
        failed = failed || message.text == "Failed to open session Fix the build: Connection timed out.";
    EXPECT_TRUE(failed);
    EXPECT_EQ(sink->count("Codex session picker selection failed"), 1u);

    codex->release("resumeSession");
    testing_support::spinFor(200ms);
    EXPECT_FALSE(store->codexService()->state().isActive());
}

TEST_F(CodexPanelLimitsTest, TheModelListFallsBackToTheCacheFileElseOnlyWarns)
{
    codex->models = {JSONValue::object({{"model", "gpt-5.5"}, {"displayName", "GPT-5.5"}})};
    runSync(store->refreshCodexModels());
    ASSERT_EQ(store->codexPanel().modelOptions().size(), 1u);

    codex->fail("listModels", std::make_exception_ptr(CodexToolError::appServerUnavailable("codex exited")));
    runSync(store->refreshCodexModels());  // no cache: the options stay
    EXPECT_EQ(store->codexPanel().modelOptions().size(), 1u);
    const auto warnings = sink->withMessage("Codex model list refresh failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].metadata.at("error"), "codex exited");

    cachedModels = std::vector<JSONValue>{JSONValue::object({{"slug", "o3"}}), JSONValue::object({{"id", "o4"}})};
    runSync(store->refreshCodexModels());
    ASSERT_EQ(store->codexPanel().modelOptions().size(), 2u);
    EXPECT_EQ(store->codexPanel().modelOptions()[0].id, "o3");
    cachedModels = std::vector<JSONValue>{};
    runSync(store->refreshCodexModels());  // an empty cache empties the menu
    EXPECT_TRUE(store->codexPanel().modelOptions().empty());
}
