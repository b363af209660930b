// Push-to-talk presses and releases racing the voice controller's steps, against the
// voice-service stand-in on 127.0.0.1. The voice controller is scripted: each of its steps is
// logged and can be held until the test lets it end, and it emits the events the real one
// does for a press (speechStarted at begin, frames while recording, speechEnded at end or at
// a stop that interrupts the segment). Each case checks the controller's calls, what reached
// the model (one activity start and one end per press that began, no audio after the end),
// the trace and where the connection and the flags end up.
//
// Part of the LiveRoadTests executable, which runs without a Secret Service.
#include "Backend/Store/AppStore.h"
#include "Backend/Tools/FakeCodexClient.h"
#include "Platform/MicrophonePermission.h"
#include "Async/Outcome.h"
#include "support/AsyncTestSupport.h"
#include "support/MemoryTraceSink.h"
#include "support/live/GeminiLiveStandIn.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

using namespace std::chrono_literals;
using testing_support::runSync;
using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

class ScriptedVoice {
public:
    // Calls in the order they were entered. A held step is listed as soon as it is reached, not
    // when it ends.
    std::vector<std::string> log;
    AsyncStream<VoiceEvent> events;
    MicrophoneAccess access = MicrophoneAccess::granted;
    // Steps ("start", "begin", "end", "stop") that wait until released.
    std::map<std::string, OneShot<>> held;
    // Steps that throw once they end.
    std::map<std::string, std::string> failing;
    VoiceState state = VoiceState::stopped;
    // A cut or a stop closes it. After a cut it is the only one of these fields that has changed.
    bool microphoneOpen = false;
    // True from begin until end or stop. It survives a cut, so the stop that follows still reports
    // an interrupted segment.
    bool segmentOpen = false;
    // Steps entered but not yet past their gate. The access and device calls are not counted.
    int running = 0;

    // Puts in a fresh gate, which affects only steps entered afterwards. The key is the bare step
    // name, so "start" holds a start in whichever mode.
    void hold(const std::string &step) { held[step] = OneShot<>(); }
    void release(const std::string &step)
    {
        auto it = held.find(step);
        if (it == held.end())
            return;
        // Copied because erasing destroys the map's entry; the copies share one gate. Erasing
        // before setting means that a later call of the same step runs unheld. Releasing a step
        // that is not held does nothing.
        OneShot<> gate = it->second;
        held.erase(it);
        gate.trySet();
    }
    // Compares the whole log text, so a start is found as "start(pushToTalk)" and not as "start".
    bool called(const std::string &step) const { return std::find(log.begin(), log.end(), step) != log.end(); }

    // A frame of the user's voice; it reaches the store only while the press records.
    void speak(char fill)
    {
        // After a cut the state is still recording and the segment still open, so the microphone
        // flag alone drops the frame.
        if (microphoneOpen && state == VoiceState::recording && segmentOpen)
            publish(VoiceEvent::InferenceDone{QByteArray(640, fill), 0.5f, 1.0f, true});
    }

    VoiceControllerCalls::Operations operations()
    {
        // The lambdas capture this object, so it must outlive the store that calls them. Three of
        // the slots share one start, which tells them apart only by the mode passed in.
        return {[this] { return askAccess(this); },
                [this](QString, QString) { log.push_back("devices"); },
                [this](RecordingMode mode) { return start(mode); },
                [this](RecordingMode mode) { return start(mode); },
                [this](RecordingMode mode) { return start(mode); },
                [this] { return step(this, "begin", "begin", [this] { begin(); }); },
                [this] { return step(this, "end", "end", [this] { end(); }); },
                [this] { return step(this, "stop", "stop", [this] { stop(); }); },
                [this](std::string reason) {
                    // Takes effect at once, with no gate to wait at, and leaves state and segment
                    // for the later stop to clear. The reason goes into the log, so a case can
                    // tell one cut from another.
                    log.push_back("cut: " + reason);
                    microphoneOpen = false;
                }};
    }

private:
    void publish(VoiceEvent::Value value) { events.yield(VoiceEvent{std::move(value)}); }

