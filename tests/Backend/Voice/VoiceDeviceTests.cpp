// The voice controller and the playback controller on real PulseAudio devices: speech fed into
// the virtual microphones in real time, the null speaker's monitor recorded.
#include "Backend/Voice/AudioEngineCoordinator.h"
#include "Backend/Voice/MediaController.h"
#include "Backend/Voice/VoiceController.h"
#include "VoiceDeviceSupport.h"
#include "VoiceFixtures.h"
#include "support/AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>

using namespace std::chrono_literals;
using namespace voice_devices;
using testing_support::runSync;
using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

// Compiles only for a T that occurs exactly once among the alternatives of the event's variant.
template <typename T> bool is(const VoiceEvent &event)
{
    return std::holds_alternative<T>(event.value);
}

// The byte array gets its own copy of the samples, two bytes each in host byte order, so a
// temporary vector may be passed. fromBytes turns such bytes back into samples.
QByteArray toBytes(const std::vector<int16_t> &samples)
{
    return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * 2));
}

// The count is seconds times rate, cut to a whole number: 2.0 s at the default rate are 32000 zero
// samples.
std::vector<int16_t> silence(double seconds, int rate = 16000)
{
    return std::vector<int16_t>(size_t(seconds * rate), 0);
}

class VoiceDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the tests below may take the
        // virtual devices for granted.
        if (!available())
            GTEST_SKIP() << "needs the private PulseAudio of tools/with-test-services.sh";
    }
};

TEST_F(VoiceDevices, AlwaysOnSentenceBecomesOneSegmentWithTheSpokenAudio)
{
    // Declared before the controller and so destroyed after it: the microphone keeps its clock for
    // as long as the controller may be capturing. The log comes last, so it goes before the
    // controller it listens to.
    MicFeeder mic;
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    EventLog log(controller);
    runSync(controller.start(RecordingMode::alwaysOn));
    spinFor(500ms);

    const auto sentence = speech("The quick brown fox jumps over the lazy dog.");
    mic.queue(sentence);
    // The wait below comes before stop(), so the segment has to end by itself, on the silence
    // after the sentence.
    mic.queue(silence(2.0));
    const auto ended = log.waitFor([](const VoiceEvent &e) { return is<VoiceEvent::SpeechEnded>(e); }, 15s);
    // Fatal, unlike the later checks, because the index in `ended` is dereferenced further down.
    ASSERT_TRUE(ended) << ::testing::PrintToString(log.outline());
    runSync(controller.stop());
    // Gives the log's coroutine time to take in the last events; without it the closing
    // stateChanged(stopped) could be absent from the outline.
    spinFor(50ms);

    const auto outline = log.outline();
    const std::vector<std::string> expected{"stateChanged(listening)", "stateChanged(recording)",
                                            "speechStarted(alwaysOn)", "speechEnded(alwaysOn, completed)",
                                            "stateChanged(listening)", "stateChanged(stopped)"};
    // The whole list is compared, so a second segment or an extra change of state fails the test
    // as surely as a missing one.
    EXPECT_EQ(outline, expected);

    const auto entries = log.entries();
    const auto &end = std::get<VoiceEvent::SpeechEnded>(entries[*ended].event.value);
    const auto audio = fromBytes(end.audio);
    // The segment need not begin exactly with the sentence, so the match may be shifted by up to
    // 16000 samples, one second at 16 kHz.
    EXPECT_GT(correlation(sentence, audio, 16000), 0.8);
    // The segment holds the sentence and its end silence, not more than a second besides.
    EXPECT_GT(audio.size(), sentence.size() * 9 / 10);
    EXPECT_LT(audio.size(), sentence.size() + 2 * 16000);

    // The outline leaves inference events out, so they are counted from the raw entries.
    size_t frames = 0;
    for (const auto &entry : entries)
        frames += is<VoiceEvent::InferenceDone>(entry.event) ? 1 : 0;
    EXPECT_GT(frames, 20u);
}

