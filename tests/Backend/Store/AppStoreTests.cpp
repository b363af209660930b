// The store facade over its real collaborators: start-up, the lifecycle lock's order,
// the send wrappers' session lookup, playback events, teardown and logout.
//
// This executable runs without a Secret Service (its session bus address points
// nowhere), so every keyring call fails as on a desktop whose keyring is missing.
#include "Backend/Account/AuthStore.h"
#include "Backend/Store/AppStore.h"
#include "Backend/Store/AppStoreError.h"
#include "Backend/Store/LiveSender.h"
#include "Backend/Store/SignInGate.h"
#include "Backend/Store/VoiceControllerCalls.h"
#include "Backend/Voice/MediaController.h"
#include "Backend/Voice/VoiceController.h"
#include "Codex/LazyCodexControlClient.h"
#include "Platform/MicrophonePermission.h"
#include "Async/Outcome.h"
#include "support/AsyncTestSupport.h"
#include "support/MemoryTraceSink.h"

#include <QSettings>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::MemoryTraceSink;
using testing_support::Running;
using testing_support::runSync;

namespace {

// The initialiser runs before main, so the bus address is replaced before a test can build a store
// and reach for the keyring. Setting it inside a test would be too late for a session bus
// connection that is already open.
const bool kNoSecretService = [] {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/torvane-store-tests-bus");
    return true;
}();

// Answers both permission calls with a yes and never suspends, so a test can't stall on a desktop
// prompt or depend on the machine's real microphone permission.
class GrantedMicrophone : public MicrophonePermission {
public:
    RecordPermission recordPermission() override { return RecordPermission::granted; }
    QCoro::Task<bool> requestRecordPermission() override { co_return true; }
};

// A fresh folder, settings file and trace sink for each test. Stores built within one test share
// them, which is how a test can play a second start of the application on the settings the first
// one left.
class AppStoreTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    // Held by the fixture as well as by the recorder, so the trace can still be read after a test
    // has destroyed its store.
    std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
    // An INI file in the temporary folder keeps the tests away from the user's own settings. It
    // must stay declared after dir, because its path is built from dir while the members are
    // initialised.
    std::shared_ptr<QSettings> settings =
        std::make_shared<QSettings>(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat);

    // Hands out a store whose stored sign-in has already been read. The caller owns it, so a test
    // decides when the store goes.
    std::unique_ptr<AppStore> makeStore()
    {
        AppStoreDependencies dependencies;
        // Never started: nothing here makes a Codex call.
        dependencies.codexClient = std::make_shared<LazyCodexControlClient>(dir.path() + "/no-codex");
        dependencies.defaultSessionPath = dir.path();
        dependencies.microphonePermission = std::make_shared<GrantedMicrophone>();
        dependencies.keychain = KeychainStore("torvane-store-tests", 5s);
        dependencies.settings = settings;
        dependencies.trace = LiveTraceRecorder::make(sink, "app", "store-test");
        auto store = std::make_unique<AppStore>(std::move(dependencies));
        // Without this wait a test could check or change the sign-in while the start-up load is
        // still under way.
        runSync(store->signInLoaded());
        return store;
    }

    // The stores are locals of the test bodies and are gone by now. Turning the event loop a
    // little longer lets coroutines they left behind finish before the fixture's folder and sink
    // are destroyed.
    void TearDown() override { testing_support::spinFor(50ms); }

    // One connection state per completed teardown, in the order they were traced, so the result
    // shows both how many ran and in which order. A trace entry without the key makes at() throw,
    // which fails the test instead of skipping the entry.
    std::vector<std::string> teardownStates() const
    {
        std::vector<std::string> out;
        for (const LiveTraceEntry &entry : sink->withMessage("Session teardown completed"))
            out.push_back(entry.metadata.at("connection_state"));
        return out;
    }
};

// A connect as far as the lock and the sign-in test go.
QCoro::Task<std::string> queuedConnect(AppStore *store)
{
    // The guard lives until the coroutine ends. The sign-in test below has to come after the lock:
    // done before it, the check would see the token that a logout ahead in the queue is about to
    // remove.
    AsyncFifoLock::Guard guard = co_await store->lifecycleLock().lock();
    // When signed out this throws an AppStoreError, which awaitOutcome turns into the failed
    // outcome the test inspects.
    std::string token = store->signIn().requireSignedIn(store->currentConnectionAttemptId());
    co_return token;
}

}  // namespace

