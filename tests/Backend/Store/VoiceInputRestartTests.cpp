// Restarting capture after a settings change, over a fake voice controller behind the store's
// real call sequencer: when a restart happens at all, what a failure shows, and that a newer
// change supersedes an older restart without the older one cutting the newer microphone.
#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/AppConfiguration.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/LiveGeneration.h"
#include "Backend/Store/SettingsViewState.h"
#include "Backend/Store/StoreTasks.h"
#include "Backend/Store/VoiceCallSequencer.h"
#include "Backend/Store/VoiceInputRestart.h"
#include "Async/OneShot.h"
#include "support/AsyncTestSupport.h"
#include "support/MemoryTraceSink.h"

#include <gtest/gtest.h>

#include <deque>

using namespace std::chrono_literals;
using testing_support::spinUntil;

namespace {

// A voice controller that logs its calls and whose mode switches end when the test says.
struct FakeVoiceController {
    // Every step writes here in the order it runs. Tests compare the whole sequence, or wait for a
    // given length to know which step has been reached.
    std::vector<std::string> log;
    bool microphoneOpen = true;
    // One gate per switch, in call order; a switch without a gate succeeds at once.
    std::deque<OneShot<>> gates;
    // The callback captures this, so the fake must stay at one address for as long as the
    // sequencer lives.
    VoiceCallSequencer sequencer{[this](const std::string &reason) { cut(reason); }};

    void cut(const std::string &reason)
    {
        log.push_back("cut: " + reason);
        microphoneOpen = false;
    }

    // The coroutines are static functions taking their arguments by value, so these are copied
    // into the coroutine frame. A coroutine lambda would instead read its captures from a lambda
    // object that may be gone after the first suspension.
    static QCoro::Task<> select(FakeVoiceController *fake, QString input, QString output)
    {
        fake->log.push_back("select: " + input.toStdString() + " " + output.toStdString());
        co_return;
    }

    static QCoro::Task<> switchMode(FakeVoiceController *fake, RecordingMode mode)
    {
        const std::string name(toString(mode));
        fake->log.push_back("switch: " + name);
        if (!fake->gates.empty()) {
            // The gate is copied and removed before waiting, so the next switch takes the next
            // gate. Copies share one state, which lets a test settle the gate it kept.
            OneShot<> gate = fake->gates.front();
            fake->gates.pop_front();
            // An error set on the gate is thrown from here, so a failed switch neither opens the
            // microphone nor logs "open".
            co_await gate.wait();
        }
        // This also runs when the caller has already given up at its limit, which is how a test
        // produces a microphone that opens late.
        fake->microphoneOpen = true;
        fake->log.push_back("open: " + name);
    }

    // Models still loading: released by `modelsLoaded`.
    std::optional<OneShot<>> modelsLoaded;

    static QCoro::Task<> loadModels(FakeVoiceController *fake)
    {
        // Without a pending load nothing is logged, so the other tests see no "load" entry in
        // their sequences.
        if (!fake->modelsLoaded)
            co_return;
        fake->log.push_back("load");
        OneShot<> loaded = *fake->modelsLoaded;
        co_await loaded.wait();
    }

    static QCoro::Task<> stop(FakeVoiceController *fake)
    {
        fake->log.push_back("stop");
        fake->microphoneOpen = false;
        co_return;
    }

