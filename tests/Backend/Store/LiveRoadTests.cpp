// The live road of the store against the voice-service stand-in on 127.0.0.1: connect
// (sign-in, preflight, Codex context, open, introduction), the event loop by its effects,
// tool calls and the fatal rule, the end of the stream, the Codex context bound and the
// stale-failure rule. Push-to-talk mode keeps capture off at connect, so no test here
// depends on a sound device.
//
// This executable runs without a Secret Service, like AppStoreTests.
#include "Backend/Account/AuthStore.h"
#include "Backend/Store/AppStore.h"
#include "Backend/Store/AppStoreError.h"
#include "Backend/Store/LiveEventRouter.h"
#include "Backend/Store/LiveToolCalls.h"
#include "Backend/Store/SignInGate.h"
#include "Backend/Tools/FakeCodexClient.h"
#include "Backend/Voice/VoiceTypes.h"
#include "Codex/LazyCodexControlClient.h"
#include "Platform/MicrophonePermission.h"
#include "Async/Outcome.h"
#include "Async/TimeoutRace.h"
#include "support/AsyncTestSupport.h"
#include "support/MemoryTraceSink.h"
#include "support/live/GeminiLiveStandIn.h"

#include <QFile>
#include <algorithm>
#include <QSettings>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::MemoryTraceSink;
using testing_support::Running;
using testing_support::runSync;
using testing_support::spinUntil;

namespace {

// The initialiser runs during static initialisation, ahead of the tests, so the variable is in
// place before anything asks for the session bus. The socket path does not exist, so a connection
// to the bus fails and no keyring of the desktop is touched.
const bool kNoSecretService = [] {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/torvane-live-road-tests-bus");
    return true;
}();

// Grants the microphone without asking, so the preflight step of connect passes without a desktop
// prompt.
class GrantedMicrophone : public MicrophonePermission {
public:
    RecordPermission recordPermission() override { return RecordPermission::granted; }
    QCoro::Task<bool> requestRecordPermission() override { co_return true; }
};

// Holds what the store under test is built from. The fields codexPath, codexClient, activityTiming
// and voiceOperations are read when makeStore runs, so a test has to set them before that call; a
// later change does not reach an existing store.
class LiveRoadTest : public ::testing::Test {
protected:
    // Declared first because the initialisers of settings and codexPath use its path, and members
    // are initialised in the order of their declaration.
    testing_support::TempDir dir;
    std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
    std::shared_ptr<QSettings> settings =
        std::make_shared<QSettings>(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat);
    GeminiLiveStandIn standIn;
    std::string codexPath = dir.path() + "/no-codex";
    // Set: the store talks to this client instead of a codex program.
    std::shared_ptr<CodexControlClientProtocol> codexClient;
    ActivityTiming activityTiming;
    // Set: the store's voice calls run these instead of its own controller's.
    std::optional<VoiceControllerCalls::Operations> voiceOperations;

    void SetUp() override { ASSERT_TRUE(standIn.listen()); }
    void TearDown() override { testing_support::spinFor(50ms); }

    std::unique_ptr<AppStore> makeStore(LiveConnectTiming timing = {})
    {
        AppStoreDependencies dependencies;
        // Without a client from the test, the lazy client gets codexPath, which by default names a
        // program that was never created. Codex calls then fail instead of reaching an installed
        // codex.
        dependencies.codexClient = codexClient ? codexClient : std::make_shared<LazyCodexControlClient>(codexPath);
        dependencies.activityTiming = activityTiming;
        dependencies.defaultSessionPath = dir.path();
        dependencies.microphonePermission = std::make_shared<GrantedMicrophone>();
        dependencies.keychain = KeychainStore("torvane-live-road-tests", 5s);
        dependencies.settings = settings;
        dependencies.trace = LiveTraceRecorder::make(sink, "app", "live-road-test");
        dependencies.liveProxyBaseURL = standIn.baseURL();
        // The short reconnect window and pacing let a test of a lost stream see the final failure
        // within about a second of trying.
        dependencies.liveSessionOptions.reconnectWindow = 600ms;
        dependencies.liveSessionOptions.attemptPacing = 100ms;
        dependencies.connectTiming = timing;
        dependencies.voiceOperations = voiceOperations;
        auto store = std::make_unique<AppStore>(std::move(dependencies));
        // Loading the sign-in has to finish before the store is handed out, so that a test's
        // storeSession or connect does not run into it.
        runSync(store->signInLoaded());
        // A test that needs another voice mode repeats this pair of calls after makeStore, as the
        // voice start test does.
        store->settings().setVoiceMode(VoiceModeOption::pushToTalk);
        store->applySettingsToConfiguration();
        return store;
    }