TEST_F(AppStoreTest, StartUpTakesTheLoadedSettingsIntoTheConfiguration)
{
    auto store = makeStore();
    EXPECT_EQ(store->connection().state(), ConnectionState::disconnected());
    EXPECT_EQ(store->activityState().activity(), Activity::idle());
    EXPECT_FALSE(store->activityState().voiceMuted());
    EXPECT_TRUE(store->conversation().messages().empty());
    EXPECT_FALSE(store->auth().isLoggedIn());
    EXPECT_EQ(store->session(), nullptr);
    EXPECT_EQ(store->liveGeneration().value(), 0);
    EXPECT_EQ(store->currentConnectionAttemptId().size(), 36u);
    // The wakeWord of the initial configuration never survives start-up.
    EXPECT_EQ(store->appConfiguration(),
              (AppConfiguration{"Simplified Chinese", "Puck", 1.0, RecordingMode::alwaysOn}));
    EXPECT_EQ(store->media().playbackRate(), 1.0);
    EXPECT_EQ(store->liveModelName(), "gemini-3.1-flash-live-preview");

    store->settings().setLanguage(LanguageOption::ja);
    store->settings().setVoiceMode(VoiceModeOption::pushToTalk);
    store->applySettingsToConfiguration();
    const LiveSessionConfiguration config = store->buildSessionConfiguration("ctx");
    // Only the tail is compared: the language sentence, a blank line, then the caller's context as
    // the very last text. The wording before it can change without breaking this test.
    EXPECT_TRUE(config.instructions->ends_with("Japanese. YOU MUST RESPOND UNMISTAKABLY IN Japanese.\n\nctx"));
    // The start-up value was alwaysOn, so pushToTalk here proves the settings were copied and not
    // merely left at their defaults.
    EXPECT_EQ(store->appConfiguration().recordingMode, RecordingMode::pushToTalk);
}

TEST_F(AppStoreTest, TeardownsRunOneAtATimeInArrivalOrder)
{
    auto store = makeStore();
    store->connection().setState(ConnectionState::connected());
    // A message still marked as streaming and a visible transcript stand for a turn cut off in the
    // middle. The teardown has to close the one and clear the other, while the partial message
    // itself stays.
    store->conversation().setMessages({ChatMessage{"a", ChatMessage::Kind::gemini, false, "partial", true}});
    store->conversation().setVisibleUserTranscript("hello");

    // All three calls are started before the first get(), so they compete for the lifecycle lock.
    // Waiting for each before starting the next would pass even without a lock.
    Running<Outcome<>> first(awaitOutcome(store->failLiveSession("Audio failed", "device gone")));
    Running<Outcome<>> second(awaitOutcome(store->disconnect(true)));
    Running<Outcome<>> third(awaitOutcome(store->disconnect(false)));
    EXPECT_TRUE(first.get().ok());
    EXPECT_TRUE(second.get().ok());
    EXPECT_TRUE(third.get().ok());

    // The state tells the callers apart: failLiveSession leaves "failed", disconnect(true) "ended"
    // and disconnect(false) "disconnected". Arrival order therefore gives exactly this list.
    EXPECT_EQ(teardownStates(), (std::vector<std::string>{"failed", "ended", "disconnected"}));
    // The generation starts at 0 and rises by one per teardown, so three teardowns give 3, even
    // though the later two found nothing connected.
    EXPECT_EQ(store->liveGeneration().value(), 3);
    EXPECT_EQ(store->connection().state(), ConnectionState::disconnected());
    // The failure muted the microphone; the later disconnects reset the activity to idle.
    EXPECT_TRUE(store->activityState().voiceMuted());
    EXPECT_EQ(store->activityState().phase(), ActivityPhase::idle);
    EXPECT_FALSE(store->conversation().messages()[0].isStreaming);
    EXPECT_EQ(store->conversation().visibleUserTranscript(), std::nullopt);
    const auto failure = sink->withMessage("Unrecoverable live session failure");
    ASSERT_EQ(failure.size(), 1u);
    EXPECT_EQ(failure[0].metadata.at("short"), "Audio failed");
}

