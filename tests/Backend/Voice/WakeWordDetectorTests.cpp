/*
 * Checks how a detector collects audio in a two-second ring, when it asks for a score and how it
 * is built. The ring tests append ramps of known values and use a scripted scorer that copies what
 * it is given, so a window can be compared sample by sample with the ramp it should hold. The
 * fallback test drives buildWithFallback with a factory that fails on demand and compares the
 * providers tried. The last test loads the real models and plays recordings through the same order
 * of append, then predict.
 */
#include "Backend/Voice/WakeWordDetector.h"

#include "Backend/Voice/VoiceTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(TORVANE_TEST_SOURCE_DIR) / "Backend/Voice/WakeWordFixtures";

// Records every window it is asked to score and answers with preset scores.
class RecordingScorer : public WakeWordScorer {
public:
    // The preset differs from 0.0, the answer of a detector that has not run the model, so a test
    // can tell the two apart.
    WakeWordScores scores{{"torvane_v8", 0.5f}};
    bool fail = false;
    std::vector<std::vector<int16_t>> windows;

    WakeWordScores predict(std::span<const int16_t> samples) override
    {
        // The copy is made before the scripted throw, so a failed call is recorded too and can be
        // compared with its retry.
        windows.emplace_back(samples.begin(), samples.end());
        if (fail)
            throw WakeWordError::runtimeFailure("scripted");
        return scores;
    }
};

// Consecutive calls continue one another: ramp(0, 31999) followed by ramp(31999, 1) equals ramp(0,
// 32000). The modulo keeps values inside int16_t, so sample 31999 is 1999, and a window shifted by
// a few samples still compares unequal.
std::vector<int16_t> ramp(int from, int count)
{
    std::vector<int16_t> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        out[size_t(i)] = int16_t((from + i) % 30000);
    return out;
}

struct DetectorFixture : testing::Test {
    // Must stay above the detector, because members are initialised in declaration order and the
    // detector takes this pointer.
    std::shared_ptr<RecordingScorer> scorer = std::make_shared<RecordingScorer>();
    WakeWordDetector detector{scorer, "torvane_v8"};
};

TEST_F(DetectorFixture, PredictsZeroWithoutAModelRunUntilTwoSecondsArrived)
{
    EXPECT_FALSE(detector.isFull());
    EXPECT_EQ(detector.predict(), 0.0f);
    // One sample short of the 32000 that make two seconds at 16 kHz, to pin the exact boundary.
    detector.append(ramp(0, 31999));
    EXPECT_FALSE(detector.isFull());
    EXPECT_EQ(detector.predict(), 0.0f);
    EXPECT_TRUE(scorer->windows.empty());

    detector.append(ramp(31999, 1));
    EXPECT_TRUE(detector.isFull());
    EXPECT_EQ(detector.predict(), 0.5f);
    ASSERT_EQ(scorer->windows.size(), 1u);
    EXPECT_EQ(scorer->windows[0], ramp(0, 32000));
}

TEST_F(DetectorFixture, WindowIsTheNewestTwoSecondsOldestFirst)
{
    struct Case {
        const char *name;
        std::vector<int> appends;  // sizes of consecutive appends of one running ramp
    };
    // In the first row the second append ends at index 31950, so the 100 samples split into 50 at
    // the end and 50 at the start; the window then begins at sample 64050 - 32000 = 32050. In the
    // third row 70101 samples arrive in total and the window begins at 38101.
    const Case cases[] = {
        {"wraps at the end of the ring", {32000, 31950, 100}},  // write index 31950, then 50
        {"nothing appended changes nothing", {32000, 0, 0}},
        {"one call longer than the ring keeps its last samples", {100, 70001}},
        {"many small buffers", std::vector<int>(90, 512)},
    };
    for (const auto &c : cases) {
        // Hides the fixture's scorer and detector on purpose: each case needs an empty ring and a
        // window count that starts at zero.
        auto scorer = std::make_shared<RecordingScorer>();
        WakeWordDetector detector(scorer, "torvane_v8");
        int total = 0;
        for (int n : c.appends) {
            detector.append(ramp(total, n));
            total += n;
        }
        ASSERT_TRUE(detector.isFull()) << c.name;
        detector.predict();
        ASSERT_EQ(scorer->windows.size(), 1u) << c.name;
        EXPECT_EQ(scorer->windows[0], ramp(total - 32000, 32000)) << c.name;
    }
}

TEST_F(DetectorFixture, ResetEmptiesTheRing)
{
    detector.append(ramp(0, 40000));
    detector.reset();
    EXPECT_FALSE(detector.isFull());
    EXPECT_EQ(detector.predict(), 0.0f);
    // The ramp starts at 7 so that samples left over from before the reset would show up as a
    // mismatch. The single window below also proves that the predict call on the empty ring did
    // not reach the scorer.
    detector.append(ramp(7, 32000));
    detector.predict();
    ASSERT_EQ(scorer->windows.size(), 1u);
    EXPECT_EQ(scorer->windows[0], ramp(7, 32000));
}