    QCoro::Task<> start(RecordingMode mode)
    {
        // The log shows the mode while gates and failures use plain "start". The mode is captured
        // by value because the effect may run long after this call has returned.
        return step(this, "start(" + std::string(toString(mode)) + ")", "start", [this, mode] { started(mode); });
    }
    void started(RecordingMode mode)
    {
        // Push-to-talk opens the microphone but records nothing until begin; other modes go
        // straight to listening.
        state = mode == RecordingMode::pushToTalk ? VoiceState::waitingForPushToTalk : VoiceState::listening;
        microphoneOpen = true;
    }
    void begin()
    {
        // A begin that arrives after a stop, or during a recording, changes nothing and publishes
        // nothing.
        if (state != VoiceState::waitingForPushToTalk)
            return;
        state = VoiceState::recording;
        segmentOpen = true;
        publish(VoiceEvent::SpeechStarted{RecordingMode::pushToTalk, {}});
    }
    void end()
    {
        // An end without a begin is a quiet no-op. That is why a press released during startup can
        // log "end" and yet send no activity end.
        if (state != VoiceState::recording)
            return;
        if (segmentOpen)
            publish(VoiceEvent::SpeechEnded{RecordingMode::pushToTalk, {}, SpeechEndReason::completed});
        segmentOpen = false;
        state = VoiceState::waitingForPushToTalk;
    }
    void stop()
    {
        // After a normal end the segment is already closed, so the usual end-then-stop pair
        // publishes one SpeechEnded, not two.
        if (segmentOpen)
            publish(VoiceEvent::SpeechEnded{RecordingMode::pushToTalk, {}, SpeechEndReason::interrupted});
        segmentOpen = false;
        state = VoiceState::stopped;
        microphoneOpen = false;
    }

    static QCoro::Task<MicrophoneAccess> askAccess(ScriptedVoice *voice)
    {
        voice->log.push_back("access");
        co_return voice->access;
    }

    // A coroutine copies its by-value parameters into its own frame, so the name and the effect
    // stay valid across the wait, after the calling lambda has returned.
    static QCoro::Task<> step(ScriptedVoice *voice, std::string call, std::string name, std::function<void()> effect)
    {
        // Logged before the gate so that a case can wait until a step is reached and act while it
        // is held.
        voice->log.push_back(call);
        ++voice->running;
        if (auto it = voice->held.find(name); it != voice->held.end()) {
            // A local copy is needed because release() erases the map's entry while this step is
            // waiting on it.
            OneShot<> gate = it->second;
            co_await gate.wait();
        }
        // Lowered before the throw, so a failing step does not leave the count above zero. Nothing
        // suspends between here and the effect, so the step finishes in one go.
        --voice->running;
        // Looked up only after the wait, and thrown before the effect: a refused begin leaves the
        // state waiting and publishes no SpeechStarted.
        if (auto it = voice->failing.find(name); it != voice->failing.end())
            throw AudioError::audioEngine(it->second);
        effect();
    }
};

// Grants the permission at this level in each case; a denial is scripted through the voice's
// access value instead.
class GrantedMicrophone : public MicrophonePermission {
public:
    RecordPermission recordPermission() override { return RecordPermission::granted; }
    QCoro::Task<bool> requestRecordPermission() override { co_return true; }
};

// What a case drives: the store's keys, the scripted controller and what the model received.
struct Keys {
    AppStore &store;
    ScriptedVoice &voice;
    // A function rather than a snapshot, so a drive can poll it until the expected frames have
    // arrived.
    std::function<std::vector<std::string>()> sent;
};

struct Case {
    const char *name;
    // May be null. Runs after the connection is up, so gates and failures set here do not disturb
    // connecting.
    std::function<void(ScriptedVoice &)> prepare;
    // Empty braces keep the default limits; the timeout case passes 300ms for both to stay short.
    VoiceInputTiming timing;
    // Drives the keys and the controller; ASSERTs inside end the case.
    std::function<void(Keys &)> drive;
    // The full log in exact order, so an extra or repeated call fails the case as well.
    std::vector<std::string> calls;
    std::vector<std::string> wire;
    // Each trace message with how often it must appear.
    std::vector<std::pair<std::string, size_t>> traces;
    ConnectionState connection;
    ActivityPhase activity;
};

// Names the case in failure messages (gtest would print its bytes).
void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

// No step is waiting, no start is under way and no press is armed. This can also hold before work
// has begun, so the test body checks the log's length too.
bool settled(AppStore &store, const ScriptedVoice &voice)
{
    const PushToTalkFlags &flags = store.pushToTalk();
    return voice.running == 0 && !flags.startInProgress && !flags.armed;
}

void waitFor(const std::function<bool()> &condition, const char *what)
{
    // ASSERT needs a function returning void and leaves only this helper. The drive goes on, and
    // the test body stops later by asking for a fatal failure.
    ASSERT_TRUE(spinUntil(condition, 15s)) << what;
}