// Returns the guard itself, so the lock stays taken after this coroutine has ended and until the
// caller unlocks or drops the guard.
QCoro::Task<AsyncFifoLock::Guard> hold(AsyncFifoLock &lock)
{
    co_return co_await lock.lock();
}

// At quit the store goes while a failure may still wait behind the last teardown.
TEST_F(AppStoreTest, AFailureOrDisconnectStillWaitingForTheLockWhenTheStoreGoesDoesNothing)
{
    auto store = makeStore();
    // With the lock taken first, both calls below get no further than waiting for it.
    AsyncFifoLock::Guard held = runSync(hold(store->lifecycleLock()));
    Running<Outcome<>> failing(awaitOutcome(store->failLiveSession("Audio failed", "device gone")));
    Running<Outcome<>> disconnecting(awaitOutcome(store->disconnect(true)));
    // The order matters: unlock() resumes the two waiters only after the store has gone, so they
    // must notice that before touching any of its state. Unlocking first would turn them into
    // ordinary teardowns.
    store.reset();
    held.unlock();
    EXPECT_TRUE(failing.get().ok());
    EXPECT_TRUE(disconnecting.get().ok());
    // Both outcomes are successes, so the missing trace entry is what shows that the failure's own
    // work was skipped.
    EXPECT_TRUE(sink->withMessage("Unrecoverable live session failure").empty());
}

TEST_F(AppStoreTest, AFailureLeavesTheActivityInError)
{
    auto store = makeStore();
    store->connection().setState(ConnectionState::connected());
    // Starting from thinking instead of idle shows that the failure replaces a busy activity. With
    // no disconnect queued behind it, the error phase stays.
    store->applyActivityEvent(ActivityEvent::of(ActivityEvent::Kind::thinking));
    runSync(store->failLiveSession("Connection lost", "gone"));
    EXPECT_EQ(store->activityState().phase(), ActivityPhase::error);
    EXPECT_EQ(store->connection().state(), ConnectionState::failed("Connection lost", "gone"));
}

TEST_F(AppStoreTest, ASendWithoutASessionWhileConnectedFailsTheConversation)
{
    auto store = makeStore();
    // While disconnected a missing session is expected: the caller gets null, and neither the
    // state changes nor a teardown runs.
    auto session = runSync(store->liveSender().liveSessionForSending("append audio frame"));
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(store->connection().state(), ConnectionState::disconnected());
    EXPECT_TRUE(teardownStates().empty());

    store->connection().setState(ConnectionState::connected());
    // The same call while connected is a contradiction, so it fails the conversation before
    // returning null. The caller's operation text ends up inside the failure detail.
    session = runSync(store->liveSender().liveSessionForSending("append audio frame"));
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(store->connection().state(),
              ConnectionState::failed("Connection lost", "Gemini session is missing during append audio frame."));
}

TEST_F(AppStoreTest, PlaybackEventsMoveTheActivityOnlyWhileConnected)
{
    auto store = makeStore();
    std::vector<std::chrono::milliseconds> flushes;
    QObject::connect(store.get(), &AppStore::codexNotificationFlushRequested,
                     [&](std::chrono::milliseconds delay) { flushes.push_back(delay); });
    const auto events = store->media().events();

    events.yield(MediaPlaybackEvent{MediaPlaybackEvent::Started{}});
    // An ignored event gives nothing to wait for, so the test allows a fixed time for delivery
    // before it checks that the phase is unchanged.
    testing_support::spinFor(20ms);
    EXPECT_EQ(store->activityState().phase(), ActivityPhase::idle);

    store->connection().setState(ConnectionState::connected());
    events.yield(MediaPlaybackEvent{MediaPlaybackEvent::Started{}});
    ASSERT_TRUE(
        testing_support::spinUntil([&] { return store->activityState().phase() == ActivityPhase::playingAudio; }, 2s));
    events.yield(MediaPlaybackEvent{MediaPlaybackEvent::Stopped{}});
    ASSERT_TRUE(testing_support::spinUntil([&] { return store->activityState().phase() == ActivityPhase::idle; }, 2s));
    // The return to idle (2 s) and the stop itself (0.2 s).
    EXPECT_EQ(flushes, (std::vector<std::chrono::milliseconds>{2000ms, 200ms}));

    // An empty error text is still traced, with its key present. The activity stays idle, so a
    // playback failure is not treated like a failure of the session.
    events.yield(MediaPlaybackEvent{MediaPlaybackEvent::Failed{""}});
    ASSERT_TRUE(testing_support::spinUntil([&] { return sink->count("Playback error swallowed") == 1; }, 2s));
    EXPECT_EQ(sink->withMessage("Playback error swallowed")[0].metadata.at("error"), "");
    EXPECT_EQ(store->activityState().phase(), ActivityPhase::idle);
}

