#include "Backend/Voice/CommandSegmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 576;

// Each frame carries its own number in every sample, so the audio of an event shows which frames it holds.
std::vector<int16_t> frame(int marker)
{
    return std::vector<int16_t>(kFrame, int16_t(marker));
}

std::vector<int16_t> frames(int first, int count)
{
    std::vector<int16_t> out;
    for (int i = first; i < first + count; ++i) {
        const auto f = frame(i);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

struct Driver {
    CommandSegmenter segmenter{VoiceConfiguration{}, kRate, kFrame};
    int nextMarker = 0;

    std::vector<CommandSegmenterEvent> feed(float probability)
    {
        return segmenter.process(frame(nextMarker++), probability);
    }

    // Feeds frames until one returns an event; returns the 1-based count of frames fed and the event.
    std::pair<int, CommandSegmenterEvent> feedUntilEvent(float probability, int limit = 5000)
    {
        for (int i = 1; i <= limit; ++i) {
            auto events = feed(probability);
            if (!events.empty()) {
                EXPECT_EQ(events.size(), 1u);
                return {i, events.front()};
            }
        }
        ADD_FAILURE() << "no event after " << limit << " frames";
        return {-1, {}};
    }
};

const CommandSegmenterEvent::SpeechEnded &ended(const CommandSegmenterEvent &event)
{
    static const CommandSegmenterEvent::SpeechEnded none{{}, SpeechEndReason::interrupted};
    const auto *e = std::get_if<CommandSegmenterEvent::SpeechEnded>(&event.value);
    EXPECT_NE(e, nullptr) << "expected speechEnded";
    return e ? *e : none;
}

}  // namespace

TEST(CommandSegmenter, DurationsAsSampleCounts)
{
    const CommandSegmenter segmenter(VoiceConfiguration{}, kRate, kFrame);
    const VoiceConfiguration config;
    struct Case {
        const char *name;
        double seconds;
        int64_t samples;
    };
    const Case cases[] = {
        {"minSpeechToTrigger", config.minSpeechToTrigger, 1600},
        {"endSilence", config.endSilence, 12800},
        {"minSpeech", config.minSpeech, 4000},
        {"maxSpeech", config.maxSpeech, 960000},
        {"noSpeechTimeout", config.noSpeechTimeout, 96000},
        {"half a sample rounds away from zero", 1.5 / kRate, 2},
        {"negative half rounds away from zero", -1.5 / kRate, -2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(segmenter.samples(c.seconds), c.samples) << c.name;
    EXPECT_EQ(segmenter.preRollCapacity(), 12u);
}

TEST(CommandSegmenter, SpeechOpensOnFourthFrameWithTwelveFramePreRoll)
{
    Driver d;
    // 15 silent frames fill the pre-roll past its capacity of 12 (the 13th pushes out the oldest).
    for (int i = 0; i < 15; ++i)
        EXPECT_TRUE(d.feed(0.0f).empty());
    EXPECT_EQ(d.segmenter.preRollFrameCount(), 12u);

    const float expected[] = {0.35f, 0.5775f, 0.725375f, 0.82149375f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(d.feed(1.0f).empty()) << "speech frame " << i + 1;
        EXPECT_NEAR(d.segmenter.smoothedProbability(), expected[i], 1e-6);
    }
    const auto events = d.feed(1.0f);  // frame 18 triggers
    EXPECT_NEAR(d.segmenter.smoothedProbability(), expected[3], 1e-6);
    ASSERT_EQ(events.size(), 1u);
    // The pre-roll is the 12 frames before the triggering one: frames 6..17.
    EXPECT_EQ(events[0], (CommandSegmenterEvent{CommandSegmenterEvent::SpeechStarted{frames(6, 12)}}));
    EXPECT_EQ(d.segmenter.segmentState(), CommandSegmenter::SegmentState::recording);
    EXPECT_EQ(d.segmenter.recordedSamples(), frames(6, 13));
    EXPECT_EQ(d.segmenter.voicedSamples(), 1728);
    EXPECT_EQ(d.segmenter.samplesSinceTrigger(), 1728);
    EXPECT_EQ(d.segmenter.preRollFrameCount(), 0u);
}

TEST(CommandSegmenter, SegmentEndsByTheWorkedNumbers)
{
    struct Case {
        const char *name;
        int speechFramesAfterTrigger;  // probability 1 after the opening frame
        float secondSilentSmoothed;  // smoothed value after the second silent frame
        bool secondSilentVoiced;
        int64_t voiced;
        SpeechEndReason reason;
    };
    const Case cases[] = {
        {"completed after ten speech frames", 6, 0.42f, true, 6336, SpeechEndReason::completed},
        {"tooShort after the opening frame", 0, 0.345f, false, 2304, SpeechEndReason::tooShort},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        for (int i = 0; i < 4; ++i)
            d.feed(1.0f);
        ASSERT_EQ(d.segmenter.segmentState(), CommandSegmenter::SegmentState::recording);
        for (int i = 0; i < c.speechFramesAfterTrigger; ++i)
            EXPECT_TRUE(d.feed(1.0f).empty());
        EXPECT_TRUE(d.feed(0.0f).empty());
        EXPECT_TRUE(d.feed(0.0f).empty());
        EXPECT_NEAR(d.segmenter.smoothedProbability(), c.secondSilentSmoothed, 0.01);
        EXPECT_EQ(d.segmenter.smoothedProbability() >= 0.35f, c.secondSilentVoiced);
        // Unvoiced frames do not change the voiced count, so it is final here.
        EXPECT_EQ(d.segmenter.voicedSamples(), c.voiced);

        // Unvoiced frames counted so far: 0 or 1 of those two.
        const int unvoicedSoFar = c.secondSilentVoiced ? 0 : 1;
        std::vector<CommandSegmenterEvent> events;
        int unvoiced = unvoicedSoFar;
        while (events.empty() && unvoiced < 100) {
            events = d.feed(0.0f);
            ++unvoiced;
        }
        EXPECT_EQ(unvoiced, 23);
        ASSERT_EQ(events.size(), 1u);
        const auto &end = ended(events[0]);
        EXPECT_EQ(end.reason, c.reason);
        // Everything recorded: the 3 pre-roll frames, the opening frame and every later frame.
        EXPECT_EQ(end.audio, frames(0, d.nextMarker));
        EXPECT_EQ(d.segmenter.segmentState(), CommandSegmenter::SegmentState::waiting);
        EXPECT_EQ(d.segmenter.smoothedProbability(), 0.0f);
        EXPECT_TRUE(d.segmenter.recordedSamples().empty());
    }
}

TEST(CommandSegmenter, TriggerWithoutSpeechTimesOutOnFrame167)
{
    Driver d;
    const auto started = d.segmenter.trigger();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (CommandSegmenterEvent{CommandSegmenterEvent::SpeechStarted{{}}}));
    // A second trigger while recording returns nothing and changes nothing.
    EXPECT_TRUE(d.segmenter.trigger().empty());

    const auto [count, event] = d.feedUntilEvent(0.2f);
    EXPECT_EQ(count, 167);
    const auto &end = ended(event);
    EXPECT_EQ(end.reason, SpeechEndReason::timedOut);
    EXPECT_EQ(end.audio.size(), 96192u);
}

TEST(CommandSegmenter, RecordingClosesAtMaxLengthWhileSpeechContinues)
{
    Driver d;
    const auto [count, event] = d.feedUntilEvent(1.0f);
    ASSERT_EQ(count, 4);  // the opening
    const auto [more, end] = d.feedUntilEvent(1.0f);
    // 960000 samples need 1667 frames recorded in all, the 3-frame pre-roll included.
    EXPECT_EQ(4 + more, 1667);
    EXPECT_EQ(ended(end).reason, SpeechEndReason::completed);
    EXPECT_EQ(ended(end).audio.size(), 1667u * 576u);
}

TEST(CommandSegmenter, TriggeredRecordingAtMaxLengthWithoutSpeechIsTooShort)
{
    VoiceConfiguration config;
    config.maxSpeech = 0.5;  // 8000 samples: 14 frames
    config.noSpeechTimeout = 100.0;  // out of the way
    CommandSegmenter segmenter(config, kRate, kFrame);
    segmenter.trigger();
    std::vector<CommandSegmenterEvent> events;
    int count = 0;
    while (events.empty() && count < 100) {
        events = segmenter.process(frame(count), 0.0f);
        ++count;
    }
    EXPECT_EQ(count, 14);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(ended(events[0]).reason, SpeechEndReason::tooShort);
}

TEST(CommandSegmenter, ThresholdsAreInclusive)
{
    VoiceConfiguration config;
    config.vadProbabilityEMAAlpha = 1.0f;  // smoothed == newest probability
    CommandSegmenter segmenter(config, kRate, kFrame);
    // Exactly the activation threshold counts as speech: 3 frames (1728 samples) reach 1600.
    EXPECT_TRUE(segmenter.process(frame(0), 0.5f).empty());
    EXPECT_TRUE(segmenter.process(frame(1), 0.5f).empty());
    ASSERT_EQ(segmenter.process(frame(2), 0.5f).size(), 1u);
    // Exactly the deactivation threshold counts as voiced.
    EXPECT_TRUE(segmenter.process(frame(3), 0.35f).empty());
    EXPECT_EQ(segmenter.voicedSamples(), 1728 + 576);
    EXPECT_EQ(segmenter.trailingSilenceSamples(), 0);
    EXPECT_TRUE(segmenter.process(frame(4), std::nextafter(0.35f, 0.0f)).empty());
    EXPECT_EQ(segmenter.trailingSilenceSamples(), 576);
}

TEST(CommandSegmenter, NotANumberAlphaWeighsOnlyTheNewestProbability)
{
    VoiceConfiguration config;
    config.vadProbabilityEMAAlpha = std::numeric_limits<float>::quiet_NaN();
    CommandSegmenter segmenter(config, kRate, kFrame);
    segmenter.process(frame(0), 0.7f);
    EXPECT_EQ(segmenter.smoothedProbability(), 0.7f);
    segmenter.process(frame(1), 0.2f);
    EXPECT_EQ(segmenter.smoothedProbability(), 0.2f);
}

TEST(CommandSegmenter, WaitingStartsOverAfterTheNoSpeechTimeout)
{
    Driver d;
    // 0.45 keeps the smoothed value below the activation threshold but far from 0.
    for (int i = 0; i < 166; ++i)
        EXPECT_TRUE(d.feed(0.45f).empty());
    EXPECT_EQ(d.segmenter.preRollFrameCount(), 12u);
    EXPECT_GT(d.segmenter.smoothedProbability(), 0.4f);
    EXPECT_TRUE(d.feed(0.45f).empty());  // the 167th frame: 96192 samples
    EXPECT_EQ(d.segmenter.preRollFrameCount(), 0u);
    EXPECT_EQ(d.segmenter.smoothedProbability(), 0.0f);
    // The smoothing restarted from 0, so a speech run again needs four frames to open.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(d.feed(1.0f).empty());
    const auto events = d.feed(1.0f);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (CommandSegmenterEvent{CommandSegmenterEvent::SpeechStarted{frames(167, 3)}}));
}

TEST(CommandSegmenter, WaitingDoesNotStartOverInTheMiddleOfASpeechRun)
{
    Driver d;
    for (int i = 0; i < 164; ++i)
        EXPECT_TRUE(d.feed(0.0f).empty());
    // Frames 164 to 166 rise to 0.725; the time-out falls on frame 166 (96192 samples) with two
    // of the run's frames pending: the run goes on and frame 167 opens with the whole pre-roll.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(d.feed(1.0f).empty());
    EXPECT_NEAR(d.segmenter.smoothedProbability(), 0.725375f, 1e-6);
    const auto events = d.feed(1.0f);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (CommandSegmenterEvent{CommandSegmenterEvent::SpeechStarted{frames(155, 12)}}));

    // Speech that stops short of opening lets the overdue start-over happen on the first frame
    // that is not heard as speech.
    Driver late;
    for (int i = 0; i < 166; ++i)
        late.feed(0.0f);
    late.feed(1.0f);  // on the time-out: smoothed only 0.35, but heard as speech
    EXPECT_EQ(late.segmenter.preRollFrameCount(), 12u);
    EXPECT_NEAR(late.segmenter.smoothedProbability(), 0.35f, 1e-6);
    late.feed(0.0f);
    EXPECT_EQ(late.segmenter.preRollFrameCount(), 0u);
    EXPECT_EQ(late.segmenter.smoothedProbability(), 0.0f);
}

TEST(CommandSegmenter, ResetDuringRecordingDropsTheSegment)
{
    Driver d;
    for (int i = 0; i < 4; ++i)
        d.feed(1.0f);
    ASSERT_EQ(d.segmenter.segmentState(), CommandSegmenter::SegmentState::recording);
    d.segmenter.reset();
    EXPECT_EQ(d.segmenter.segmentState(), CommandSegmenter::SegmentState::waiting);
    EXPECT_TRUE(d.segmenter.recordedSamples().empty());
    EXPECT_EQ(d.segmenter.smoothedProbability(), 0.0f);
    // The wake-word path: reset, then trigger gives an empty pre-roll.
    const auto started = d.segmenter.trigger();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (CommandSegmenterEvent{CommandSegmenterEvent::SpeechStarted{{}}}));
}