// What a press logs when capture is stopped, up to the point where begin can follow. Seeing it
// twice in a case means that capture was started anew.
const std::vector<std::string> kStart = {"devices", "access", "start(pushToTalk)"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The three names share the prefix "realtime_input.a", which the fixture uses to pick them out of
// the received frames.
const std::string kActivityStart = "realtime_input.activityStart";
const std::string kAudio = "realtime_input.audio";
const std::string kActivityEnd = "realtime_input.activityEnd";

// Must stay below kStart and the frame names: globals in one source file are initialised from top
// to bottom, and these cases copy their values.
const Case kCases[] = {
    {"HeldAndReleased",
     nullptr,
     {},
     [](Keys &k) {
         AppStore &store = k.store;
         ScriptedVoice &voice = k.voice;
         store.pushToTalkPressed();
         waitFor([&] { return voice.state == VoiceState::recording; }, "recording");
         // Both frames enter the stream before end publishes SpeechEnded, so the wire shows two
         // audio frames and then the activity end, although the release follows without a wait.
         voice.speak('a');
         voice.speak('b');
         store.pushToTalkReleased();
     },
     join({kStart, {"begin", "end", "stop"}}),
     {kActivityStart, kAudio, kAudio, kActivityEnd},
     {{"Push-to-talk pressed", 1}, {"Push-to-talk released", 1}},
     ConnectionState::connected(),
     ActivityPhase::thinking},

    {"KeyRepeatsWhileStartingAndHoldingAreOnePress",
     [](ScriptedVoice &voice) { voice.hold("start"); },
     {},
     [](Keys &k) {
         AppStore &store = k.store;
         ScriptedVoice &voice = k.voice;
         store.pushToTalkPressed();
         // A repeat during startup, and the one below while recording, add no begin and no trace.
         // The second release is ignored in the same way.
         store.pushToTalkPressed();
         voice.release("start");
         waitFor([&] { return voice.state == VoiceState::recording; }, "recording");
         store.pushToTalkPressed();
         voice.speak('a');
         store.pushToTalkReleased();
         store.pushToTalkReleased();
     },
     join({kStart, {"begin", "end", "stop"}}),
     {kActivityStart, kAudio, kActivityEnd},
     {{"Push-to-talk pressed", 1}, {"Push-to-talk released", 1}},
     ConnectionState::connected(),
     ActivityPhase::thinking},

    {"ReleasedBeforeTheCaptureStarted",
     [](ScriptedVoice &voice) { voice.hold("start"); },
     {},
     [](Keys &k) {
         AppStore &store = k.store;
         ScriptedVoice &voice = k.voice;
         store.pushToTalkPressed();
         // Waits until the start is really held, so that the release lands in the middle of
         // startup. The expected calls then have "end" without "begin", and nothing is sent.
         waitFor([&] { return voice.called("start(pushToTalk)"); }, "start called");
         store.pushToTalkReleased();
         // The window shows the release at once, before the start has ended.
         EXPECT_EQ(store.activityState().activity().phase, ActivityPhase::idle);
         voice.release("start");
     },
     join({kStart, {"end", "stop"}}),
     {},
     {{"Push-to-talk pressed", 1}, {"Push-to-talk released", 1}},
     ConnectionState::connected(),
     ActivityPhase::idle},

    {"ReleasedWhileTheSegmentOpens",
     [](ScriptedVoice &voice) { voice.hold("begin"); },
     {},
     [](Keys &k) {
         AppStore &store = k.store;
         ScriptedVoice &voice = k.voice;
         store.pushToTalkPressed();
         waitFor([&] { return voice.called("begin"); }, "begin called");
         // The release waits its turn behind the held begin. The segment opens and closes without
         // a frame, so the wire has a start and an end but no audio, and the phase still becomes
         // thinking.
         store.pushToTalkReleased();
         voice.release("begin");
     },
     join({kStart, {"begin", "end", "stop"}}),
     {kActivityStart, kActivityEnd},
     {{"Push-to-talk pressed", 1}, {"Push-to-talk released", 1}},
     ConnectionState::connected(),
     ActivityPhase::thinking},

    {"PressedAgainWhileThePreviousPressFinishes",
     [](ScriptedVoice &voice) { voice.hold("end"); },
     {},
     [](Keys &k) {
         AppStore &store = k.store;
         ScriptedVoice &voice = k.voice;
         store.pushToTalkPressed();
         waitFor([&] { return voice.state == VoiceState::recording; }, "recording");
         voice.speak('a');
         store.pushToTalkReleased();
         waitFor([&] { return voice.called("end"); }, "end called");
         // Arrives while the first press is still ending. The expected calls show a cut and two
         // stops, then the whole start sequence again, and the wire holds two complete activities.
         store.pushToTalkPressed();
         voice.release("end");
         // While end is held the state is still recording from the first press, so the state alone
         // could pass too early; the new start must be over as well.
         waitFor([&] { return voice.state == VoiceState::recording && !store.pushToTalk().startInProgress; },
                 "recording again");
         voice.speak('b');
         store.pushToTalkReleased();
     },
     join({kStart,
           {"begin", "end", "cut: push-to-talk press while armed", "stop", "stop"},
           kStart,
           {"begin", "end", "stop"}}),
     {kActivityStart, kAudio, kActivityEnd, kActivityStart, kAudio, kActivityEnd},
     {{"Push-to-talk pressed", 2}, {"Push-to-talk released", 2}},
     ConnectionState::connected(),
     ActivityPhase::thinking},

    {"StartPastItsLimitResetsQuietlyAndTheNextPressStartsAfresh",
     [](ScriptedVoice &voice) { voice.hold("start"); },
     {300ms, 300ms},
     [](Keys &k) {
         AppStore &store = k.store;
         ScriptedVoice &voice = k.voice;
         store.pushToTalkPressed();
         waitFor([&] { return !store.pushToTalk().startInProgress; }, "the start task gave up");
         EXPECT_FALSE(store.pushToTalk().engaged);
         EXPECT_EQ(store.activityState().activity().phase, ActivityPhase::idle);
         // The abandoned start ends late; the stop that timed out behind it still runs after it, so
         // capture does not stay started. The next press starts again from the beginning.
         voice.release("start");
         // The count also touches zero between the late start ending and the stop being entered,
         // so the stop must be seen in the log too.
         waitFor([&] { return voice.running == 0 && voice.called("stop"); }, "the stop ran after the late start");
         EXPECT_EQ(voice.state, VoiceState::stopped);
         store.pushToTalkPressed();
         waitFor([&] { return voice.state == VoiceState::recording; }, "recording");
         voice.speak('a');
         store.pushToTalkReleased();
     },
     join({kStart,
           {"cut: voice input startup timeout", "cut: voice input start timeout", "cut: push-to-talk failed", "stop"},
           kStart,
           {"begin", "end", "stop"}}),
     {kActivityStart, kAudio, kActivityEnd},
     {{"Voice input failed to start", 1}, {"Push-to-talk timed out and was reset", 1}, {"Push-to-talk pressed", 2}},
     ConnectionState::connected(),
     ActivityPhase::thinking},

    {"RefusedBeginEndsTheConversation",
     [](ScriptedVoice &voice) { voice.failing["begin"] = "Capture device vanished"; },
     {},
     [](Keys &k) {
         AppStore &store = k.store;
         store.pushToTalkPressed();
         // Waiting for the failure first makes the release arrive after the conversation has
         // ended, where it is not traced. The thrown text reaches the connection's detail behind
         // the prefix "Audio engine error: ".
         waitFor([&] { return store.connection().state().is(ConnectionState::Case::failed); }, "failed");
         store.pushToTalkReleased();
     },
     join({kStart, {"begin", "cut: push-to-talk failed", "stop", "stop"}}),
     {},
     {{"Push-to-talk timed out and was reset", 0}, {"Push-to-talk released", 0}},
     ConnectionState::failed("Push-to-talk failed", "Audio engine error: Capture device vanished"),
     ActivityPhase::error},

    {"MicrophoneNotGrantedEndsTheConversation",
     [](ScriptedVoice &voice) { voice.access = MicrophoneAccess::denied; },
     {},
     [](Keys &k) {
         AppStore &store = k.store;
         store.pushToTalkPressed();
         // With access denied the start step is not called: the log goes from "access" to the
         // cuts. The detail names the permission although the cut's reason speaks of a timeout.
         waitFor([&] { return store.connection().state().is(ConnectionState::Case::failed); }, "failed");
     },
     {"devices", "access", "cut: voice input start timeout", "cut: push-to-talk failed", "stop", "stop"},
     {},
     {{"Microphone access was not granted", 1}, {"Voice input failed to start", 1}},
     ConnectionState::failed("Push-to-talk failed", "Microphone permission was not granted."),
     ActivityPhase::error},

    {"PressWhileMutedDoesNothing",
     nullptr,
     {},
     [](Keys &k) {
         AppStore &store = k.store;
         // The one cut and the one stop expected come from muting; the press and release after it
         // add no call, frame or trace.
         store.toggleVoiceMute();
         store.pushToTalkPressed();
         store.pushToTalkReleased();
     },
     {"cut: voice input stop", "stop"},
     {},
     {{"Push-to-talk pressed", 0}, {"Push-to-talk released", 0}},
     ConnectionState::connected(),
     ActivityPhase::idle},

    {"MuteWhileHoldingSendsNothingMore",
     nullptr,
     {},
     [](Keys &k) {
         AppStore &store = k.store;
         ScriptedVoice &voice = k.voice;
         store.pushToTalkPressed();
         waitFor([&] { return voice.state == VoiceState::recording; }, "recording");
         voice.speak('a');
         // Activity start plus one audio frame makes two. Waiting for both fixes what was sent
         // before the mute, so the check does not depend on timing.
         waitFor([&] { return k.sent().size() == 2; }, "start and audio sent");
         store.toggleVoiceMute();
         // Dropped by the closed microphone. The stop publishes an interrupted segment, yet no
         // activity end is sent and the phase stays userSpeaking.
         voice.speak('b');
         store.pushToTalkReleased();
     },
     join({kStart, {"begin", "cut: voice input stop", "stop"}}),
     {kActivityStart, kAudio},
     {{"Push-to-talk released", 0}},
     ConnectionState::connected(),
     ActivityPhase::userSpeaking},

    {"ReleaseAfterDisconnectDoesNothing",
     nullptr,
     {},
     [](Keys &k) {
         AppStore &store = k.store;
         ScriptedVoice &voice = k.voice;
         store.pushToTalkPressed();
         waitFor([&] { return voice.state == VoiceState::recording; }, "recording");
         voice.speak('a');
         waitFor([&] { return k.sent().size() == 2; }, "start and audio sent");
         // Runs to completion, so the stop is done before the next frame and the release. Neither
         // adds a call or a frame, and no activity end is expected.
         runSync(store.disconnect(true));
         voice.speak('b');
         store.pushToTalkReleased();
     },
     join({kStart, {"begin", "stop"}}),
     {kActivityStart, kAudio},
     {{"Push-to-talk released", 0}},
     ConnectionState::ended(),
     ActivityPhase::idle},

    {"DisconnectWhileTheCaptureStartsLeavesItStopped",
     [](ScriptedVoice &voice) { voice.hold("start"); },
     {},
     [](Keys &k) {
         AppStore &store = k.store;
         ScriptedVoice &voice = k.voice;
         store.pushToTalkPressed();
         waitFor([&] { return voice.called("start(pushToTalk)"); }, "start called");
         // Started but not yet awaited, because the start is still held at this point. Wrapping it
         // as an outcome turns an exception into a value that ok() can check below.
         testing_support::Running<Outcome<>> disconnecting(awaitOutcome(store.disconnect(true)));
         voice.release("start");
         EXPECT_TRUE(disconnecting.get().ok());
         // Not traced, since the conversation is over. The "end" in the expected log finds a
         // stopped voice and publishes nothing, and the last call is again a stop.
         store.pushToTalkReleased();
     },
     join({kStart, {"stop", "end", "stop"}}),
     {},
     {{"Push-to-talk released", 0}},
     ConnectionState::ended(),
     ActivityPhase::idle},
};

class PushToTalkRace : public ::testing::TestWithParam<Case> {
protected:
    testing_support::TempDir dir;
    std::shared_ptr<testing_support::MemoryTraceSink> sink = std::make_shared<testing_support::MemoryTraceSink>();
    GeminiLiveStandIn standIn;
    // Declared before the store and so destroyed after it, as the store holds operations that
    // point here.
    ScriptedVoice voice;
    std::unique_ptr<AppStore> store;

    void SetUp() override
    {
        // The server must be listening before its base URL is handed to the dependencies below.
        ASSERT_TRUE(standIn.listen());
        AppStoreDependencies dependencies;
        dependencies.codexClient = std::make_shared<FakeCodexClient>();
        dependencies.defaultSessionPath = dir.path();
        dependencies.microphonePermission = std::make_shared<GrantedMicrophone>();
        dependencies.keychain = KeychainStore("torvane-push-to-talk-tests", 5s);
        // An ini file in the temporary folder gives each case fresh settings and leaves the user's
        // own alone.
        dependencies.settings =
            std::make_shared<QSettings>(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat);
        dependencies.trace = LiveTraceRecorder::make(sink, "app", "push-to-talk-test");
        dependencies.liveProxyBaseURL = standIn.baseURL();
        // The thinking state a release leaves stays put while the case is checked.
        dependencies.activityTiming.thinkingAutoIdle = 60s;
        dependencies.voiceInputTiming = GetParam().timing;
        dependencies.voiceOperations = voice.operations();
        dependencies.voiceEvents = voice.events;
        store = std::make_unique<AppStore>(std::move(dependencies));
        // Awaited so that loading the sign-in is over before the test stores its own session.
        runSync(store->signInLoaded());
        store->settings().setVoiceMode(VoiceModeOption::pushToTalk);
        // The mode is applied before connecting, so the session starts out in push-to-talk.
        store->applySettingsToConfiguration();
        runSync(store->auth().storeSession(AuthClient::Payload{standIn.options().token, "a@b.c", "user"}));
        runSync(store->connect(), 30s);
        ASSERT_EQ(store->connection().state(), ConnectionState::connected());
        ASSERT_TRUE(spinUntil([&] { return standIn.frames().size() >= 2; }));
        // Only what the keys cause is looked at.
        ASSERT_TRUE(spinUntil([&] { return voice.running == 0; }));
        // Cleared only after the waits above: a frame or call from connecting that came later
        // would count as caused by the keys and break the exact comparisons.
        store->resetActivityToIdle();
        voice.log.clear();
        standIn.clearFrames();
        sink->clear();
    }

    void TearDown() override
    {
        // Opens each gate in place; release() would erase entries during the loop. A case that
        // stopped early may leave a step held, and the disconnect below could then wait on it.
        for (auto &[name, gate] : voice.held)
            gate.trySet();
        // Null when setup stopped early, since gtest still runs TearDown after a fatal failure in
        // SetUp.
        if (store)
            runSync(store->disconnect(true), 15s);
        // The store goes before its event stream is finished; the short spin then lets pending
        // work run while the other members still exist.
        store.reset();
        voice.events.finish();
        spinFor(20ms);
    }

    std::vector<std::string> userAudioKinds() const
    {
        // Rebuilt from the server's frames on each call, in their order there. Other kinds, such
        // as those sent while connecting, fail the prefix test.
        std::vector<std::string> kinds;
        for (const auto &frame : standIn.frames())
            if (frame.kind.starts_with("realtime_input.a"))
                kinds.push_back(frame.kind);
        return kinds;
    }
};

TEST_P(PushToTalkRace, CallsWireAndStateFollowTheKeys)
{
    const Case &c = GetParam();
    if (c.prepare)
        c.prepare(voice);
    Keys keys{*store, voice, [this] { return userAudioKinds(); }};
    c.drive(keys);
    // Skips the comparisons when a wait in the drive failed, as they would only add misleading
    // failures.
    if (HasFatalFailure())
        return;
    // The log must also reach the expected length, since settled alone may be true before the work
    // starts. At least, not exactly, lets surplus calls through to the comparison below, which
    // reports them.
    ASSERT_TRUE(spinUntil([&] { return settled(*store, voice) && voice.log.size() >= c.calls.size(); }))
        << ::testing::PrintToString(voice.log);
    // Let anything the keys still owe arrive before looking.
    spinFor(200ms);

    EXPECT_EQ(voice.log, c.calls);
    EXPECT_EQ(userAudioKinds(), c.wire);
    // A count of zero asserts that the message is absent; messages not listed are not checked.
    for (const auto &[message, times] : c.traces)
        EXPECT_EQ(sink->count(message), times) << message;
    EXPECT_EQ(store->connection().state(), c.connection) << store->connection().state().detail();
    EXPECT_EQ(store->activityState().activity().phase, c.activity);
    // Whatever the case did, no press may remain held, starting or armed, or the next one would
    // not start from rest.
    EXPECT_FALSE(store->pushToTalk().engaged);
    EXPECT_FALSE(store->pushToTalk().startInProgress);
    EXPECT_FALSE(store->pushToTalk().armed);
}

INSTANTIATE_TEST_SUITE_P(Keys, PushToTalkRace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