TEST_F(AppStoreTest, AConnectQueuedBehindLogoutFindsNoToken)
{
    auto store = makeStore();
    // The keyring can't keep this token, yet the store counts as signed in afterwards, so the
    // running process doesn't depend on the keyring write.
    runSync(store->auth().storeSession(AuthClient::Payload{"old-token", "a@b.c", "user"}));
    ASSERT_TRUE(store->auth().isLoggedIn());
    store->connection().setState(ConnectionState::connected());

    // Logout is started first and so is ahead in the lock's queue. The connect is queued while the
    // old token may still be there and reaches its sign-in check only once logout has released the
    // lock.
    Running<Outcome<>> logout(awaitOutcome(store->logout()));
    Running<Outcome<std::string>> connect(awaitOutcome(queuedConnect(store.get())));
    EXPECT_TRUE(logout.get().ok());
    Outcome<std::string> connected = connect.get();
    auto refused = connected.errorAs<AppStoreError>();
    ASSERT_TRUE(refused) << "the queued connect ran on the old token";
    EXPECT_EQ(refused->errorCase(), AppStoreError::Case::needsLogin);
    EXPECT_EQ(store->connection().state(), ConnectionState::needsLogin());
    EXPECT_FALSE(store->auth().token());
    // Logout runs a single teardown, with the same "ended" state as disconnect(true). The refused
    // connect adds none.
    EXPECT_EQ(teardownStates(), std::vector<std::string>{"ended"});
}

TEST_F(AppStoreTest, AKeyringThatRefusesTheDeleteIsToldAndKeepsTheNextStartSignedOut)
{
    auto store = makeStore();
    runSync(store->auth().storeSession(AuthClient::Payload{"old-token", "a@b.c", "user"}));
    runSync(store->logout());

    const auto &messages = store->conversation().messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, ChatMessage::Kind::toolError);
    // Only the prefix is compared, because the text after it depends on how the keyring call
    // failed.
    EXPECT_TRUE(messages[0].text.starts_with(SignInGate::kKeychainDeleteFailedPrefix)) << messages[0].text;
    EXPECT_EQ(sink->count("Logout keyring delete failed"), 1u);
    EXPECT_TRUE(store->auth().signedOutMarkerSet());
    EXPECT_EQ(store->connection().state(), ConnectionState::needsLogin());
    // The first store goes before the second is built, so the two never work on the shared
    // settings at once. What the next start knows can come only from what the first one left
    // there.
    store.reset();

    // The next start honours the marker.
    auto next = makeStore();
    EXPECT_TRUE(next->auth().signedOutMarkerSet());
    EXPECT_FALSE(next->auth().isLoggedIn());
}

// Each call made through voice() is checked on voiceController() or by its result. The start is
// given 30 s and the wait around it 40 s, so a start that overruns reports its own error before
// the test's wait gives up.
TEST_F(AppStoreTest, VoiceCallsReachTheStoresVoiceController)
{
    auto store = makeStore();
    EXPECT_EQ(runSync(store->voice().requestMicrophoneAccess(5s)), MicrophoneAccess::granted);
    // A start builds both detector models; under the sanitizers on a loaded machine that alone can
    // pass the product's 5 s, and this test is about the wiring, not the limit.
    runSync(store->voice().startWithoutPermissionPrompt(RecordingMode::pushToTalk, 30s), 40s);
    EXPECT_EQ(store->voiceController().mode(), RecordingMode::pushToTalk);
    runSync(store->voice().stop(2s));
    EXPECT_EQ(store->voiceController().state(), VoiceState::stopped);
}