    // The steps are filled in by position: cut, device selection, mode switch, stop, model load.
    // The cut bypasses the sequencer and takes effect at once even while a call is pending.
    // Selection and switch are queued with a limit, stop is queued without one, and the load runs
    // outside the queue.
    VoiceInputRestart::Steps steps()
    {
        return {[this](std::string reason) { cut(reason); },
                [this](QString input, QString output, std::chrono::milliseconds limit) {
                    // The inner lambda holds its own copies of the device ids, because the
                    // sequencer may start it only after earlier calls have finished.
                    return sequencer.run<void>(limit, "audio device selection timeout",
                                               [this, input, output] { return select(this, input, output); });
                },
                [this](RecordingMode mode, std::chrono::milliseconds limit) {
                    return sequencer.run<void>(limit, "voice input startup timeout",
                                               [this, mode] { return switchMode(this, mode); });
                },
                [this] { return sequencer.run<void>([this] { return stop(this); }); },
                [this] { return loadModels(this); }};
    }
};

// The members are public because case lambdas reach them through a VoiceInputRestartTest
// reference, which protected access from a derived test class would not allow. The restart is
// declared after the states and the fake it works on, so it is destroyed before them.
class VoiceInputRestartTest : public ::testing::Test {
public:
    std::shared_ptr<testing_support::MemoryTraceSink> sink = std::make_shared<testing_support::MemoryTraceSink>();
    ConnectionViewState connection;
    ActivityViewState activity;
    ConversationViewState conversation;
    LiveGeneration generation;
    PushToTalkFlags pushToTalk;
    SettingsViewState settings;
    AppConfiguration configuration;
    FakeVoiceController voice;
    std::unique_ptr<VoiceInputRestart> restart;
    int ended = 0;

    // This sets up the conditions under which a restart is allowed: connected, with a current
    // generation. Tests then take away one condition at a time.
    void SetUp() override
    {
        connection.setState(ConnectionState::connected());
        generation.advance();
        configuration.recordingMode = RecordingMode::alwaysOn;
    }

    // Each call replaces the previous restart object. The configuration is not frozen here: tests
    // change recordingMode afterwards and expect the next restart to use the new mode.
    void make(std::chrono::milliseconds limit = 5s)
    {
        restart = std::make_unique<VoiceInputRestart>(VoiceInputRestart::Parts{
            connection, activity, conversation, generation, pushToTalk, settings, configuration,
            LiveTraceRecorder::make(sink, "app", "restart-test"), voice.steps(), limit});
        // Superseded restarts are counted as well, so a test that asks for three restarts waits
        // for three endings.
        QObject::connect(restart.get(), &VoiceInputRestart::restartEnded, [this] { ++ended; });
    }

    bool failureShown() const
    {
        for (const ChatMessage &message : conversation.messages())
            if (message.kind == ChatMessage::Kind::toolError && message.text.starts_with("Could not restart audio"))
                return true;
        return false;
    }
};

}  // namespace

TEST_F(VoiceInputRestartTest, RestartsOnlyWhileConnectedAndNotMuted)
{
    struct Case {
        const char *what;
        ConnectionState state;
        bool muted;
        bool restarts;
    };
    const std::vector<Case> cases = {
        {"connected", ConnectionState::connected(), false, true},
        {"connected but muted", ConnectionState::connected(), true, false},
        {"disconnected", ConnectionState::disconnected(), false, false},
        {"connecting", ConnectionState::connecting(), false, false},
    };
    for (const Case &c : cases) {
        voice.log.clear();
        sink->clear();
        connection.setState(c.state);
        activity.setVoiceMuted(c.muted);
        // Both flags start out set, so a restart can be seen to clear them and a refused one to
        // leave them alone.
        pushToTalk.engaged = pushToTalk.armed = true;
        make();
        restart->restartVoiceInputIfNeeded();
        if (c.restarts) {
            ASSERT_TRUE(spinUntil([&] { return ended == 1; })) << c.what;
            // The microphone is cut before the devices are chosen, and the devices are chosen
            // before the mode switch. No gate is queued, so "open" follows directly.
            const std::vector<std::string> expected = {"cut: settings change",
                                                       "select: __system_default__ __system_default__",
                                                       "switch: alwaysOn", "open: alwaysOn"};
            EXPECT_EQ(voice.log, expected) << c.what;
            EXPECT_FALSE(pushToTalk.engaged || pushToTalk.armed) << c.what;
            ASSERT_EQ(sink->count("Voice input restart requested"), 1u) << c.what;
            EXPECT_EQ(sink->withMessage("Voice input restart requested")[0].metadata.at("mode"), "alwaysOn");
        } else {
            // A refused restart gives no ending to wait for, so the event loop runs briefly to let
            // an unwanted step reach the log.
            testing_support::spinFor(20ms);
            EXPECT_TRUE(voice.log.empty()) << c.what;
            EXPECT_TRUE(pushToTalk.engaged) << c.what;
            EXPECT_TRUE(sink->entries().empty()) << c.what;
        }
        ended = 0;
    }
}