// Answers permission questions without a system prompt and counts the requests. A request does not
// change what recordPermission() reports afterwards.
class FixedPermission final : public MicrophonePermission {
public:
    // The answer defaults to a refusal, which is what turns the undetermined case below into a
    // denied start.
    explicit FixedPermission(RecordPermission permission, bool answer = false)
        : m_permission(permission), m_answer(answer)
    {
    }
    RecordPermission recordPermission() override { return m_permission; }
    QCoro::Task<bool> requestRecordPermission() override
    {
        ++asked;
        co_return m_answer;
    }
    int asked = 0;

private:
    RecordPermission m_permission;
    bool m_answer;
};

// Each case gets its own permission, controller and log, so neither the request count nor the
// events carry over. All four must throw microphoneDenied and leave the controller stopped; they
// differ in whether a failed event is sent and whether the user is asked.
TEST_F(VoiceDevices, RefusedMicrophoneFailsEachStartAsItsCallerExpects)
{
    struct Case {
        const char *name;
        RecordPermission permission;
        int start;  // 0 start, 1 startWithoutPermissionPrompt, 2 switchModeWithoutPermissionPrompt
        bool failedEvent;
        int asked;
    };
    // Only an undetermined permission with the prompting start leads to a request. A denied one is
    // not asked about again, and the mode switch reports its failure through the exception alone,
    // without an event.
    const Case cases[] = {
        {"start, denied", RecordPermission::denied, 0, true, 0},
        {"start, undetermined and refused", RecordPermission::undetermined, 0, true, 1},
        {"start without prompt, undetermined", RecordPermission::undetermined, 1, true, 0},
        {"switch mode, denied", RecordPermission::denied, 2, false, 0},
    };
    for (const Case &c : cases) {
        auto permission = std::make_shared<FixedPermission>(c.permission);
        VoiceController controller({}, permission);
        EventLog log(controller);
        auto task = c.start == 0 ? controller.start(RecordingMode::alwaysOn)
            : c.start == 1       ? controller.startWithoutPermissionPrompt(RecordingMode::alwaysOn)
                                 : controller.switchModeWithoutPermissionPrompt(RecordingMode::alwaysOn);
        // A QCoro task keeps an exception thrown in its coroutine until the task is awaited, so
        // the error surfaces in runSync and not where the task was created.
        try {
            runSync(std::move(task));
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": started";
        } catch (const AudioError &error) {
            EXPECT_EQ(error.kind(), AudioError::Kind::microphoneDenied) << c.name;
        }
        spinFor(20ms);
        // The text of the event is not that of the exception: AudioError describes itself with
        // "permission" where the event says "access".
        const auto expected = c.failedEvent ? std::vector<std::string>{"failed(Microphone access was not granted.)"}
                                            : std::vector<std::string>{};
        EXPECT_EQ(log.outline(), expected) << c.name;
        EXPECT_EQ(permission->asked, c.asked) << c.name;
        EXPECT_EQ(controller.state(), VoiceState::stopped) << c.name;
    }
}