    std::unique_ptr<AppStore> makeConnectedStore(LiveConnectTiming timing = {})
    {
        auto store = makeStore(timing);
        runSync(store->auth().storeSession(AuthClient::Payload{standIn.options().token, "a@b.c", "user"}));
        runSync(store->connect(), 30s);
        // EXPECT is needed here, because the ASSERT macros return without a value and so cannot be
        // used in a function that returns the store.
        EXPECT_EQ(store->connection().state(), ConnectionState::connected());
        return store;
    }

    std::vector<std::string> frameKinds() const
    {
        std::vector<std::string> kinds;
        for (const GeminiLiveStandIn::Frame &frame : standIn.frames())
            kinds.push_back(frame.kind);
        return kinds;
    }

    // Matches kind and whole text, not a part of it. The cast is there to call conversation() on a
    // const store; the loop only reads.
    bool hasEntry(const AppStore &store, ChatMessage::Kind kind, std::string_view text)
    {
        for (const ChatMessage &message : const_cast<AppStore &>(store).conversation().messages())
            if (message.kind == kind && message.text == text)
                return true;
        return false;
    }
};

// Makes an executable that stands in for an app-server that never answers.
std::string writeHangingCodex(const std::string &folder)
{
    const std::string path = folder + "/hanging-codex";
    QFile file(QString::fromStdString(path));
    file.open(QIODevice::WriteOnly);
    // With exec the shell is replaced by sleep, so ending the process ends the sleep too and
    // leaves no child behind.
    file.write("#!/bin/sh\nexec sleep 600\n");
    // The file has to be closed before it is run: Linux refuses to execute a file that is still
    // open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QCoro::Task<MicrophoneAccess> granted()
{
    co_return MicrophoneAccess::granted;
}

// The parameters are taken by value, so they are copied into the coroutine's frame and stay valid
// after the calling lambda has returned. A reference could dangle once the coroutine suspends.
QCoro::Task<> noted(std::shared_ptr<std::vector<std::string>> log, std::string step)
{
    log->push_back(std::move(step));
    co_return;
}

QCoro::Task<> loadingModels(std::chrono::milliseconds duration, std::optional<std::string> failure,
                            std::shared_ptr<std::vector<std::string>> log)
{
    // The step is logged before the wait, so the log shows when loading began. A failure is thrown
    // only after the full duration, as a load that breaks off late would do.
    log->push_back("load");
    co_await sleepFor(duration);
    if (failure)
        throw AudioError::model(*failure);
}

// A voice controller that starts at once and takes `load` to load its models.
VoiceControllerCalls::Operations voiceWithModelLoad(std::chrono::milliseconds load, std::optional<std::string> failure,
                                                    std::shared_ptr<std::vector<std::string>> log)
{
    VoiceControllerCalls::Operations operations;
    operations.requestMicrophoneAccess = [] { return granted(); };
    operations.setAudioDevices = [](QString, QString) {};
    // The three ways of starting share one lambda and log the same word, so a test can count
    // starts without depending on which of them the store chose.
    auto start = [log](RecordingMode) { return noted(log, "start"); };
    operations.start = start;
    operations.startWithoutPermissionPrompt = start;
    operations.switchModeWithoutPermissionPrompt = start;
    operations.beginPushToTalk = [log] { return noted(log, "begin"); };
    operations.endPushToTalk = [log] { return noted(log, "end"); };
    operations.stop = [log] { return noted(log, "stop"); };
    operations.stopImmediately = [log](std::string reason) { log->push_back("cut: " + reason); };
    operations.loadModels = [load, failure, log] { return loadingModels(load, failure, log); };
    return operations;
}

// Keeps the lifecycle lock busy until the test triggers release. The guard lives in the
// coroutine's frame, so the lock is freed when the wait ends and the coroutine finishes. The
// OneShot is passed by value, yet triggering the caller's copy wakes this one.
QCoro::Task<> holdLock(AppStore *store, OneShot<> release)
{
    AsyncFifoLock::Guard guard = co_await store->lifecycleLock().lock();
    co_await release.wait();
}

}  // namespace

TEST_F(LiveRoadTest, ConnectOpensTheSessionStartsTheLoopAndAsksForTheIntroduction)
{
    auto store = makeConnectedStore();
    ASSERT_TRUE(spinUntil([&] { return standIn.frames().size() >= 2; }));
    const std::vector<std::string> kinds = frameKinds();
    EXPECT_EQ(kinds[0], "setup");
    EXPECT_EQ(kinds[1], "client_content");  // the introduction request
    EXPECT_EQ(store->liveGeneration().value(), 1);
    EXPECT_NE(store->session(), nullptr);
    EXPECT_FALSE(store->activityState().voiceMuted());

    // The trace is filtered down to these messages and then compared as a whole. Other messages
    // may appear in between, but a wrong order or a repeated step makes the lists differ.
    const std::vector<std::string> expected = {
        "Connection attempt started",         "Microphone access preflight requested",
        "Microphone access preflight result", "Connect requested",
        "Gemini Live session connected",      "Push-to-talk mode: skipping auto-start of mic."};
    std::vector<std::string> seen;
    for (const std::string &message : sink->messages())
        if (std::find(expected.begin(), expected.end(), message) != expected.end())
            seen.push_back(message);
    EXPECT_EQ(seen, expected);

    // A second connect while connected is ignored.
    runSync(store->connect());
    // The generation still stands at 1, so an ignored request does not advance it. Advancing it
    // would turn the events of the running session into stale ones.
    EXPECT_EQ(store->liveGeneration().value(), 1);
    EXPECT_EQ(sink->count("Connect request ignored: state not ready"), 1u);
    EXPECT_EQ(standIn.connectionCount(), 1);
}

TEST_F(LiveRoadTest, ConnectWhileSignedOutAsksForTheLoginAndAddsNothing)
{
    auto store = makeStore();
    int loginRequests = 0;
    store->signIn().requestLoginWindow = [&] { ++loginRequests; };
    // awaitOutcome turns an exception thrown by connect() into a value, so the test can look at
    // its type after runSync returns.
    Outcome<> outcome = runSync(awaitOutcome(store->connect()));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.failedWith<AppStoreError>());
    EXPECT_EQ(store->connection().state(), ConnectionState::needsLogin());
    EXPECT_EQ(loginRequests, 1);
    EXPECT_TRUE(store->conversation().messages().empty());
    // The attempt advanced the generation even though it stopped at the sign-in check, and the
    // count of 0 below shows that it never reached the service.
    EXPECT_EQ(store->liveGeneration().value(), 1);
    EXPECT_EQ(standIn.connectionCount(), 0);
}

