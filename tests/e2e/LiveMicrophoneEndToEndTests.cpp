// The microphone leg of the voice loop end to end: the store's own voice controller and audio
// engine on the private PulseAudio (tools/with-test-services.sh), always-on capture from the
// virtual microphone, through torvane-backend's proxy to the voice-service stand-in, and the
// stand-in's answer played on the null speaker, whose monitor is recorded.
#include "LiveRoadFixture.h"

#include "Backend/Voice/VoiceController.h"
#include "VoiceDeviceSupport.h"

#include <algorithm>
#include <cmath>

using namespace std::chrono_literals;
using namespace voice_devices;
using testing_support::runSync;
using testing_support::spinUntil;

namespace {

class LiveMicrophoneEndToEnd : public LiveRoadEndToEnd {
protected:
    void SetUp() override
    {
        if (!available())
            GTEST_SKIP() << "needs the private PulseAudio of tools/with-test-services.sh";
        LiveRoadEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        store->settings().setVoiceMode(VoiceModeOption::alwaysOn);
        store->settings().setInputDeviceId(QStringLiteral("test_mic"));
        store->settings().setOutputDeviceId(QStringLiteral("test_speaker"));
        store->applySettingsToConfiguration();
    }
};

// Seconds of 10 ms windows louder than -40 dBFS.
double soundingSeconds(const std::vector<int16_t> &samples, int rate)
{
    const size_t window = size_t(rate) / 100;
    size_t loud = 0;
    for (size_t start = 0; start + window <= samples.size(); start += window) {
        double sum = 0;
        for (size_t i = start; i < start + window; ++i)
            sum += double(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / double(window)) / 32768.0;
        loud += rms > 0.01 ? 1 : 0;
    }
    return double(loud) * 0.01;
}

std::vector<int16_t> silence(double seconds)
{
    return std::vector<int16_t>(size_t(seconds * 16000), 0);
}

}  // namespace

TEST_F(LiveMicrophoneEndToEnd, ASpokenSentenceReachesTheModelAndItsAnswerReachesTheSpeaker)
{
    MicFeeder mic;
    signIn();
    runSync(store->connect(), 90s);
    ASSERT_EQ(store->connection().state(), ConnectionState::connected()) << store->connection().state().detail();
    ASSERT_EQ(store->voiceController().state(), VoiceState::listening);
    ASSERT_EQ(sink->count("Voice input started"), 1u);

    // A sentence, then silence long enough to end the segment.
    const auto sentence = speech("The quick brown fox jumps over the lazy dog.");
    mic.queue(silence(0.5));
    mic.queue(sentence);
    mic.queue(silence(2.5));
    ASSERT_TRUE(spinUntil([&] { return lastFrame("realtime_input.activityEnd").has_value(); }, 30s))
        << ::testing::PrintToString(userAudioKinds());

    // One activity: its start, then audio only, then its end.
    std::vector<std::string> kinds = userAudioKinds();
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), "realtime_input.activityStart");
    EXPECT_EQ(kinds.back(), "realtime_input.activityEnd");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "realtime_input.activityStart"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "realtime_input.activityEnd"), 1);
    QByteArray heard;
    for (const auto &frame : upstream.frames()) {
        if (frame.kind != "realtime_input.audio")
            continue;
        EXPECT_TRUE(frame.audioDecoded);
        EXPECT_EQ(frame.audioMimeType, "audio/pcm;rate=16000");
        heard += frame.audio;
    }
    // What the model heard is the sentence (its shape, not its bytes: the engine filters it).
    const auto samples = fromBytes(heard);
    EXPECT_GT(correlation(sentence, samples, 16000), 0.7);
    EXPECT_GT(samples.size(), sentence.size() * 8 / 10);
    EXPECT_LT(samples.size(), sentence.size() + 2 * 16000);

    // The model answers with 0.6 s of a 440 Hz tone: played at rate 1.0 on the chosen speaker.
    bool played = false;
    QObject::connect(&store->activityState(), &ActivityViewState::phaseChanged, [&] {
        played = played || store->activityState().activity().phase == ActivityPhase::playingAudio;
    });
    Recorder speaker("test_speaker.monitor", 24000);
    ASSERT_TRUE(spinUntil([&] { return speaker.recordedSamples() > 2400; }, 15s)) << "the speaker is not recorded";
    ASSERT_TRUE(upstream.sendAudioDelta(GeminiLiveStandIn::tone(600, 440.0)));
    ASSERT_TRUE(spinUntil(
        [&] { return played && store->activityState().activity().phase != ActivityPhase::playingAudio; }, 15s));
    // The tail of the tone is still on its way through the speaker's buffers, longer on a busy
    // machine: record until the whole tone and 0.3 s of silence after it are in.
    spinUntil(
        [&] {
            const auto soFar = speaker.recorded();
            const auto sounding = activeSpan(soFar, 24000);
            return sounding && soundingSeconds(soFar, 24000) >= 0.6 - 0.06 && soFar.size() >= sounding->second + 7200;
        },
        15s);
    const auto recorded = speaker.finish();
    const auto span = activeSpan(recorded, 24000);
    ASSERT_TRUE(span) << "nothing reached the speaker";
    // Sounding time, not first to last sample: an output underrun on a busy machine puts a gap
    // of silence into the tone without changing how much of it is played.
    EXPECT_NEAR(soundingSeconds(recorded, 24000), 0.6, 0.06);
    const std::vector<int16_t> voiced(recorded.begin() + ptrdiff_t(span->first),
                                      recorded.begin() + ptrdiff_t(span->second));
    EXPECT_NEAR(fundamentalHz(voiced, 24000), 440.0, 440.0 * 0.03);
    EXPECT_EQ(store->connection().state(), ConnectionState::connected());
}
