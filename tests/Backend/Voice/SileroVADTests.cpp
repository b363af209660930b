/*
 * Checks a voice activity detector and the lookup of its model file, mostly with small fixture
 * models whose answers can be worked out by hand. Those models echo their state or their input, so
 * exact equality shows which frame, state and sample reached them. Failures go through one helper
 * that compares the error's kind and text. The last part scores the application's own model on
 * synthetic speech, silence and noise, where only averages and fractions are bounded. Detectors
 * carry state from one prediction to the next, so each test builds its own and scoring resets the
 * stream before each signal.
 */
#include "Backend/Voice/ModelLocator.h"
#include "Backend/Voice/SileroVAD.h"

#include "Backend/Voice/VoiceFixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

using namespace voice_fixtures;

namespace {

// Only builds the path and does not look at the disk, so a test can name a file that is absent and
// leave the complaint to the detector.
std::filesystem::path fixtureModel(const char *name)
{
    return fixturesDirectory() / name;
}

std::vector<int16_t> frameOf(int16_t value)
{
    return std::vector<int16_t>(SileroVAD::frameSamples, value);
}

// Expects `body` to throw an AudioError of `kind` whose description starts with `prefix`.
template <typename Body>
void expectAudioError(Body body, AudioError::Kind kind, const std::string &prefix, bool exact = false)
{
    // Just AudioError is caught here; an exception of another type leaves the helper and fails the
    // test in GoogleTest itself. The failure for a body that does not throw is non-fatal, so the
    // caller's remaining cases still run.
    try {
        body();
        ADD_FAILURE() << "no error; expected " << prefix;
    } catch (const AudioError &error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        if (exact)
            EXPECT_EQ(std::string(error.what()), prefix);
        else
            EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
    }
}

}  // namespace

TEST(SileroVAD, RefusesFramesOfAnotherLengthWithoutTouchingTheStream)
{
    SileroVAD vad(fixtureModel("vad-probe.onnx"));
    // One sample short, one too many, none at all, and a shorter frame of 512: each must be
    // refused before anything is counted.
    for (size_t length : {575u, 577u, 0u, 512u}) {
        const std::vector<int16_t> samples(length, 1);
        expectAudioError([&] { vad.predict(samples); }, AudioError::Kind::invalidAudio,
                         "Invalid audio: Silero VAD expects exactly 576 samples.", true);
    }
    // Had a refused frame been counted, this index would be above 0; had it reached the probe
    // model, the probability would be too.
    const auto decision = vad.predict(frameOf(0));
    EXPECT_EQ(decision.frameIndex, 0);
    EXPECT_EQ(decision.probability, 0.0f);  // the state had not moved either
}

TEST(SileroVAD, CountsFramesAndCarriesStateUntilReset)
{
    // The probe model reports the incoming state's first element and adds 1 to the state.
    SileroVAD vad(fixtureModel("vad-probe.onnx"));
    // The fields are probability, frame index and sample offset. The third frame has seen two
    // earlier runs, so it reports 2.0, index 2 and offset 2 * 576 = 1152.
    const SileroVADDecision expected[] = {{0.0f, 0, 0}, {1.0f, 1, 576}, {2.0f, 2, 1152}};
    for (const auto &e : expected)
        EXPECT_EQ(vad.predict(frameOf(100)), e);
    vad.reset();
    EXPECT_EQ(vad.nextFrameIndex(), 0);
    // After a reset the model sees an all-zero state again, as on a fresh detector.
    EXPECT_EQ(vad.predict(frameOf(100)), (SileroVADDecision{0.0f, 0, 0}));
    // A second frame after the reset shows that counting and state both resume, not just that they
    // were cleared.
    EXPECT_EQ(vad.predict(frameOf(100)), (SileroVADDecision{1.0f, 1, 576}));
}

TEST(SileroVAD, FeedsSamplesAsUnitFloatsAndReadsElementZero)
{
    // This model answers [input[0], input[575]]: the probability is the first sample as fed.
    SileroVAD vad(fixtureModel("vad-first-sample.onnx"));
    struct Case {
        int16_t first;
        float fed;
    };
    // Samples are divided by 32768, so 16384 becomes 0.5 and 32767 stays just below 1. Dividing a
    // 16-bit value by a power of two is exact in a float, which is why plain equality works here.
    const Case cases[] = {{-32768, -1.0f}, {16384, 0.5f}, {1, 1.0f / 32768.0f}, {32767, 32767.0f / 32768.0f}};
    for (const auto &c : cases) {
        // The other samples are -7, a value no case uses, so reading the wrong element cannot give
        // the expected probability by chance.
        auto frame = frameOf(-7);
        frame.front() = c.first;
        EXPECT_EQ(vad.predict(frame).probability, c.fed) << c.first;
    }
}