TEST_F(VoiceInputRestartTest, AFailedRestartShowsTheMicrophoneMutedAndSaysWhy)
{
    struct Case {
        const char *what;
        bool hang;  // else the switch fails with an engine error
        std::string error;
    };
    const std::vector<Case> cases = {
        {"engine error", false, "Audio engine error: device busy"},
        {"no answer within the limit", true, "Connection timed out."},
    };
    for (const Case &c : cases) {
        voice.log.clear();
        sink->clear();
        activity.setVoiceMuted(false);
        ended = 0;
        OneShot<> gate;
        voice.gates = {gate};
        // In the error case the gate fails before the restart begins, so the switch throws as soon
        // as it waits. In the other case the gate stays unsettled and the 200 ms limit ends the
        // wait.
        if (!c.hang)
            gate.trySetError(std::make_exception_ptr(AudioError::audioEngine("device busy")));
        make(c.hang ? 200ms : 5s);
        restart->restartVoiceInputIfNeeded();
        ASSERT_TRUE(spinUntil([&] { return ended == 1; })) << c.what;
        // A failure cuts the microphone a second time under its own reason, also when the cause
        // was an engine error and not the limit.
        EXPECT_TRUE(std::find(voice.log.begin(), voice.log.end(), "cut: settings change timeout") != voice.log.end())
            << c.what;
        EXPECT_FALSE(voice.microphoneOpen) << c.what;
        EXPECT_TRUE(activity.voiceMuted()) << c.what;
        ASSERT_FALSE(conversation.messages().empty());
        EXPECT_EQ(conversation.messages().back().text, "Could not restart audio capture: " + c.error) << c.what;
        const auto warnings = sink->withMessage("Voice input restart after settings change failed; swallowed");
        ASSERT_EQ(warnings.size(), 1u) << c.what;
        EXPECT_EQ(warnings[0].metadata.at("error"), c.error) << c.what;
        EXPECT_EQ(warnings[0].metadata.at("mode"), "alwaysOn") << c.what;
        // A failed audio restart stays local and leaves the connection as it was.
        EXPECT_EQ(connection.state(), ConnectionState::connected()) << c.what;
        // A switch abandoned at its limit that opens the microphone late is stopped after it.
        gate.trySet();
        // The queue stays busy until the abandoned switch and the stop behind it are done.
        // Checking the log earlier could miss the final "stop".
        ASSERT_TRUE(spinUntil([&] { return !voice.sequencer.isBusy(); }));
        EXPECT_EQ(voice.log.back(), "stop") << c.what;
        EXPECT_FALSE(voice.microphoneOpen) << c.what;
    }
}

TEST_F(VoiceInputRestartTest, ANewerChangeSupersedesAnOlderRestartThatFailsLater)
{
    OneShot<> first;
    voice.gates = {first};
    make();
    restart->restartVoiceInputIfNeeded();
    ASSERT_TRUE(spinUntil([&] { return voice.log.size() == 3; }));  // the first switch waits

    configuration.recordingMode = RecordingMode::wakeWord;
    restart->restartVoiceInputIfNeeded();
    // The older switch fails only after the newer change has been requested, so its error belongs
    // to a restart that no longer matters.
    first.trySetError(std::make_exception_ptr(AudioError::audioEngine("device busy")));
    ASSERT_TRUE(spinUntil([&] { return ended == 2; }));

    const std::vector<std::string> expected = {
        "cut: settings change", "select: __system_default__ __system_default__", "switch: alwaysOn",
        "cut: settings change", "select: __system_default__ __system_default__", "switch: wakeWord",
        "open: wakeWord"};
    // The older restart adds neither a "settings change timeout" cut nor a "stop". Either one
    // could close the microphone that the newer restart has just opened.
    EXPECT_EQ(voice.log, expected);
    EXPECT_TRUE(voice.microphoneOpen);
    EXPECT_FALSE(activity.voiceMuted());
    EXPECT_FALSE(failureShown());
    EXPECT_EQ(sink->count("Voice input restart after settings change failed; swallowed"), 0u);
}