TEST_F(VoiceDevices, StartsStopsAndPushToTalkFollowTheirEventOrder)
{
    MicFeeder mic;
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    // Subscribed before the calls that should do nothing, so an event sent by one of them would
    // show up in the outline.
    EventLog log(controller);

    runSync(controller.stop());  // stopped already: nothing
    runSync(controller.endPushToTalk());  // no press: nothing
    runSync(controller.start(RecordingMode::alwaysOn));
    runSync(controller.start(RecordingMode::pushToTalk));  // a restart stops first
    runSync(controller.beginPushToTalk());
    runSync(controller.beginPushToTalk());  // held already: nothing
    // The feeder sends only silence here, yet the press must give a completed segment: in
    // push-to-talk the button bounds the segment, not detected speech.
    spinFor(300ms);
    runSync(controller.endPushToTalk());
    // Starting while another mode runs has to pass through stopped, as in the earlier restart;
    // that is the stateChanged(stopped) between the two waiting states in the list.
    runSync(controller.startWithoutPermissionPrompt(RecordingMode::wakeWord));
    runSync(controller.beginPushToTalk());  // not in push-to-talk: nothing
    runSync(controller.stop());
    spinFor(50ms);

    const std::vector<std::string> expected{
        "stateChanged(listening)",
        "stateChanged(stopped)",
        "stateChanged(waitingForPushToTalk)",
        "stateChanged(recording)",
        "speechStarted(pushToTalk)",
        "speechEnded(pushToTalk, completed)",
        "stateChanged(waitingForPushToTalk)",
        "stateChanged(stopped)",
        "stateChanged(waitingForWakeWord)",
        "stateChanged(stopped)",
    };
    EXPECT_EQ(log.outline(), expected);
    // Stopping does not reset the mode: the last one started is still reported.
    EXPECT_EQ(controller.mode(), RecordingMode::wakeWord);
}

TEST_F(VoiceDevices, PushToTalkCapturesTheHeldInterval)
{
    MicFeeder mic;
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    EventLog log(controller);
    runSync(controller.start(RecordingMode::pushToTalk));
    // The tone has to last until the release. Of its 4 s, 0.8 s pass before the press and 1.2 s
    // during the hold, which leaves about 2 s for the press itself to complete.
    mic.queue(tone(440.0, 4.0, 16000));
    spinFor(800ms);

    // The press plays the start cue, then opens the microphone: the held interval runs from there
    // to the release.
    // The interval is measured in what the microphone delivered, not by the wall clock.
    runSync(controller.beginPushToTalk());
    // Read only once the press has completed, so the time spent on the cue is not counted. The
    // feeder writes 20 ms at a time, so the position moves in steps of 320 samples, well within
    // the 0.1 s tolerance below.
    const uint64_t capturing = mic.written();
    spinFor(1200ms);
    // Read before the release is awaited, because the feeder goes on writing meanwhile and would
    // lengthen the measured interval.
    const uint64_t released = mic.written();
    runSync(controller.endPushToTalk());
    const double held = double(released - capturing) / 16000.0;

    const auto ended = log.waitFor([](const VoiceEvent &e) { return is<VoiceEvent::SpeechEnded>(e); }, 2s);
    ASSERT_TRUE(ended);
    const auto audio = fromBytes(std::get<VoiceEvent::SpeechEnded>(log.entries()[*ended].event.value).audio);
    const double captured = double(audio.size()) / 16000.0;
    EXPECT_NEAR(captured, held, 0.1);
    // The tolerance is 3 percent, about 13 Hz. Length alone would not show audio that was captured
    // at a wrong rate or in broken pieces.
    EXPECT_NEAR(fundamentalHz(audio, 16000), 440.0, 440.0 * 0.03);

    size_t frames = 0;
    for (const auto &entry : log.entries()) {
        if (auto *done = std::get_if<VoiceEvent::InferenceDone>(&entry.event.value)) {
            ++frames;
            // While the button is held each frame must count as speech with a probability of
            // exactly 1, even though the input is a plain tone and not a voice.
            EXPECT_EQ(done->probability, 1.0f);
            EXPECT_TRUE(done->speaking);
        }
    }
    EXPECT_GT(frames, 10u);
}