TEST_F(DetectorFixture, ScoreIsThePhraseModelsOrZero)
{
    detector.append(ramp(0, 32000));
    struct Case {
        WakeWordScores scores;
        float expected;
    };
    const Case cases[] = {
        {{{"torvane_v8", 0.93f}, {"other", 0.1f}}, 0.93f},
        {{{"other", 0.9f}}, 0.0f},  // another phrase model loaded under another name
        {{}, 0.0f},
    };
    // No audio is appended between the cases, so a full ring is scored anew on each predict call
    // and the result follows the scorer, not an earlier answer.
    for (const auto &c : cases) {
        scorer->scores = c.scores;
        EXPECT_EQ(detector.predict(), c.expected);
    }
}

TEST_F(DetectorFixture, FailedPredictionLeavesTheRingAsItWas)
{
    // 1000 samples more than the ring holds, so the window to preserve is one that has already
    // moved past the start of the ramp.
    detector.append(ramp(0, 33000));
    scorer->fail = true;
    EXPECT_THROW(detector.predict(), WakeWordError);
    scorer->fail = false;
    EXPECT_EQ(detector.predict(), 0.5f);
    // One window from the call that threw and one from the retry.
    ASSERT_EQ(scorer->windows.size(), 2u);
    EXPECT_EQ(scorer->windows[0], scorer->windows[1]);
    EXPECT_TRUE(detector.isFull());
}

TEST(WakeWordDetectorFallback, CoreMLFirstThenOnceOnTheCPU)
{
    struct Case {
        const char *name;
        bool coreMLFails;
        bool cpuFails;
        std::vector<ExecutionProvider> attempts;
        const char *error;  // what the construction reports, if it fails
    };
    const Case cases[] = {
        {"Core ML works", false, false, {ExecutionProvider::coreML}, nullptr},
        {"Core ML missing", true, false, {ExecutionProvider::coreML, ExecutionProvider::cpu}, nullptr},
        {"both fail: the second error",
         true,
         true,
         {ExecutionProvider::coreML, ExecutionProvider::cpu},
         "Sorvent: ONNX Runtime error (cpu)."},
    };
    for (const auto &c : cases) {
        std::vector<ExecutionProvider> attempts;
        auto make = [&](ExecutionProvider provider) -> std::shared_ptr<WakeWordScorer> {
            // Recorded before the scripted failures, so attempts lists the providers tried and not
            // just the one that worked.
            attempts.push_back(provider);
            if (provider == ExecutionProvider::coreML && c.coreMLFails)
                throw WakeWordError::runtimeFailure("coreML");
            if (provider == ExecutionProvider::cpu && c.cpuFails)
                throw WakeWordError::runtimeFailure("cpu");
            return std::make_shared<RecordingScorer>();
        };
        try {
            EXPECT_NE(WakeWordDetector::buildWithFallback(make), nullptr);
            EXPECT_EQ(c.error, nullptr) << c.name;
        } catch (const WakeWordError &error) {
            // Stops the test when a case that should succeed throws, before the missing text would
            // be compared.
            ASSERT_NE(c.error, nullptr) << c.name << ": " << error.what();
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_EQ(attempts, c.attempts) << c.name;
    }
}

TEST(WakeWordDetectorModelFile, MissingPhraseModelFileIsClassifierNotFound)
{
    try {
        WakeWordDetector detector(kFixtures / "absent" / "torvane_v8.onnx");
        FAIL() << "built without a model";
    } catch (const WakeWordError &error) {
        EXPECT_EQ(error.kind(), WakeWordError::Kind::classifierNotFound);
    }
}

std::vector<int16_t> readFixtureWav(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Our fixtures are canonical 44-byte-header WAVs: 16 kHz, mono, 16-bit.
    EXPECT_GT(bytes.size(), 44u) << path;
    // EXPECT_GT does not stop the function, and the unsigned subtraction below would wrap for a
    // file shorter than the header.
    if (bytes.size() <= 44)
        return {};
    std::vector<int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

// Feeds a recording in 50 ms buffers and predicts after each, as the voice controller does while
// it waits for the phrase; returns the highest score.
float highestScore(WakeWordDetector &detector, const std::vector<int16_t> &audio)
{
    float best = 0.0f;
    // 800 samples are 50 ms at 16 kHz. The first 39 buffers give 0.0 because the ring is not yet
    // full, and a remainder shorter than 800 samples is not fed.
    for (size_t at = 0; at + 800 <= audio.size(); at += 800) {
        detector.append(std::span<const int16_t>(audio.data() + at, 800));
        best = std::max(best, detector.predict());
    }
    return best;
}

TEST(WakeWordDetectorPipeline, HearsTheWakePhraseAndNotOrdinarySpeech)
{
    // Built from the application's resources: Core ML does not exist here, so this also
    // covers the fallback to the CPU provider.
    WakeWordDetector detector;
    EXPECT_EQ(detector.modelName(), "torvane_v8");
    const float threshold = VoiceConfiguration{}.wakeThreshold;

    // Voices the phrase model never heard in training.
    EXPECT_GE(highestScore(detector, readFixtureWav(kFixtures / "torvane.wav")), threshold);
    // Without this the ring would still hold the end of the wake phrase while the first buffers of
    // the sentence are scored.
    detector.reset();
    EXPECT_LT(highestScore(detector, readFixtureWav(kFixtures / "sentence.wav")), threshold);
}

}  // namespace
