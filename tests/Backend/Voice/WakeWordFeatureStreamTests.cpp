/*
 * Compares features computed step by step over a sliding window with features computed afresh for
 * the whole window, using the real phrase model on the CPU provider. The audio comes from two
 * recordings joined with silence, optionally with noise added, and slide hands out two-second
 * windows together with their end position in the stream. The tests check closeness of embeddings
 * and scores, then the amount of work done through the stream's counters, and finally the same
 * path through the detector.
 */
#include "Backend/Voice/WakeWordDetector.h"
#include "Backend/Voice/WakeWordFeatureStream.h"
#include "Backend/Voice/WakeWordModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace WakeWordWindows;

const fs::path kFixtures = fs::path(TORVANE_TEST_SOURCE_DIR) / "Backend/Voice/WakeWordFixtures";
const fs::path kPhraseModel = fs::path(TORVANE_BUILD_RESOURCE_DIR) / "torvane_v8.onnx";
// Taken from the detector so that the windows made here have the size its ring hands to the
// scorer.
constexpr size_t kWindow = WakeWordDetector::kRingSamples;

std::vector<int16_t> readWav(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Canonical 44-byte-header WAVs: 16 kHz, mono, 16-bit.
    EXPECT_GT(bytes.size(), 44u) << path;
    // The size test comes first because the unsigned subtraction would wrap for a file shorter
    // than the header, and EXPECT_GT does not stop the function.
    std::vector<int16_t> samples(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

// Synthesised speech as the fixtures hold it: words between runs of exact zeros, whose mel values
// sit on the model's floor, 80 dB below the loudest frame, and move with it.
std::vector<int16_t> recordedSpeech()
{
    const auto sentence = readWav(kFixtures / "sentence.wav");
    // The last 1.5 s of the sentence; the recording must hold at least 24000 samples for this
    // iterator to be valid.
    std::vector<int16_t> audio(sentence.end() - 24000, sentence.end());
    const auto phrase = readWav(kFixtures / "torvane.wav");
    audio.insert(audio.end(), phrase.begin(), phrase.end());
    audio.insert(audio.end(), 8000, 0);
    audio.insert(audio.end(), phrase.begin(), phrase.end());
    return audio;
}

// The same speech as a microphone hears it, over a room's noise floor.
std::vector<int16_t> withNoiseFloor(std::vector<int16_t> audio)
{
    // A fixed seed makes the noise the same on each call, so runs are repeatable.
    uint32_t state = 7;
    for (auto &s : audio) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves the top 9 bits, 0 to 511, so the noise lies between -256 and 255. The
        // sum is clamped before the cast because it can leave the 16-bit range: 32700 + 255
        // becomes 32767.
        s = int16_t(std::clamp(int(s) + int(state >> 23) - 256, -32768, 32767));
    }
    return audio;
}

struct StreamFixture : testing::Test {
    std::shared_ptr<WakeWordModel> model =
        std::make_shared<WakeWordModel>(std::vector<fs::path>{kPhraseModel}, 16000, ExecutionProvider::cpu);
};

// Feeds audio in whole steps of the given sizes (repeated) and calls step(window, end) once 2 s
// are in.
template <typename Step> void slide(const std::vector<int16_t> &audio, const std::vector<size_t> &steps, Step step)
{
    // The sizes are used in turn and the end position adds them up. With 333, 1280, 4000, 160 and
    // 20000 the ends are 333, 1613, 5613, 5773, 25773 and so on; the first one with two seconds
    // behind it is 51546.
    for (size_t i = 0, end = steps[0]; end <= audio.size(); end += steps[++i % steps.size()]) {
        if (end >= kWindow)
            step(std::span<const int16_t>(audio.data() + end - kWindow, kWindow), uint64_t(end));
    }
}

TEST_F(StreamFixture, IncrementalFeaturesEqualTheWholeWindowOnesAtEveryStep)
{
    struct Case {
        const char *name;
        std::vector<int16_t> audio;
        std::vector<size_t> steps;
        bool floorMoves;  // the run holds digital silence: frames on a stale floor are made again
    };
    const auto speech = recordedSpeech();
    // 80 ms is 8 frames of 10 ms, one stride of the embedding windows, while 50 ms is 5 frames and
    // does not line up with that stride. The 20000-sample jump is still shorter than the window,
    // so 12000 samples overlap.
    const Case cases[] = {
        {"80 ms steps over silence and speech", speech, {1280}, true},
        {"50 ms steps, as the voice controller predicts", speech, {800}, true},
        {"steps off the 10 ms grid and a long jump", speech, {333, 1280, 4000, 160, 20000}, true},
        {"80 ms steps over a noise floor", withNoiseFloor(speech), {1280}, false},
    };
    for (const auto &c : cases) {
        // A new stream for each case, so that neither kept features nor counters carry over from
        // the one before.
        WakeWordFeatureStream stream(model->melFrontend(), model->embeddingModel());
        int windows = 0;
        float worstEmbedding = 0, worstScore = 0;
        slide(c.audio, c.steps, [&](std::span<const int16_t> window, uint64_t end) {
            const auto whole = model->windowEmbeddings(window);
            const auto incremental = stream.embeddings(window, end);
            // ASSERT leaves only the lambda here, not the test, so a failing window is not counted
            // and the sliding goes on.
            ASSERT_TRUE(whole && incremental) << c.name;
            for (size_t i = 0; i < whole->size(); ++i)
                worstEmbedding = std::max(worstEmbedding, std::fabs((*whole)[i] - (*incremental)[i]));
            const float expected = model->scoreEmbeddings(*whole).at("torvane_v8");
            const float actual = model->scoreEmbeddings(*incremental).at("torvane_v8");
            worstScore = std::max(worstScore, std::fabs(expected - actual));
            ++windows;
        });
        // Without a minimum count the two maxima could stay at zero and pass although no window
        // was compared.
        EXPECT_GT(windows, 10) << c.name;
        EXPECT_LE(worstEmbedding, 1e-3f) << c.name;
        EXPECT_LE(worstScore, 1e-5f) << c.name;
        if (c.floorMoves) {
            // Proves that the run really went through the recomputation of stale frames and did
            // not just happen to match.
            EXPECT_GT(stream.counters().framesAgain, 0u) << c.name;
        }
    }
}

TEST_F(StreamFixture, AnEightyMillisecondStepComputesEightFramesAndOneEmbedding)
{
    WakeWordFeatureStream stream(model->melFrontend(), model->embeddingModel());
    // Stays empty until the first window is done. That one is computed from nothing, so the
    // per-step differences are taken from the second window on.
    std::optional<WakeWordFeatureStream::Counters> before;
    int steps = 0;
    slide(withNoiseFloor(recordedSpeech()), {1280}, [&](std::span<const int16_t> window, uint64_t end) {
        stream.embeddings(window, end);
        const auto after = stream.counters();
        if (before) {
            EXPECT_EQ(after.melFrames - before->melFrames, 8u) << "step " << steps;
            EXPECT_EQ(after.embeddings - before->embeddings, 1u) << "step " << steps;
            ++steps;
        }
        before = after;
    });
    EXPECT_GT(steps, 50);

    // After a reset nothing of the earlier stream is used.
    stream.reset();
    // Taken after the reset, so the difference below holds whether or not a reset clears the
    // counters.
    const auto reset = stream.counters();
    const auto audio = withNoiseFloor(recordedSpeech());
    stream.embeddings(std::span<const int16_t>(audio.data(), kWindow), kWindow);
    // All sixteen embeddings of a window are made again, against one for a step that could build
    // on the window before.
    EXPECT_EQ(stream.counters().embeddings - reset.embeddings, 16u);
}

TEST_F(StreamFixture, DetectorScoresEqualTheModelsOwnPrediction)
{
    WakeWordDetector detector(model, "torvane_v8");
    const auto speech = recordedSpeech();
    const std::vector<int16_t> audio(speech.end() - 88000, speech.end());  // the phrase twice
    // Leaves the ring 800 samples short, so the first callback, at the end of the first full
    // window, completes it.
    detector.append(std::span<const int16_t>(audio.data(), kWindow - 800));
    float worst = 0, best = 0;
    slide(audio, {800}, [&](std::span<const int16_t> window, uint64_t end) {
        // Only the newest step is appended; the ring must supply the rest of the window that the
        // model receives whole.
        detector.append(std::span<const int16_t>(audio.data() + end - 800, 800));
        const float score = detector.predict();
        worst = std::max(worst, std::fabs(score - model->predict(window).at("torvane_v8")));
        best = std::max(best, score);
    });
    EXPECT_LE(worst, 1e-5f);
    EXPECT_GE(best, 0.5f);  // the phrase is heard through the incremental path

    // A reset starts the stream over: the first full ring is scored as a whole window.
    detector.reset();
    detector.append(std::span<const int16_t>(audio.data() + 7, kWindow));
    EXPECT_NEAR(detector.predict(),
                model->predict(std::span<const int16_t>(audio.data() + 7, kWindow)).at("torvane_v8"), 1e-5f);
}

}  // namespace
