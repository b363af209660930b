/*
 * Covers the wake word model stage by stage on the CPU provider, apart from one test of the Core
 * ML providers. Samples are brought to 16 kHz as floats, turned into mel frames, cut into sixteen
 * overlapping windows for the embedding, and scored by each loaded classifier under its name. The
 * window arithmetic is tested without a model, the mel stage on its own, and the rest through
 * predict with small classifiers whose scores are known. Errors are checked by kind and often by
 * their exact text.
 */
#include "Backend/Voice/WakeWordModel.h"

#include "Backend/Voice/OnnxEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace WakeWordWindows;

const fs::path kFixtures = fs::path(TORVANE_TEST_SOURCE_DIR) / "Backend/Voice/WakeWordFixtures";

// The length is counted at the given rate: 16000 samples last one second at 16 kHz but two seconds
// at 8 kHz. The peak of 8000 lets later checks tell the 16-bit scale from values scaled to 1.
std::vector<int16_t> tone(size_t count, double hz = 440.0, double rate = 16000.0)
{
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = int16_t(8000.0 * std::sin(2.0 * M_PI * hz * double(i) / rate));
    return out;
}

TEST(WakeWordError, DescriptionsNameTheCaseAndPayload)
{
    struct Case {
        WakeWordError error;
        WakeWordError::Kind kind;
        const char *text;
    };
    // Two rows pin what happens without a payload: a missing resampling reason drops the
    // parentheses altogether, while an empty shape is still printed as [].
    const Case cases[] = {
        {WakeWordError::bundledResourceMissing("melspectrogram.onnx"), WakeWordError::Kind::bundledResourceMissing,
         "Sorvent: bundled resource 'melspectrogram.onnx' is missing."},
        {WakeWordError::classifierNotFound("/models/x.onnx"), WakeWordError::Kind::classifierNotFound,
         "Sorvent: classifier not found at /models/x.onnx."},
        {WakeWordError::modelOutputMissing("score"), WakeWordError::Kind::modelOutputMissing,
         "Sorvent: ONNX model output missing 'score'."},
        {WakeWordError::unexpectedOutputShape("(1, 1, frames, 32)", {1, 97, 32}),
         WakeWordError::Kind::unexpectedOutputShape,
         "Sorvent: unexpected output shape (expected (1, 1, frames, 32), got [1, 97, 32])."},
        {WakeWordError::unexpectedOutputShape("(1, 1)", {}), WakeWordError::Kind::unexpectedOutputShape,
         "Sorvent: unexpected output shape (expected (1, 1), got [])."},
        {WakeWordError::audioOutOfRange(15999), WakeWordError::Kind::audioOutOfRange,
         "Sorvent: audio chunk must resample to 1\u20133 s at 16 kHz (got 15999 samples)."},
        {WakeWordError::unsupportedSampleRate(0), WakeWordError::Kind::unsupportedSampleRate,
         "Sorvent: sample rate 0 Hz cannot be resampled to 16 kHz."},
        {WakeWordError::resamplingFailed(std::nullopt), WakeWordError::Kind::resamplingFailed,
         "Sorvent: resampling failed."},
        {WakeWordError::resamplingFailed("buffer too large"), WakeWordError::Kind::resamplingFailed,
         "Sorvent: resampling failed (buffer too large)."},
        {WakeWordError::runtimeFailure("bad model"), WakeWordError::Kind::runtimeFailure,
         "Sorvent: ONNX Runtime error (bad model)."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

TEST(WakeWordWindows, FirstWindowFrameForFrameCounts)
{
    struct Case {
        int frames;
        std::optional<int> first;
    };
    // A window is 76 frames long and the next starts 8 frames later, so sixteen need 15 x 8 + 76 =
    // 196 frames. With 297 frames 28 windows fit, and skipping the oldest 12 gives first frame 12
    // x 8 = 96.
    const Case cases[] = {
        {0, std::nullopt}, {97, std::nullopt}, {195, std::nullopt},
        {196, 0},  // exactly 16 windows: frames 0, 8, ... 120
        {197, 0},  // the detector's 2 s window
        {203, 0},  // the 7 newest frames are left out
        {204, 8},  // one more stride: the oldest window moves on
        {297, 96},  // 3 s: the newest 16 of 28 windows
    };
    for (const auto &c : cases)
        EXPECT_EQ(firstWindowFrame(c.frames), c.first) << c.frames << " frames";
}

TEST(WakeWordWindows, BatchCopiesSixteenStridedWindowsInOrder)
{
    // An exact fit, a fit with 7 frames left over, and the first count at which the oldest window
    // is dropped.
    for (int frames : {196, 203, 204}) {
        // Each cell holds its own index, so a copied value tells where it came from. The largest,
        // 204 x 32 - 1 = 6527, is still exact in a float.
        std::vector<float> mel(size_t(frames) * kMelBins);
        std::iota(mel.begin(), mel.end(), 0.0f);  // value = frame x 32 + bin
        const auto batch = embeddingBatch(mel, frames);
        // 16 windows x 76 frames x 32 bins.
        ASSERT_EQ(batch.size(), 38912u);
        const int first = *firstWindowFrame(frames);
        for (int k : {0, 1, 15}) {
            for (int j : {0, 75}) {
                for (int b : {0, 31}) {
                    // The batch is laid out by window, then frame, then bin. Window 15, frame 75,
                    // bin 31 gives 36480 + 2400 + 31 = 38911, the last element.
                    const size_t at = size_t(k) * kWindowFrames * kMelBins + size_t(j) * kMelBins + size_t(b);
                    // For 204 frames the first window starts at frame 8, so the last element comes
                    // from frame 8 + 120 + 75 = 203, the newest one.
                    EXPECT_EQ(batch[at], float((first + k * kWindowStride + j) * kMelBins + b))
                        << frames << " frames, window " << k << ", frame " << j << ", bin " << b;
                }
            }
        }
    }
}

TEST(WakeWordWindows, MelValuesMapExactly)
{
    // The three points lie on x / 10 + 2, and their results are exact in a float, so plain
    // equality is enough.
    EXPECT_EQ(melFeature(0.0f), 2.0f);
    EXPECT_EQ(melFeature(10.0f), 3.0f);
    EXPECT_EQ(melFeature(-20.0f), 0.0f);
}

class WakeWordModelTest : public testing::Test {
protected:
    // Starts without classifiers; gtest builds a new fixture for each test, so what one test loads
    // is not seen by the next.
    WakeWordModel model{{}, 16000, ExecutionProvider::cpu};
};

TEST_F(WakeWordModelTest, NoClassifierGivesNoScores)
{
    // No classifier gives an empty map, unlike audio that is too short, which gives a zero for
    // each loaded classifier.
    EXPECT_TRUE(model.predict(tone(32000)).empty());
    EXPECT_TRUE(model.modelNames().empty());
}

TEST_F(WakeWordModelTest, AudioTooShortForSixteenWindowsScoresZero)
{
    model.loadModel(kFixtures / "a" / "phrase.onnx");
    // 0 and 15999 samples are below what the mel stage accepts, yet predict returns zero instead
    // of throwing. 16000 samples give 97 frames, fewer than the 196 that sixteen windows need;
    // 31000 are also still too few.
    for (size_t count : {size_t(0), size_t(15999), size_t(16000), size_t(31000)}) {
        const auto scores = model.predict(tone(count));
        ASSERT_EQ(scores.size(), 1u) << count;
        EXPECT_EQ(scores.at("phrase"), 0.0f) << count;
    }
    // The same classifier scores 0.25 once the audio is long enough, so the zeros above came from
    // the length.
    EXPECT_FLOAT_EQ(model.predict(tone(32000)).at("phrase"), 0.25f);
}

TEST_F(WakeWordModelTest, MelStageAcceptsOneToThreeSeconds)
{
    const MelFrontend mel(WakeWordRuntime::sharedEnvironment(),
                          WakeWordRuntime::makeSessionOptions(ExecutionProvider::cpu));
    // One sample below one second and one above three seconds, the nearest values outside the
    // accepted range.
    for (size_t count : {size_t(15999), size_t(48001)}) {
        const std::vector<float> samples(count, 0.0f);
        try {
            mel.run(samples);
            ADD_FAILURE() << count << " samples accepted";
        } catch (const WakeWordError &error) {
            EXPECT_EQ(error.kind(), WakeWordError::Kind::audioOutOfRange);
            EXPECT_NE(std::string(error.what()).find("(got " + std::to_string(count) + " samples)"), std::string::npos);
        }
    }
    // Both limits themselves are accepted. The frame counts fit samples / 160 - 3: 100 - 3 = 97
    // here and 300 - 3 = 297 below.
    EXPECT_EQ(mel.run(std::vector<float>(16000, 0.0f)).frames, 97);
    const auto full = mel.run(std::vector<float>(48000, 0.0f));
    EXPECT_EQ(full.frames, 297);
    EXPECT_EQ(full.values.size(), 297u * 32u);
}

TEST_F(WakeWordModelTest, LongAudioIsCutToItsOldestThreeSeconds)
{
    const fs::path phrase = fs::path(TORVANE_BUILD_RESOURCE_DIR) / "torvane_v8.onnx";
    model.loadModel(phrase);
    auto audio = tone(60000, 300.0);
    // The first 48000 samples, copied before the tail is overwritten. Both calls should then score
    // identical input, which is why the scores are compared exactly.
    const auto head = std::vector<int16_t>(audio.begin(), audio.begin() + 48000);
    for (size_t i = 48000; i < audio.size(); ++i)
        audio[i] = int16_t(i % 2 ? 20000 : -20000);  // what follows must not matter
    EXPECT_EQ(model.predict(audio).at("torvane_v8"), model.predict(head).at("torvane_v8"));
}

TEST_F(WakeWordModelTest, ClassifiersAreNamedReplacedAndRemoved)
{
    model.loadModel(kFixtures / "a" / "phrase.onnx");
    // One file may be loaded twice under different names; without a name the file's stem is used.
    model.loadModel(kFixtures / "a" / "phrase.onnx", "other");
    EXPECT_FLOAT_EQ(model.predict(tone(32000)).at("phrase"), 0.25f);
    model.loadModel(kFixtures / "b" / "phrase.onnx");  // same stem: replaces the first
    auto names = model.modelNames();
    // Sorted first, because the order of the names is not part of what is being tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other", "phrase"}));
    const auto scores = model.predict(tone(32000));
    EXPECT_FLOAT_EQ(scores.at("phrase"), 0.75f);
    // Replacing "phrase" must not touch the classifier that was loaded from the same file as
    // "other".
    EXPECT_FLOAT_EQ(scores.at("other"), 0.25f);
    EXPECT_FALSE(model.removeModel("absent"));
    EXPECT_TRUE(model.removeModel("other"));
    EXPECT_EQ(model.modelNames(), std::vector<std::string>{"phrase"});
}

TEST_F(WakeWordModelTest, LoadAndScoreFailuresNameTheirCause)
{
    try {
        model.loadModel(kFixtures / "missing.onnx");
        ADD_FAILURE() << "missing classifier accepted";
    } catch (const WakeWordError &error) {
        EXPECT_EQ(error.kind(), WakeWordError::Kind::classifierNotFound);
        EXPECT_EQ(std::string(error.what()),
                  "Sorvent: classifier not found at " + (kFixtures / "missing.onnx").string() + ".");
    }
    model.loadModel(kFixtures / "a" / "phrase.onnx");
    // Loading succeeds although the file has no score output; the fault shows only when predict
    // runs. The good classifier loaded beside it does not save the call, which throws as a whole.
    model.loadModel(kFixtures / "wrong_output.onnx");
    try {
        model.predict(tone(32000));
        ADD_FAILURE() << "a classifier without a score output was accepted";
    } catch (const WakeWordError &error) {
        EXPECT_EQ(error.kind(), WakeWordError::Kind::modelOutputMissing);
        EXPECT_STREQ(error.what(), "Sorvent: ONNX model output missing 'score'.");
    }
    // An output of another element type is not read as float.
    EXPECT_TRUE(model.removeModel("wrong_output"));
    model.loadModel(kFixtures / "int_score.onnx");
    try {
        model.predict(tone(32000));
        ADD_FAILURE() << "an integer score was read as float";
    } catch (const WakeWordError &error) {
        EXPECT_EQ(error.kind(), WakeWordError::Kind::runtimeFailure);
        // Searches for the relevant part, since the message wraps this text in the general wording
        // for runtime errors.
        EXPECT_NE(std::string(error.what()).find("output 'score' holds elements of type 7, not float"),
                  std::string::npos)
            << error.what();
    }
    // A failed prediction changes nothing: without the broken classifier the model scores again.
    EXPECT_TRUE(model.removeModel("int_score"));
    EXPECT_FLOAT_EQ(model.predict(tone(32000)).at("phrase"), 0.25f);
}

TEST(WakeWordModelProviders, CoreMLIsARuntimeFailureWhereItDoesNotExist)
{
    for (auto provider :
         {ExecutionProvider::coreML, ExecutionProvider::coreMLCPUAndGPU, ExecutionProvider::coreMLCPUOnly}) {
        try {
            WakeWordModel model({}, 16000, provider);
            // Ends the whole test, not just this provider, as soon as one of them can be
            // constructed.
            GTEST_SKIP() << "this ONNX Runtime has the Core ML provider";
        } catch (const WakeWordError &error) {
            EXPECT_EQ(error.kind(), WakeWordError::Kind::runtimeFailure);
            // Searching backwards from position 0 can match only at the start, so this checks the
            // prefix and leaves the runtime's own wording open.
            EXPECT_EQ(std::string(error.what()).rfind("Sorvent: ONNX Runtime error (", 0), 0u) << error.what();
        }
    }
}

TEST(WakeWordModelRates, OtherRatesAreResampledUnsupportedOnesRefused)
{
    WakeWordModel at8k({kFixtures / "a" / "phrase.onnx"}, 8000, ExecutionProvider::cpu);
    EXPECT_EQ(at8k.featureSamples({}).size(), 0u);
    // 8 kHz audio doubles in length at 16 kHz (less the resampler's look-ahead), in 16-bit scale.
    const auto floats = at8k.featureSamples(tone(16000, 440.0, 8000.0));
    // 16000 samples at 8 kHz are two seconds, so about 32000 are expected; the lower limit leaves
    // room for the samples the resampler holds back.
    EXPECT_GT(floats.size(), 31000u);
    EXPECT_LE(floats.size(), 32008u);
    // Rules out output scaled to the range -1 to 1: the tone peaks at 8000 and must stay near
    // that.
    EXPECT_GT(*std::max_element(floats.begin(), floats.end()), 6000.0f);
    EXPECT_FLOAT_EQ(at8k.predict(tone(24000, 440.0, 8000.0)).at("phrase"), 0.25f);

    WakeWordModel at16k({}, 16000, ExecutionProvider::cpu);
    // At 16 kHz the samples are just converted, with both ends of the 16-bit range kept as they
    // are.
    EXPECT_EQ(at16k.featureSamples(std::vector<int16_t>{-32768, 0, 32767}), (std::vector<float>{-32768, 0, 32767}));

    try {
        // The rate is checked on construction, before there is any audio to resample.
        WakeWordModel none({}, 0, ExecutionProvider::cpu);
        ADD_FAILURE() << "rate 0 accepted";
    } catch (const WakeWordError &error) {
        EXPECT_STREQ(error.what(), "Sorvent: sample rate 0 Hz cannot be resampled to 16 kHz.");
    }
}

}  // namespace

namespace {

TEST(WakeWordModelRates, EveryWindowIsResampledOnItsOwnAlsoFromSeveralThreads)
{
    WakeWordModel at8k({kFixtures / "a" / "phrase.onnx"}, 8000, ExecutionProvider::cpu);
    const auto window = tone(16000, 440.0, 8000.0);
    const auto first = at8k.featureSamples(window);
    // Exact equality is intended: the same input must not depend on what the resampler handled
    // before it.
    EXPECT_EQ(at8k.featureSamples(window), first) << "the previous window's tail leaked into the next";

    std::vector<std::vector<float>> results(4);
    {
        // The inner scope matters: jthread joins in its destructor, so the threads have finished
        // before the results are read.
        std::vector<std::jthread> threads;
        for (auto &result : results)
            threads.emplace_back([&] {
                // Each thread writes only its own element, and the vector is not resized while
                // they run. The last of the five results is the one compared below.
                for (int i = 0; i < 5; ++i)
                    result = at8k.featureSamples(window);
            });
    }
    for (const auto &result : results)
        EXPECT_EQ(result, first);
}

TEST(OnnxEnvironment, VoiceActivityAndWakeWordShareTheProcessEnvironment)
{
    // Compares addresses, not contents: both names must lead to the same object.
    EXPECT_EQ(&WakeWordRuntime::sharedEnvironment(), &OnnxEnvironment::shared());
}

}  // namespace