TEST_F(VoiceDevices, WakeWordOpensOneUtteranceAndASentenceWithoutItNothing)
{
    MicFeeder mic;
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    EventLog log(controller);
    runSync(controller.start(RecordingMode::wakeWord));
    const auto fixtures = std::filesystem::path(TORVANE_TEST_SOURCE_DIR) / "Backend/Voice/WakeWordFixtures";

    // A sentence without the phrase: nothing is recorded.
    mic.queue(silence(2.2));
    mic.queue(voice_fixtures::readWav(fixtures / "sentence.wav"));
    mic.queue(silence(1.0));
    // When the test passes this wait runs to its end, so it costs nine seconds. It must outlast
    // the sentence and the 3.2 s of silence around it, or a late detection would go unnoticed.
    EXPECT_FALSE(log.waitFor([](const VoiceEvent &e) { return is<VoiceEvent::WakeDetected>(e); }, 9s));

    mic.queue(voice_fixtures::readWav(fixtures / "torvane.wav"));
    mic.queue(silence(1.0));
    // The user speaks once the microphone is open again and the start cue has sounded.
    const auto started = log.waitFor([](const VoiceEvent &e) { return is<VoiceEvent::SpeechStarted>(e); }, 10s);
    ASSERT_TRUE(started) << ::testing::PrintToString(log.outline());
    // The search begins at the SpeechStarted event, so an inference event from before the segment
    // cannot satisfy it.
    ASSERT_TRUE(log.waitFor([](const VoiceEvent &e) { return is<VoiceEvent::InferenceDone>(e); }, 10s, *started));
    spinFor(200ms);
    mic.queue(speech("Open the settings of the current project."));
    // The user goes on talking just after the utterance has ended: frames still on their way from
    // the ended capture must not open a segment while the phrase is awaited again.
    mic.queue(silence(0.9));
    // The 0.9 s gap before this sentence has to be long enough to end the utterance; otherwise
    // both sentences would fall into one segment.
    mic.queue(speech("And then run all the tests again please."));
    mic.queue(silence(1.0));
    const auto ended = log.waitFor([](const VoiceEvent &e) { return is<VoiceEvent::SpeechEnded>(e); }, 15s);
    ASSERT_TRUE(ended) << ::testing::PrintToString(log.outline());
    // Lets the second sentence play out while the phrase is awaited, so a segment wrongly opened
    // by it would appear in the outline.
    spinFor(3500ms);
    runSync(controller.stop());
    spinFor(50ms);
    const std::vector<std::string> expected{
        "stateChanged(waitingForWakeWord)",
        "wakeDetected",
        "stateChanged(recording)",
        "speechStarted(wakeWord)",
        "speechEnded(wakeWord, completed)",
        "stateChanged(waitingForWakeWord)",
        "stateChanged(stopped)",
    };
    EXPECT_EQ(log.outline(), expected);
    const auto audio = fromBytes(std::get<VoiceEvent::SpeechEnded>(log.entries()[*ended].event.value).audio);
    // The segment opens at the phrase; the sentence follows after the cue and some silence.
    const auto spoken = activeSpan(audio, 16000);
    ASSERT_TRUE(spoken);
    // Dropping the quiet lead keeps the sentence within the 8000 samples, half a second, that the
    // correlation may shift.
    const std::vector<int16_t> voiced(audio.begin() + ptrdiff_t(spoken->first), audio.end());
    // speech() caches by text and rate, so this compares with the very samples that were fed to
    // the microphone.
    EXPECT_GT(correlation(speech("Open the settings of the current project."), voiced, 8000), 0.6);
}

TEST_F(VoiceDevices, AStopOfPlaybackLeavesTheWakeWordWaitListening)
{
    MicFeeder mic;
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    EventLog log(controller);
    runSync(controller.start(RecordingMode::wakeWord));
    mic.queue(tone(300.0, 3.0, 16000));
    // Proves that the wait was hearing the microphone before playback began; otherwise the count
    // at the end would say nothing about the stop.
    ASSERT_TRUE(log.waitFor([](const VoiceEvent &e) { return is<VoiceEvent::CaptureLevels>(e); }, 3s));

    // An interruption, a prompt sent by the client or a stalled-output reset all stop playback.
    controller.playAudio(toBytes(tone(200.0, 1.0, 24000)), [] {});
    // The sound lasts one second, so the stop arrives in the middle of it.
    spinFor(200ms);
    controller.stopPlayback();
    // Only entries from this index on are counted, so levels reported before or during playback
    // cannot hide a capture that ended with the stop.
    const size_t after = log.entries().size();
    spinFor(1000ms);
    size_t levels = 0;
    const auto entries = log.entries();
    for (size_t i = after; i < entries.size(); ++i)
        levels += is<VoiceEvent::CaptureLevels>(entries[i].event) ? 1 : 0;
    EXPECT_GT(levels, 5u) << "the wake-word wait went deaf";
    EXPECT_EQ(controller.state(), VoiceState::waitingForWakeWord);
    runSync(controller.stop());
}

