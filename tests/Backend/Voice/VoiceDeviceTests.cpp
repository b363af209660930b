// The voice controller and the playback controller on real PulseAudio devices: speech fed into
// the virtual microphones in real time, the null speaker's monitor recorded.
#include "Backend/Voice/AudioEngineCoordinator.h"
#include "Backend/Voice/MediaController.h"
#include "Backend/Voice/VoiceController.h"
#include "VoiceDeviceSupport.h"
#include "support/AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>

using namespace std::chrono_literals;
using namespace voice_devices;
using testing_support::runSync;
using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

template <typename T> bool is(const VoiceEvent &event)
{
    return std::holds_alternative<T>(event.value);
}

[[maybe_unused]] QByteArray toBytes(const std::vector<int16_t> &samples)
{
    return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * 2));
}

std::vector<int16_t> silence(double seconds, int rate = 16000)
{
    return std::vector<int16_t>(size_t(seconds * rate), 0);
}

class VoiceDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!available())
            GTEST_SKIP() << "needs the private PulseAudio of tools/with-test-services.sh";
    }
};

TEST_F(VoiceDevices, AlwaysOnSentenceBecomesOneSegmentWithTheSpokenAudio)
{
    MicFeeder mic;
    VoiceController controller;
    controller.setAudioDevices("test_mic", "test_speaker");
    EventLog log(controller);
    runSync(controller.start(RecordingMode::alwaysOn));
    spinFor(500ms);

    const auto sentence = speech("The quick brown fox jumps over the lazy dog.");
    mic.queue(sentence);
    mic.queue(silence(2.0));
    const auto ended = log.waitFor([](const VoiceEvent &e) { return is<VoiceEvent::SpeechEnded>(e); }, 15s);
    ASSERT_TRUE(ended) << ::testing::PrintToString(log.outline());
    runSync(controller.stop());
    spinFor(50ms);

    const auto outline = log.outline();
    const std::vector<std::string> expected{"stateChanged(listening)", "stateChanged(recording)",
                                            "speechStarted(alwaysOn)", "speechEnded(alwaysOn, completed)",
                                            "stateChanged(listening)", "stateChanged(stopped)"};
    EXPECT_EQ(outline, expected);

    const auto entries = log.entries();
    const auto &end = std::get<VoiceEvent::SpeechEnded>(entries[*ended].event.value);
    const auto audio = fromBytes(end.audio);
    EXPECT_GT(correlation(sentence, audio, 16000), 0.8);
    // The segment holds the sentence and its end silence, not more than a second besides.
    EXPECT_GT(audio.size(), sentence.size() * 9 / 10);
    EXPECT_LT(audio.size(), sentence.size() + 2 * 16000);

    size_t frames = 0;
    for (const auto &entry : entries)
        frames += is<VoiceEvent::InferenceDone>(entry.event) ? 1 : 0;
    EXPECT_GT(frames, 20u);
}

}  // namespace
