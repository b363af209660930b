// The model's voice looped from the null speaker back into the microphone at 60, 250 and 400 ms
// (15 dB down, as a speaker heard across a desk): its echo alone never opens a segment, the user
// talking over it does, as over a headset. The figures over many launches come from EchoLoopStats.
#include "EchoLoopScene.h"
#include "VoiceDeviceSupport.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace voice_devices;

class EchoLoop : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (!available())
            GTEST_SKIP() << "needs the private PulseAudio of tools/with-test-services.sh";
    }
};

TEST_P(EchoLoop, TheReplyIsNotCutByItsEchoAndTheUserTalkingOverItOpensASegment)
{
    const int latencyMs = GetParam();
    const EchoLoopTrial t = runEchoLoopTrial(latencyMs);
    std::printf("loop %d ms: cut %d, 25 dB after %.0f ms, echo-only speech %.1f %%, talk-over %.0f ms (%.0f ms from "
                "the player's start)\n",
                latencyMs, int(t.replyCut), t.erle25Ms.value_or(-1), 100 * t.echoSpeechFraction,
                t.talkOverMs.value_or(-1), t.talkOverFromPlayerMs.value_or(-1));
    EXPECT_FALSE(t.replyCut) << "the reply's own echo opened a segment";
    ASSERT_TRUE(t.talkOverMs) << "the user talking over the reply opened nothing";
    // 300 ms is the aim (EchoLoopStats); a loaded machine delays the events, not the audio.
    EXPECT_LE(*t.talkOverMs, 1000.0);
    ASSERT_TRUE(t.erle25Ms) << "the echo never got 25 dB down";
    EXPECT_LE(t.echoSpeechFraction, 0.05);
}

TEST(EchoLoopHeadset, TheUserTalkingOverTheReplyOpensASegment)
{
    // No loop: the microphone hears only the user, so the echo check must not hold the segment
    // back until the reply has ended.
    if (!available())
        GTEST_SKIP() << "needs the private PulseAudio of tools/with-test-services.sh";
    const EchoLoopTrial t = runEchoLoopTrial(0);
    std::printf("headset: talk-over %.0f ms (%.0f ms from the player's start)\n", t.talkOverMs.value_or(-1),
                t.talkOverFromPlayerMs.value_or(-1));
    EXPECT_FALSE(t.replyCut);
    ASSERT_TRUE(t.talkOverMs) << "the user talking over the reply opened nothing";
    EXPECT_LE(*t.talkOverMs, 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Delays, EchoLoop, ::testing::Values(60, 250, 400),
                         [](const auto &info) { return std::to_string(info.param) + "ms"; });