// The 48 kHz device is used before and after the 16 kHz one, so the rate is changed in both
// directions. Samples of 48 kHz taken for 16 kHz would last three times as long and bring 440 Hz
// down to about 147 Hz.
TEST_F(VoiceDevices, MicrophonesOfOtherRatesKeepPitchAndTiming)
{
    struct Case {
        const char *device;
        int rate;
    };
    for (const Case c : {Case{"test_mic48", 48000}, Case{"test_mic", 16000}, Case{"test_mic48", 48000}}) {
        // Only the source that the case needs is created. Both are declared before the controller,
        // so the one in use outlives it.
        std::optional<MicFeeder> mic;
        std::optional<Player> player;
        if (c.rate == 16000) {
            mic.emplace();
            mic->queue(tone(440.0, 8.0, 16000));
        } else {
            player.emplace("mic_feed48", tone(440.0, 8.0, 48000), 48000);
        }
        VoiceController controller;
        controller.setAudioDevices(c.device, "test_speaker");
        EventLog log(controller);
        runSync(controller.start(RecordingMode::pushToTalk));
        runSync(controller.beginPushToTalk());
        const auto pressed = std::chrono::steady_clock::now();
        // A remapped monitor starts delivering a second or more late, later still on a busy
        // machine: hold for a second from the moment the tone is heard.
        ASSERT_TRUE(log.waitFor(
            [](const VoiceEvent &e) {
                // Silence stays below this level while the tone, with an amplitude of 0.3, exceeds
                // it; a levels event alone would not show that the device delivers sound.
                const auto *levels = std::get_if<VoiceEvent::CaptureLevels>(&e.value);
                return levels && levels->rawLevel > 0.05f;
            },
            15s))
            << c.device;
        const auto heard = std::chrono::steady_clock::now();
        spinFor(1000ms);
        const auto released = std::chrono::steady_clock::now();
        runSync(controller.endPushToTalk());
        const auto ended = log.waitFor([](const VoiceEvent &e) { return is<VoiceEvent::SpeechEnded>(e); }, 2s);
        ASSERT_TRUE(ended) << c.device;
        const auto audio = fromBytes(std::get<VoiceEvent::SpeechEnded>(log.entries()[*ended].event.value).audio);
        // Neither stretched nor squeezed by the rate change: no more than the whole press, no
        // less than the second the tone was heard.
        const double seconds = double(audio.size()) / 16000.0;
        EXPECT_GE(seconds, std::chrono::duration<double>(released - heard).count() - 0.15) << c.device;
        EXPECT_LE(seconds, std::chrono::duration<double>(released - pressed).count() + 0.15) << c.device;
        // Takes at most the last half second, 8000 samples, since the start of the press may be
        // silent while the device wakes. The min keeps the iterator in range when less was
        // captured.
        const std::vector<int16_t> last(audio.end() - std::min<size_t>(audio.size(), 8000), audio.end());
        EXPECT_NEAR(fundamentalHz(last, 16000), 440.0, 440.0 * 0.03) << c.device;
        runSync(controller.stop());
    }
}