TEST_F(VoiceInputRestartTest, ASupersededRestartStartsNothingAfterItsDeviceStep)
{
    // The first restart's device step waits behind a busy controller; two newer changes arrive.
    OneShot<> busy;
    voice.gates = {busy};
    // The held call takes the only gate and keeps the sequencer occupied, so all three restarts
    // queue up behind it. Later switches find no gate and open at once.
    auto hold = voice.sequencer.run<void>(
        [this] { return FakeVoiceController::switchMode(&voice, RecordingMode::pushToTalk); });
    make();
    restart->restartVoiceInputIfNeeded();
    configuration.recordingMode = RecordingMode::pushToTalk;
    restart->restartVoiceInputIfNeeded();
    configuration.recordingMode = RecordingMode::wakeWord;
    restart->restartVoiceInputIfNeeded();
    busy.trySet();
    ASSERT_TRUE(spinUntil([&] { return ended == 3; }));
    // The held task is run to its end before the log is read, and an error inside it would surface
    // here.
    testing_support::runSync(std::move(hold));

    int switches = 0;
    // Without superseding there would be four switches, one from the held call and three from the
    // restarts. The first two restarts give up after their device step, which leaves two.
    for (const std::string &line : voice.log)
        switches += line.starts_with("switch: ") ? 1 : 0;
    EXPECT_EQ(switches, 2);  // the held call and the newest restart only
    EXPECT_EQ(voice.log.back(), "open: wakeWord");
    EXPECT_TRUE(voice.microphoneOpen);
}

TEST_F(VoiceInputRestartTest, MutingOrATeardownDuringARestartLeavesTheFailureUnshown)
{
    struct Case {
        const char *what;
        std::function<void(VoiceInputRestartTest &)> meanwhile;
    };
    const std::vector<Case> cases = {
        {"muted", [](VoiceInputRestartTest &t) { t.activity.setVoiceMuted(true); }},
        {"torn down",
         [](VoiceInputRestartTest &t) {
             // The running restart began under the previous generation, so advancing it makes that
             // restart stale before the connection is marked as ended.
             t.generation.advance();
             t.connection.setState(ConnectionState::ended());
         }},
    };
    for (const Case &c : cases) {
        voice.log.clear();
        ended = 0;
        activity.setVoiceMuted(false);
        connection.setState(ConnectionState::connected());
        OneShot<> gate;
        voice.gates = {gate};
        make();
        restart->restartVoiceInputIfNeeded();
        // Three entries mean cut, select and switch have been logged and the switch is waiting at
        // its gate. The interruption therefore lands in the middle of a restart.
        ASSERT_TRUE(spinUntil([&] { return voice.log.size() == 3; })) << c.what;
        c.meanwhile(*this);
        gate.trySetError(std::make_exception_ptr(AudioError::audioEngine("device busy")));
        ASSERT_TRUE(spinUntil([&] { return ended == 1; })) << c.what;
        // The switch does fail, but the restart finds its outcome no longer wanted and skips both
        // the failure cut and the message.
        EXPECT_TRUE(std::find(voice.log.begin(), voice.log.end(), "cut: settings change timeout") == voice.log.end())
            << c.what;
        EXPECT_FALSE(failureShown()) << c.what;
    }
}

// The voice models' one-time load is no part of the restart's limit.
TEST_F(VoiceInputRestartTest, ARestartWaitsForTheVoiceModelsBeforeItsLimitStarts)
{
    voice.modelsLoaded = OneShot<>();
    make(200ms);
    restart->restartVoiceInputIfNeeded();
    // The load takes 500 ms against a limit of 200 ms. If the limit covered the load, the restart
    // would already have ended with a failure.
    testing_support::spinFor(500ms);
    EXPECT_EQ(ended, 0);
    voice.modelsLoaded->trySet();
    ASSERT_TRUE(spinUntil([&] { return ended == 1; }));
    EXPECT_TRUE(voice.microphoneOpen);
    EXPECT_FALSE(failureShown());
    // The cut comes before the load, so the old capture is silent while the models are still
    // loading, and the devices are selected only afterwards.
    EXPECT_EQ(voice.log,
              (std::vector<std::string>{"cut: settings change", "load", "select: __system_default__ __system_default__",
                                        "switch: alwaysOn", "open: alwaysOn"}));
}