TEST_F(LiveRoadTest, ARefusedOpenFailsTheConnectWithTheErrorShown)
{
    auto store = makeStore();
    runSync(store->auth().storeSession(AuthClient::Payload{"wrong-token", "a@b.c", "user"}));
    Outcome<> outcome = runSync(awaitOutcome(store->connect()), 30s);
    ASSERT_FALSE(outcome);
    const ConnectionState state = store->connection().state();
    ASSERT_TRUE(state.is(ConnectionState::Case::failed));
    // The state's own detail is passed back in, so the comparison pins the case and the title and
    // leaves the wording of the detail open.
    EXPECT_EQ(state, ConnectionState::failed("Connection failed", state.detail()));
    ASSERT_FALSE(store->conversation().messages().empty());
    EXPECT_TRUE(store->conversation().messages().back().text.starts_with("Connection error: "));
    EXPECT_EQ(store->session(), nullptr);
    // A failed connect leaves the voice muted, in contrast to the successful one, where the mute
    // is off.
    EXPECT_TRUE(store->activityState().voiceMuted());
}

TEST_F(LiveRoadTest, TheLaunchConnectRunsOncePerRunAndOnlyWhenSignedIn)
{
    auto store = makeStore();
    store->scheduleLaunchAutoConnect();  // signed out: nothing, and nothing remembered
    EXPECT_FALSE(store->hasScheduledLaunchAutoConnect());

    runSync(store->auth().storeSession(AuthClient::Payload{standIn.options().token, "a@b.c", "user"}));
    // Called twice in a row, as when the window is shown twice. The single connection counted at
    // the end shows that the second call did nothing.
    store->scheduleLaunchAutoConnect();
    store->scheduleLaunchAutoConnect();
    EXPECT_TRUE(store->hasScheduledLaunchAutoConnect());
    EXPECT_EQ(store->connection().state(), ConnectionState::disconnected());  // it waits a moment first
    ASSERT_TRUE(spinUntil([&] { return store->connection().isConnected(); }, 30s));

    // The toolbar's disconnect names the attempt it ends before the teardown begins.
    const std::string attempt = store->currentConnectionAttemptId();
    runSync(store->requestDisconnect());
    EXPECT_EQ(store->connection().state(), ConnectionState::ended());
    const auto requested = sink->withMessage("Disconnect requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].metadata.at("attempt"), attempt);
    const std::vector<std::string> messages = sink->messages();
    // Gives the position of a message's first occurrence in the trace, so that the order of two
    // steps can be compared.
    const auto at = [&](std::string_view m) {
        return std::find(messages.begin(), messages.end(), m) - messages.begin();
    };
    EXPECT_LT(at("Disconnect requested"), at("Session teardown completed"));

    // A window shown again later connects no second time.
    store->scheduleLaunchAutoConnect();
    // A launch connect starts after a delay, so the event loop has to run for a while before an
    // unchanged state says anything.
    testing_support::spinFor(600ms);
    EXPECT_EQ(store->connection().state(), ConnectionState::ended());
    EXPECT_EQ(standIn.connectionCount(), 1);
}

TEST_F(LiveRoadTest, AFailedLaunchConnectIsOnlyLogged)
{
    auto store = makeStore();
    runSync(store->auth().storeSession(AuthClient::Payload{"wrong-token", "a@b.c", "user"}));
    store->scheduleLaunchAutoConnect();
    // Nobody awaits a launch connect, so its error has no caller to go to and ends in a debug
    // entry. The test waits for that entry and not for the state, since the entry is written after
    // the state has changed.
    ASSERT_TRUE(spinUntil(
        [&] { return sink->count("Launch auto-connect failed after surfacing connection state") == 1; }, 30s));
    EXPECT_TRUE(store->connection().state().is(ConnectionState::Case::failed));
    const auto logged = sink->withMessage("Launch auto-connect failed after surfacing connection state");
    EXPECT_EQ(logged[0].level, LiveTraceLevel::debug);
    EXPECT_FALSE(logged[0].metadata.at("error").empty());
}

TEST_F(LiveRoadTest, ModelEventsReachTheConversationAndActivityUntilTheGenerationMovesOn)
{
    auto store = makeConnectedStore();
    ASSERT_TRUE(spinUntil([&] { return standIn.frames().size() >= 2; }));
    // These three events become two entries: the input transcription opens the user's, while the
    // output transcription and the model text are joined into one Gemini reply.
    standIn.sendInputTranscription("hello there");
    standIn.sendOutputTranscription("Hi, ");
    standIn.sendModelText("how can I help?");
    ASSERT_TRUE(spinUntil([&] { return store->conversation().messages().size() >= 2; }));
    EXPECT_EQ(store->activityState().activity(), Activity::responding());
    // The end of the turn finishes both entries and ends the responding activity, so none of the
    // messages may still be streaming afterwards.
    standIn.sendTurnComplete();
    ASSERT_TRUE(spinUntil([&] { return store->activityState().activity() != Activity::responding(); }));

    const auto &messages = store->conversation().messages();
    EXPECT_EQ(messages[0].kind, ChatMessage::Kind::user);
    EXPECT_EQ(messages[0].text, "hello there");
    EXPECT_EQ(messages[1].kind, ChatMessage::Kind::gemini);
    EXPECT_EQ(messages[1].text, "Hi, how can I help?");
    for (const ChatMessage &message : messages)
        EXPECT_FALSE(message.isStreaming);

    // The model interrupted: a notice, and the reply's activity ends.
    standIn.sendModelText("more");
    standIn.sendInterrupted();
    ASSERT_TRUE(spinUntil([&] { return hasEntry(*store, ChatMessage::Kind::notice, "User interrupted Gemini"); }));

    // An event of an older generation or another session object changes nothing.
    const size_t before = store->conversation().messages().size();
    // Each call gets exactly one thing wrong: first an older number with the right session, then
    // the right number with no session. Either mismatch alone must be enough to drop the event.
    const int64_t generation = store->liveGeneration().value();
    store->eventRouter().handleLiveEvent(LiveEvent::error("stale"), generation - 1, store->session().get());
    store->eventRouter().handleLiveEvent(LiveEvent::error("stale"), generation, nullptr);
    EXPECT_EQ(store->conversation().messages().size(), before);
    EXPECT_EQ(store->connection().state(), ConnectionState::connected());

    // A live error event of the current session fails it.
    store->eventRouter().handleLiveEvent(LiveEvent::error("quota exceeded"), generation, store->session().get());
    // Failing the session also takes the teardown, which may finish after handleLiveEvent has
    // returned, so the test waits for the state to change.
    ASSERT_TRUE(spinUntil([&] { return !store->connection().isConnected(); }));
    EXPECT_EQ(store->connection().state(), ConnectionState::failed("Gemini error", "quota exceeded"));
    EXPECT_TRUE(hasEntry(*store, ChatMessage::Kind::toolError, "quota exceeded"));
}

TEST_F(LiveRoadTest, AnUnknownToolIsAnsweredAndItsEntryCompleted)
{
    auto store = makeConnectedStore();
    ASSERT_TRUE(spinUntil([&] { return standIn.frames().size() >= 2; }));
    standIn.sendToolCall({JSONValue::object({{"id", "t1"}, {"name", "codex_nope"}, {"args", JSONValue::object({})}})});
    // Waits for the answer itself and not for a number of frames, as other frames could arrive in
    // between.
    ASSERT_TRUE(spinUntil([&] {
        for (const auto &frame : standIn.frames())
            if (frame.kind == "tool_response")
                return true;
        return false;
    }));
    const std::string wire = standIn.frames().back().raw.toStdString();
    // The response has to carry the id of the call, by which the service matches an answer to its
    // request.
    EXPECT_NE(wire.find("t1"), std::string::npos);
    EXPECT_NE(wire.find("is not available in this Gemini session."), std::string::npos);
    // The answer may be on the wire before the call's task has ended. Once the task set is empty,
    // the entry has reached its final text and can be read.
    ASSERT_TRUE(spinUntil([&] { return store->tasks().liveToolTasks.empty(); }));
    const ChatMessage &entry = store->conversation().messages().front();
    EXPECT_EQ(entry.kind, ChatMessage::Kind::toolCall);
    EXPECT_TRUE(entry.completed);
    // The result starts with "Codex error:" but names neither the app-server nor a thread that
    // failed to start, so the fatal rule lets it pass and the session stays connected.
    EXPECT_EQ(entry.text,
              "Tool completed: codex_nope\n\nArgs:\n{}\n\nTool result:\nCodex error: tool `codex_nope` is "
              "not available in this Gemini session.");
    EXPECT_EQ(store->connection().state(), ConnectionState::connected());
}

TEST_F(LiveRoadTest, AToolResultSayingCodexIsGoneFailsTheSessionAndIsNotSent)
{
    // The codex program is missing: every Codex tool reports the app-server failure.
    auto store = makeConnectedStore();
    ASSERT_TRUE(spinUntil([&] { return standIn.frames().size() >= 2; }));
    standIn.sendToolCall(
        {JSONValue::object({{"id", "t2"}, {"name", "codex_list_session"}, {"args", JSONValue::object({})}})});
    // The call is accepted as a known tool, but running it needs the codex program. The limit is
    // generous because the failure has to travel through the tool task and the teardown.
    ASSERT_TRUE(spinUntil([&] { return !store->connection().isConnected(); }, 20s));
    const ConnectionState state = store->connection().state();
    EXPECT_TRUE(state == ConnectionState::failed("Codex tool failed", state.detail())) << state.caseName();
    bool shown = false;
    for (const ChatMessage &message : store->conversation().messages())
        shown = shown || message.text.starts_with("Codex tool failed: ");
    EXPECT_TRUE(shown);
    for (const auto &frame : standIn.frames())
        EXPECT_NE(frame.kind, "tool_response");
}

TEST_F(LiveRoadTest, AStreamThatEndsFailsTheSessionAsLost)
{
    auto store = makeConnectedStore();
    ASSERT_TRUE(spinUntil([&] { return standIn.frames().size() >= 2; }));
    // New connections have to be refused before the running one is cut. In the other order, a
    // reconnect inside the 600 ms window could succeed and the session would survive.
    standIn.refuseConnectionsFor(60s);
    standIn.abortConnection();
    ASSERT_TRUE(spinUntil([&] { return !store->connection().isConnected(); }, 20s));
    const ConnectionState state = store->connection().state();
    EXPECT_EQ(state, ConnectionState::failed("Connection lost", state.detail()));
    ASSERT_FALSE(store->conversation().messages().empty());
    const std::string last = store->conversation().messages().back().text;
    // The text depends on how the stream ended: with an error, whose text follows the prefix, or
    // simply without a further event. Both count as a lost connection.
    EXPECT_TRUE(last.starts_with("Gemini session error: ") || last == "Gemini live session ended unexpectedly") << last;
    EXPECT_TRUE(store->activityState().voiceMuted());
}

TEST_F(LiveRoadTest, AHungCodexDelaysConnectOnlyByItsBoundAndLeavesDisconnectAndLogoutWorking)
{
    // The path is set before the store is built, because makeStore passes it to the Codex client.
    codexPath = writeHangingCodex(dir.path());
    LiveConnectTiming timing;
    // Connect may wait 400 ms for the Codex context and then goes on without it. The program
    // itself sleeps for 600 s, so a connect that waited for its answer would run into the 30 s
    // limit.
    timing.codexContext = 400ms;
    auto store = makeConnectedStore(timing);
    EXPECT_TRUE(hasEntry(*store, ChatMessage::Kind::notice, LiveConnector::kCodexContextMissingNotice));
    ASSERT_TRUE(spinUntil([&] { return standIn.frames().size() >= 2; }));
    // Without a context the recent-sessions introduction goes out.
    EXPECT_EQ(frameKinds()[1], "client_content");

    // The 10 s limits on disconnect and logout are far below the program's 600 s, so neither may
    // wait for the hung request. The connect in between shows that the store can be used again
    // after a disconnect.
    runSync(store->disconnect(true), 10s);
    EXPECT_EQ(store->connection().state(), ConnectionState::ended());
    runSync(store->connect(), 30s);
    EXPECT_EQ(store->connection().state(), ConnectionState::connected());
    runSync(store->logout(), 10s);
    // Logging out of a running session closes it and removes the sign-in as well, so the state is
    // needsLogin and not ended.
    EXPECT_EQ(store->connection().state(), ConnectionState::needsLogin());
    EXPECT_FALSE(store->auth().isLoggedIn());
    EXPECT_EQ(store->session(), nullptr);
}

TEST_F(LiveRoadTest, AFailureQueuedBehindADisconnectIsDroppedOnceItHoldsTheLock)
{
    auto store = makeConnectedStore();
    const int64_t generation = store->liveGeneration().value();
    // The lock is busy (as during a connect): the disconnect queues first, then a failure
    // that was current when it was raised.
    OneShot<> release;
    // The order of these three lines is the test: the lock serves its waiters first in, first out,
    // so the holder comes first, then the disconnect, then the failure. Swapping the last two
    // would let the failure run while it is still current.
    Running<Outcome<>> holder(awaitOutcome(holdLock(store.get(), release)));
    Running<Outcome<>> disconnecting(awaitOutcome(store->disconnect(true)));
    Running<Outcome<>> failing(awaitOutcome(store->failLiveSession("Audio send failed", "late")));
    // Once the holder lets go, the disconnect runs and raises the generation from 1 to 2. The
    // failure then gets the lock, finds that the generation it was raised for has passed, and does
    // nothing.
    release.trySet();
    EXPECT_TRUE(holder.get().ok());
    EXPECT_TRUE(disconnecting.get().ok());
    EXPECT_TRUE(failing.get().ok());
    EXPECT_EQ(store->connection().state(), ConnectionState::ended());
    EXPECT_EQ(store->liveGeneration().value(), generation + 1);
    EXPECT_EQ(sink->count("Stale live session failure dropped"), 1u);
    // Failures mute the voice and this disconnect does not, so an unmuted voice is a further sign
    // that the late failure had no effect.
    EXPECT_FALSE(store->activityState().voiceMuted());
}

TEST_F(LiveRoadTest, PushToTalkIsIgnoredOutsideItsModeAndWhileDisconnected)
{
    auto store = makeStore();
    // The store is in push-to-talk mode but has not connected, so a press must neither engage nor
    // leave a trace entry. The release that follows is dropped in the same way.
    store->pushToTalkPressed();
    EXPECT_FALSE(store->pushToTalk().engaged);
    EXPECT_EQ(sink->count("Push-to-talk pressed"), 0u);
    store->pushToTalkReleased();
    EXPECT_EQ(sink->count("Push-to-talk released"), 0u);
    // Mute does nothing while not connected.
    store->toggleVoiceMute();
    EXPECT_FALSE(store->activityState().voiceMuted());
}

TEST_F(LiveRoadTest, CodexProgressWaitsForAQuietConversationAndGoesOutEightLinesAtATime)
{
    auto fake = std::make_shared<FakeCodexClient>();
    CodexSessionSummary summary;
    summary.sessionId = "s1";
    summary.path = dir.path();
    summary.state = "idle";
    fake->sessions["s1"] = summary;
    // The client and the short auto-idle time have to be in place before the store is built. With
    // 50 ms, the thinking phase after the introduction ends quickly and the wait for idle stays
    // short.
    codexClient = fake;
    activityTiming.thinkingAutoIdle = 50ms;
    auto store = makeConnectedStore();
    // Opening the session by its tool makes it the active one in the service's state, as the next
    // check confirms, before progress for it is emitted.
    runSync(store->codexService()->runTool("codex_open_session", R"({"session_id":"s1"})"));
    ASSERT_EQ(store->codexService()->state().activeSessionId(), std::optional<std::string>("s1"));
    // The introduction is a client_content frame too, so only the "[Codex]" heading tells a turn
    // with progress from it.
    auto codexTurns = [&] {
        std::vector<std::string> texts;
        for (const auto &frame : standIn.frames())
            if (frame.kind == "client_content" && frame.raw.contains("[Codex]"))
                texts.push_back(frame.raw.toStdString());
        return texts;
    };

    // The user speaks while progress arrives: every line is shown, nothing is passed on.
    ASSERT_TRUE(spinUntil([&] { return store->activityState().activity() == Activity::idle(); }));
    store->applyActivityEvent(ActivityEvent::userSpeaking(0.2f));
    for (int i = 1; i <= 12; ++i)
        fake->emitEvent(CodexSessionEvent{"s1", "Ran step " + std::to_string(i), false, "commandExecution"});
    ASSERT_TRUE(
        spinUntil([&] { return hasEntry(*store, ChatMessage::Kind::tool, "Codex session update:\nRan step 12"); }));
    // Three seconds are longer than the 2 s of quiet after which lines go out, so an empty list
    // shows that speaking holds them back and not that the time has not come yet.
    testing_support::spinFor(3s);
    EXPECT_TRUE(codexTurns().empty());

    // Quiet again: after 2 s of idle the oldest eight lines go out as one turn and leave the buffer.
    store->resetActivityToIdle();
    const auto quiet = std::chrono::steady_clock::now();
    ASSERT_TRUE(spinUntil([&] { return !codexTurns().empty(); }, 10s));
    // The bound is a little below the 2 s, as timers may fire slightly early and the clock is read
    // only after the reset.
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, 1900ms);
    const std::string turn = codexTurns().front();
    // The raw frame is JSON, where a line break is written as a backslash and an n, hence the
    // doubled backslash in the search text.
    EXPECT_NE(turn.find("Ran step 1\\nRan step 2"), std::string::npos) << turn;
    EXPECT_NE(turn.find("Ran step 8"), std::string::npos);
    EXPECT_EQ(turn.find("Ran step 9"), std::string::npos);
    // Twelve lines were emitted and eight have gone out, so four remain for the next quiet moment.
    EXPECT_EQ(store->codexService()->buffer()->peek("s1", 100).eventCount, 4);
    EXPECT_EQ(store->activityState().activity(), Activity::thinking());
}