// Between answers the output pauses (the sound server lets the device idle); the next answer
// resumes it, and nothing of either is lost or cut.
TEST_F(VoiceDevices, SoundAfterTheOutputPausedIsHeardWhole)
{
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    // Recording starts before the first sound and runs through both, so the pause between them is
    // in the recording too.
    Recorder recorder("test_speaker.monitor", 24000);
    spinFor(300ms);
    const std::vector<double> frequencies{220.0, 330.0};
    for (double frequency : frequencies) {
        bool done = false;
        controller.playAudio(toBytes(tone(frequency, 0.5, 24000)), [&] { done = true; });
        ASSERT_TRUE(spinUntil([&] { return done; }, 8s)) << frequency;
        spinFor(500ms);  // well past the output's buffer
    }
    const auto played = recorder.finish();
    // Loud stretches of at least 100 ms, in 10 ms windows.
    std::vector<std::pair<size_t, size_t>> stretches;
    constexpr size_t window = 240;
    std::optional<size_t> start;
    // Steps through whole 10 ms windows, 240 samples at 24 kHz; an incomplete window at the end is
    // left out.
    for (size_t at = 0; at + window <= played.size(); at += window) {
        const std::vector<int16_t> part(played.begin() + ptrdiff_t(at), played.begin() + ptrdiff_t(at + window));
        // The part is a single window, so a span exists exactly when that window is above the
        // default level of -40 dBFS.
        const bool loud = activeSpan(part, 24000).has_value();
        if (loud && !start)
            start = at;
        // The first quiet window closes a stretch. A tone of 0.5 s, loud from 7200 to 19200, gives
        // 12000 samples and is kept; a click under 2400 is dropped. A stretch still loud at the
        // end would not be added, which the 500 ms after each sound prevents.
        if (!loud && start) {
            if (at - *start >= 2400)
                stretches.emplace_back(*start, at);
            start.reset();
        }
    }
    // A dropout inside a tone would split it in two and a lost tone would be missing, so the count
    // already catches both. It also keeps the index into frequencies valid.
    ASSERT_EQ(stretches.size(), frequencies.size());
    for (size_t i = 0; i < stretches.size(); ++i) {
        const auto [from, to] = stretches[i];
        EXPECT_NEAR(double(to - from) / 24000.0, 0.5, 0.05) << frequencies[i];
        const std::vector<int16_t> middle(played.begin() + ptrdiff_t(from), played.begin() + ptrdiff_t(to));
        EXPECT_NEAR(fundamentalHz(middle, 24000), frequencies[i], frequencies[i] * 0.03) << frequencies[i];
    }
}

// The 2 s tone should last about 2.67 s, 2 s and 1 s at the three rates, and stay at 220 Hz.
// Merely playing the samples slower or faster would give 165 Hz at 0.75 and 440 Hz at 2.
TEST_F(VoiceDevices, PlaybackRateScalesDurationAndKeepsPitch)
{
    const auto voice = tone(220.0, 2.0, 24000);
    for (double rate : {0.75, 1.0, 2.0}) {
        VoiceController controller;
        controller.setAudioDevices("test_mic", "test_speaker");
        controller.setPlaybackRate(rate);
        Recorder recorder("test_speaker.monitor", 24000);
        spinFor(300ms);
        bool done = false;
        controller.playAudio(toBytes(voice), [&] { done = true; });
        ASSERT_TRUE(spinUntil([&] { return done; }, 8s)) << rate << " played " << controller.playedFrames();
        // Lets the tail of the sound reach the monitor before the recording is closed.
        spinFor(300ms);
        const auto played = recorder.finish();
        const auto span = activeSpan(played, 24000);
        ASSERT_TRUE(span) << rate;
        const double seconds = double(span->second - span->first) / 24000.0;
        EXPECT_NEAR(seconds, 2.0 / rate, 2.0 / rate * 0.08) << rate;
        const std::vector<int16_t> middle(played.begin() + ptrdiff_t(span->first),
                                          played.begin() + ptrdiff_t(span->second));
        EXPECT_NEAR(fundamentalHz(middle, 24000), 220.0, 220.0 * 0.03) << rate;
    }
}
}  // namespace