TEST(SileroVAD, ModelFailuresAreModelErrorsWithTheirTexts)
{
    struct Case {
        const char *model;
        const char *description;
        bool exact;
    };
    // Exact entries pin the whole message, including the order in which several missing names are
    // listed. The load failures pin only the opening, since further text may follow it.
    const Case cases[] = {
        {"vad-no-state.onnx", "Model error: Silero VAD model is missing required inputs: state", true},
        // Missing outputs are only looked at once the inputs are complete.
        {"vad-nothing.onnx", "Model error: Silero VAD model is missing required inputs: input, sr, state", true},
        {"vad-no-next-state.onnx", "Model error: Silero VAD model is missing required outputs: stateN", true},
        {"near-speech.wav", "Model error: Failed to load Silero VAD model: ", false},
        {"does-not-exist.onnx", "Model error: Failed to load Silero VAD model: ", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        // Construction alone has to throw: a model that cannot be used must be reported before the
        // first prediction.
        expectAudioError([&] { SileroVAD vad(fixtureModel(c.model)); }, AudioError::Kind::model, c.description,
                         c.exact);
    }
}

TEST(SileroVAD, FailedPredictionsLeaveTheCountersAlone)
{
    struct Case {
        const char *model;
        const char *description;
        bool exact;
    };
    const Case cases[] = {
        {"vad-empty-output.onnx", "Model error: Silero VAD output `vad_output` was missing or empty.", true},
        {"vad-fixed-512.onnx", "Model error: Silero VAD inference failed: ", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        // Built outside the helper, because these models must load without error and fail only
        // when they run.
        SileroVAD vad(fixtureModel(c.model));
        // The second round proves that a failure neither advances the index nor changes how the
        // next call fails.
        for (int i = 0; i < 2; ++i) {
            expectAudioError([&] { vad.predict(frameOf(5)); }, AudioError::Kind::model, c.description, c.exact);
            EXPECT_EQ(vad.nextFrameIndex(), 0);
        }
    }
}

TEST(SileroVAD, ConcurrentPredictionsRunOneAfterAnother)
{
    SileroVAD vad(fixtureModel("vad-probe.onnx"));
    std::vector<SileroVADDecision> a, b;
    // Each thread fills its own vector, so the detector is the only object the two share.
    auto run = [&vad](std::vector<SileroVADDecision> &out) {
        for (int i = 0; i < 200; ++i)
            out.push_back(vad.predict(frameOf(int16_t(i))));
    };
    std::thread first(run, std::ref(a));
    std::thread second(run, std::ref(b));
    first.join();
    second.join();
    std::set<int64_t> indexes;
    for (const auto *list : {&a, &b}) {
        for (const auto &d : *list) {
            // Each run continued the state the previous one left: state count == frame index.
            EXPECT_EQ(d.probability, float(d.frameIndex));
            EXPECT_EQ(d.sampleOffset, d.frameIndex * 576);
            indexes.insert(d.frameIndex);
        }
    }
    // The set drops repeats, so 2 * 200 calls must leave 400 distinct indexes. Counted from 0 and
    // ending at 399, they have neither a gap nor a duplicate.
    EXPECT_EQ(indexes.size(), 400u);
    EXPECT_EQ(*indexes.rbegin(), 399);
}

TEST(ModelLocator, SearchesModelsThenResourcesModelsThenTheFolderItself)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path root = dir.path().toStdString();
    auto touch = [&](const std::filesystem::path &relative) {
        std::filesystem::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << "x";
    };
    // The same name is placed in two folders with "both" and "nested", so the result shows which
    // folder wins; "root-only" can be found only by the last step of the search.
    touch("vad-locator-root-only.onnx");
    touch("Models/vad-locator-both.onnx");
    touch("vad-locator-both.onnx");
    touch("Resources/Models/vad-locator-nested.onnx");
    touch("vad-locator-nested.onnx");
    std::filesystem::create_directories(root / "Models" / "vad-locator-folder.onnx");  // not a file

    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    // Afterwards the pointer serves only to tell "was unset" from "was set", so that the end of
    // the test can restore either.
    const char *previous = std::getenv("TORVANE_RESOURCE_DIR");
    const std::string saved = previous ? previous : "";
    setenv("TORVANE_RESOURCE_DIR", root.c_str(), 1);

    EXPECT_EQ(locateONNXModel("vad-locator-root-only"), root / "vad-locator-root-only.onnx");
    EXPECT_EQ(locateONNXModel("vad-locator-both"), root / "Models" / "vad-locator-both.onnx");
    EXPECT_EQ(locateONNXModel("vad-locator-nested"), root / "Resources/Models" / "vad-locator-nested.onnx");
    // A directory with the right name does not count as a model, and gives the same error as no
    // entry at all.
    expectAudioError([] { locateONNXModel("vad-locator-folder"); }, AudioError::Kind::resourceMissing,
                     "Missing bundled resource: vad-locator-folder.onnx", true);
    expectAudioError([] { locateONNXModel("vad-locator-nothing"); }, AudioError::Kind::resourceMissing,
                     "Missing bundled resource: vad-locator-nothing.onnx", true);

    if (previous)
        setenv("TORVANE_RESOURCE_DIR", saved.c_str(), 1);
    else
        unsetenv("TORVANE_RESOURCE_DIR");
}

namespace {

struct FrameStats {
    int frames = 0;
    int above = 0;  // frames at or above 0.5
    double sum = 0;
    float max = 0;

    void add(float p)
    {
        ++frames;
        above += p >= 0.5f;
        sum += p;
        max = std::max(max, p);
    }
    // Without frames both ratios are 0 instead of a division by zero.
    double mean() const { return frames ? sum / frames : 0; }
    double fractionAbove() const { return frames ? double(above) / frames : 0; }
};

// Runs a signal through a fresh stream, frame by frame; `select` picks the frames to count.
template <typename Select> FrameStats score(SileroVAD &vad, const std::vector<int16_t> &signal, Select select)
{
    vad.reset();
    FrameStats stats;
    // A tail shorter than a frame is dropped: 80000 samples give 138 frames and leave 512 over.
    for (size_t at = 0; at + 576 <= signal.size(); at += 576) {
        const std::span<const int16_t> frame(signal.data() + at, 576);
        // The frame is predicted before the selection is asked, because skipped frames must still
        // move the model's state along as in a continuous stream.
        const float p = vad.predict(frame).probability;
        if (select(frame))
            stats.add(p);
    }
    return stats;
}

void print(const char *name, const FrameStats &s)
{
    std::printf("%-28s %5d frames  mean %.3f  max %.3f  >=0.5 in %5.1f%%\n", name, s.frames, s.mean(), s.max,
                100.0 * s.fractionAbove());
}

}  // namespace

// The real model on synthetic speech, silence and noise.
TEST(SileroVAD, RealModelTellsSpeechFromSilenceAndNoise)
{
    SileroVAD vad;  // found among the application's resources
    auto all = [](std::span<const int16_t>) { return true; };
    // Voiced stretches of the speech: frames well above the pauses between words.
    auto loud = [](std::span<const int16_t> f) { return levelDB(f) > -35.0; };

    const auto farStats = score(vad, farSpeech(), loud);
    const auto nearStats = score(vad, nearSpeech(), loud);
    // Works on a copy. A tenth of the amplitude is 20 dB less, so the threshold below drops from
    // -35 to -55 to keep choosing about the same frames.
    std::vector<int16_t> quietSpeech = nearSpeech();
    for (auto &s : quietSpeech)
        s = int16_t(s / 10);  // -20 dB
    const auto quietStats = score(vad, quietSpeech, [](std::span<const int16_t> f) { return levelDB(f) > -55.0; });
    const auto silence = score(vad, std::vector<int16_t>(16000 * 5, 0), all);
    const auto roomTone = score(vad, whiteNoise(16000 * 5, -65.0, 1), all);
    const auto hiss = score(vad, whiteNoise(16000 * 5, -30.0, 2), all);
    const auto rumble = score(vad, brownNoise(16000 * 5, -25.0, 3), all);

    // Printed ahead of the checks, so the figures are there to read when a limit is missed.
    print("speech, male voice", farStats);
    print("speech, female voice", nearStats);
    print("speech, female voice -20 dB", quietStats);
    print("digital silence", silence);
    print("room tone, white -65 dBFS", roomTone);
    print("white noise -30 dBFS", hiss);
    print("brown noise -25 dBFS", rumble);

    for (const auto *s : {&farStats, &nearStats, &quietStats}) {
        // Guards against a loudness filter that leaves too few frames for the averages to mean
        // much.
        EXPECT_GT(s->frames, 50);
        EXPECT_GE(s->fractionAbove(), 0.8);
        EXPECT_GE(s->mean(), 0.7);
    }
    for (const auto *s : {&silence, &roomTone, &hiss, &rumble}) {
        EXPECT_LE(s->mean(), 0.1);
        // With 138 frames per signal, 0.02 allows two frames at or above 0.5 (1.4%) but not three
        // (2.2%).
        EXPECT_LE(s->fractionAbove(), 0.02);
    }
}