// Loading the voice models takes seconds on a busy machine, once a run: the start at connect waits
// for it outside its limit, and a model that cannot load fails the connect with its own text.
TEST_F(LiveRoadTest, TheVoiceStartAtConnectWaitsForTheModelsOutsideItsLimit)
{
    struct Case {
        const char *name;
        std::optional<std::string> failure;
    };
    for (const Case &c : {Case{"slow load", std::nullopt}, Case{"failed load", "Voice model could not be read."}}) {
        SCOPED_TRACE(c.name);
        // Each case gets a log of its own, and the operations are set before makeStore, which
        // hands them to the store.
        auto log = std::make_shared<std::vector<std::string>>();
        // The load takes 900 ms and the limit set below is 200 ms, so a start that counted the
        // loading against its limit would time out in the first case.
        voiceOperations = voiceWithModelLoad(900ms, c.failure, log);
        LiveConnectTiming timing;
        timing.voiceStep = 200ms;
        auto store = makeStore(timing);
        // Replaces the push-to-talk mode set by makeStore, since only a mode that listens at once
        // starts the voice during connect.
        store->settings().setVoiceMode(VoiceModeOption::alwaysOn);
        store->applySettingsToConfiguration();
        runSync(store->auth().storeSession(AuthClient::Payload{standIn.options().token, "a@b.c", "user"}));
        const Outcome<> connected = runSync(awaitOutcome(store->connect()), 30s);
        if (!c.failure) {
            EXPECT_TRUE(connected.ok());
            EXPECT_EQ(store->connection().state(), ConnectionState::connected()) << store->connection().state().detail();
            // Only the first two steps are compared, as others may follow. The minimum keeps the
            // end iterator inside a log with fewer entries, so a short log fails the comparison
            // instead of being read past its end.
            EXPECT_EQ(std::vector<std::string>(log->begin(), log->begin() + std::min<size_t>(log->size(), 2)),
                      (std::vector<std::string>{"load", "start"}));
            EXPECT_EQ(sink->count("Voice input started"), 1u);
        } else {
            EXPECT_TRUE(connected.failedWith<AudioError>());
            // The expected text comes from the same error type that the fake load throws, so the
            // check follows its wording and shows that the state and the entry both carry the
            // model's own error.
            const std::string text = AudioError::model(*c.failure).description();
            EXPECT_EQ(store->connection().state(), ConnectionState::failed("Connection failed", text));
            EXPECT_TRUE(hasEntry(*store, ChatMessage::Kind::toolError, "Connection error: " + text));
            // The voice must not be started once its models have failed to load, so no "start" may
            // appear in the log.
            EXPECT_EQ(std::count(log->begin(), log->end(), "start"), 0);
        }
        runSync(store->disconnect(true), 15s);
        // Both cases write to the one sink of the fixture, so it is emptied to keep the entries of
        // the first out of the second.
        sink->clear();
    }
}
