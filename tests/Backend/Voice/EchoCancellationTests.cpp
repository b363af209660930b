#include "Backend/Voice/EchoCancellationPipeline.h"
#include "support/MemoryTraceSink.h"

#include "Backend/Voice/VoiceFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <numeric>

using namespace voice_fixtures;

namespace {

using MemorySink = testing_support::MemoryTraceSink;

// Records what reaches the backend; the capture side returns each frame negated so
// the test can tell processed frames from the input.
class RecordingBackend final : public EchoCancellationBackend {
public:
    void analyzeRender(std::span<const int16_t> frame) override
    {
        renderFrames.emplace_back(frame.begin(), frame.end());
        calls.emplace_back('R', frame.front());
    }
    std::vector<int16_t> processCapture(std::span<const int16_t> frame) override
    {
        captureFrames.emplace_back(frame.begin(), frame.end());
        calls.emplace_back('C', frame.front());
        std::vector<int16_t> out(frame.begin(), frame.end());
        for (auto &s : out)
            s = int16_t(-s);
        return out;
    }
    void reset() override { ++resets; }
    void restart() override
    {
        restarts.push_back(renderFrames.size());
        calls.emplace_back('!', 0);
    }

    std::vector<std::vector<int16_t>> renderFrames;
    std::vector<std::vector<int16_t>> captureFrames;
    int resets = 0;
    std::vector<size_t> restarts;  // far frames given before each restart
    std::vector<std::pair<char, int>> calls;  // R(ender), C(apture) with the frame's first sample, ! restart
};

std::vector<int16_t> ramp(size_t count, int16_t start = 1)
{
    std::vector<int16_t> out(count);
    std::iota(out.begin(), out.end(), start);
    return out;
}

struct BridgeDeleter {
    void operator()(ApmBridge *b) const { apm_bridge_destroy(b); }
};
using BridgePtr = std::unique_ptr<ApmBridge, BridgeDeleter>;

}  // namespace

TEST(EchoCancellationPipeline, RegroupsCaptureIntoWholeFrames)
{
    struct Case {
        const char *name;
        std::vector<size_t> inputs;
        std::vector<size_t> outputSizes;
        size_t remainder;
    };
    const Case cases[] = {
        {"100 then 100", {100, 100}, {0, 160}, 40},
        {"341 at once", {341}, {320}, 21},
        {"exactly one frame", {160}, {160}, 0},
        {"empty input", {0}, {0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_unique<RecordingBackend>();
        RecordingBackend *probe = backend.get();
        EchoCancellationPipeline pipeline(std::move(backend));
        std::vector<int16_t> allIn;
        int16_t next = 1;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            const auto in = ramp(c.inputs[i], next);
            next = int16_t(next + c.inputs[i]);
            allIn.insert(allIn.end(), in.begin(), in.end());
            const auto out = pipeline.processCapture(in);
            EXPECT_EQ(out.size(), c.outputSizes[i]);
        }
        std::lock_guard guard(pipeline.lock());
        EXPECT_EQ(pipeline.captureRemainderSize(), c.remainder);
        // Frames reach the backend in order, 160 samples each, with nothing lost or repeated.
        std::vector<int16_t> seen;
        for (const auto &f : probe->captureFrames) {
            EXPECT_EQ(f.size(), 160u);
            seen.insert(seen.end(), f.begin(), f.end());
        }
        EXPECT_EQ(seen, std::vector<int16_t>(allIn.begin(), allIn.begin() + ptrdiff_t(seen.size())));
        EXPECT_EQ(seen.size() + c.remainder, allIn.size());
    }
}

TEST(EchoCancellationPipeline, RenderReachesTheBackendOnlyInWholeFrames)
{
    auto backend = std::make_unique<RecordingBackend>();
    RecordingBackend *probe = backend.get();
    EchoCancellationPipeline pipeline(std::move(backend));
    const auto samples = ramp(160);
    pipeline.analyzeRender(std::span(samples).first(159));
    EXPECT_TRUE(probe->renderFrames.empty());
    pipeline.analyzeRender(std::span(samples).subspan(159));
    ASSERT_EQ(probe->renderFrames.size(), 1u);
    EXPECT_EQ(probe->renderFrames[0], samples);

    pipeline.analyzeRender(std::span(samples).first(50));
    {
        std::lock_guard guard(pipeline.lock());
        EXPECT_EQ(pipeline.renderRemainderSize(), 50u);
        pipeline.resetRender();
        EXPECT_EQ(pipeline.renderRemainderSize(), 0u);
    }
}

TEST(EchoCancellationPipeline, EveryFarFrameGivesTheCancellerOneFrameWhileTheHoldChanges)
{
    // Far frame k is filled with k, the captured frame after it with 1000 + k; a 260 ms delay
    // holds the far end back by 200 ms (20 frames).
    auto backend = std::make_unique<RecordingBackend>();
    RecordingBackend *probe = backend.get();
    EchoCancellationPipeline pipeline(std::move(backend));
    int16_t next = 1;
    auto far = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            const std::vector<int16_t> frame(160, next);
            pipeline.analyzeRender(frame);
            pipeline.processCapture(std::vector<int16_t>(160, int16_t(1000 + next++)));
        }
    };
    auto given = [&](size_t from) {
        std::vector<int> values;
        for (size_t i = from; i < probe->renderFrames.size(); ++i)
            values.push_back(probe->renderFrames[i].front());
        return values;
    };
    using Calls = std::vector<std::pair<char, int>>;
    auto callsSince = [&](size_t from) { return Calls(probe->calls.begin() + ptrdiff_t(from), probe->calls.end()); };

    far(5);  // no delay known: straight through
    EXPECT_EQ(given(0), (std::vector<int>{1, 2, 3, 4, 5}));

    // A change of the hold restarts the canceller and replays what was captured so far, each
    // frame after the far frames known when it came, at the new alignment (all still held back).
    size_t mark = probe->calls.size();
    pipeline.setReportedDelay(260);
    pipeline.processCapture(std::vector<int16_t>(160, 2000));  // taken up with the next captured frame
    Calls expected{{'!', 0}};
    for (int k = 1; k <= 5; ++k)
        expected.insert(expected.end(), {{'R', 0}, {'C', 1000 + k}});
    expected.emplace_back('C', 2000);
    EXPECT_EQ(callsSince(mark), expected);

    // Then one frame per arrival: the frame that arrived twenty frames earlier (silence before
    // the first), so frames 1 to 5 come again, now in line with their echo.
    const size_t afterReplay = probe->renderFrames.size();
    far(22);
    std::vector<int> held(15, 0);
    for (int k = 1; k <= 7; ++k)
        held.push_back(k);
    EXPECT_EQ(given(afterReplay), held);

    // A 50 ms hold: the replay gives far frame k - 5 before the capture that followed frame k.
    mark = probe->calls.size();
    pipeline.setReportedDelay(110);
    pipeline.processCapture(std::vector<int16_t>(160, 3000));
    expected = {{'!', 0}};
    for (int k = 1; k <= 5; ++k)
        expected.insert(expected.end(), {{'R', 0}, {'C', 1000 + k}});
    expected.emplace_back('C', 2000);
    for (int k = 6; k <= 27; ++k)
        expected.insert(expected.end(), {{'R', k - 5}, {'C', 1000 + k}});
    expected.emplace_back('C', 3000);
    EXPECT_EQ(callsSince(mark), expected);
    // The frames it no longer holds are skipped.
    const size_t afterSecondReplay = probe->renderFrames.size();
    far(2);
    EXPECT_EQ(given(afterSecondReplay), (std::vector<int>{8 + 15, 8 + 15 + 1}));

    pipeline.setReportedDelay(130);  // within the figures' wander: the hold stays
    pipeline.processCapture(std::vector<int16_t>(160, 0));
    // Each change of the hold made the canceller start afresh; nothing else did.
    EXPECT_EQ(probe->restarts.size(), 2u);
}

TEST(EchoCancellationPipeline, FarFramesReachTheCancellerOnePerCapturedFrameAtASteadyAlignment)
{
    // Far frame k holds k, captured frames hold 100 and up; each captured chunk comes with the far
    // frames played when it was captured.
    auto backend = std::make_unique<RecordingBackend>();
    RecordingBackend *probe = backend.get();
    EchoCancellationPipeline pipeline(std::move(backend));
    using Calls = std::vector<std::pair<char, int>>;
    int16_t nextNear = 100, nextFar = 1;
    auto capture = [&](int frames, uint64_t farKnown) {
        std::vector<int16_t> samples;
        for (int i = 0; i < frames; ++i)
            samples.insert(samples.end(), 160, nextNear++);
        pipeline.processCapture(samples, nullptr, farKnown);
    };
    auto far = [&](int frames) {
        for (int i = 0; i < frames; ++i)
            pipeline.analyzeRender(std::vector<int16_t>(160, nextFar++));
    };

    capture(1, 0);  // nothing played yet
    far(6);  // a held-up worker's far burst: it waits for the capture
    EXPECT_EQ(probe->calls, (Calls{{'C', 100}}));
    capture(2, 2);  // two frames captured after far frame 2: far frame 1, then 2
    capture(1, 5);  // delivered late (three more far frames played by then): the alignment stays
    capture(1, 4);
    capture(1, 4);  // the far end ran late: while settling, the alignment takes the lowest offset
    EXPECT_EQ(probe->calls, (Calls{{'C', 100}, {'R', 1}, {'C', 101}, {'R', 2}, {'C', 102}, {'R', 3}, {'C', 103},
                                   {'R', 4}, {'C', 104}, {'C', 105}}));

    auto step = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            far(1);
            capture(1, uint64_t(nextFar - 1));
        }
        return nextFar - 1 - probe->renderFrames.back().front();  // far frames played, not yet given
    };
    // Settled (one frame of lead), it stays through captures delivered late in a burst and through
    // a far end that ran late.
    EXPECT_EQ(step(200), 1);
    for (int burst = 0; burst < 2; ++burst) {
        far(8);
        for (int i = 0; i < 8; ++i)
            capture(1, uint64_t(nextFar - 1));
        EXPECT_EQ(step(50), 1);
        for (int i = 0; i < 8; ++i)
            capture(1, uint64_t(nextFar - 1));
        far(8);
        EXPECT_EQ(step(50), 1);
    }
    // The output starts again with a fuller buffer, fifteen frames further ahead: once that is
    // what nearly all of the last two seconds said, the alignment moves.
    far(15);
    EXPECT_EQ(step(100), 16);
    EXPECT_EQ(step(100), 0);

    // Far frames go on by themselves once the capture has fallen half a second behind.
    far(60);
    EXPECT_EQ(probe->renderFrames.back().front(), nextFar - 1 - 50);
}

TEST(EchoCancellationPipeline, AReplayReachesBackOneSecond)
{
    // Three seconds of far and captured frames, then a 1 s hold: the last 100 captured frames
    // are replayed, each after the far frame that arrived a second before it. Only the first
    // sample is set: too quiet for the delay to be measured from the frames themselves.
    auto backend = std::make_unique<RecordingBackend>();
    RecordingBackend *probe = backend.get();
    EchoCancellationPipeline pipeline(std::move(backend));
    auto frame = [](int value) {
        std::vector<int16_t> f(160, 0);
        f[0] = int16_t(value);
        return f;
    };
    for (int k = 1; k <= 300; ++k) {
        pipeline.analyzeRender(frame(k));
        pipeline.processCapture(frame(1000 + k));
    }
    const size_t mark = probe->calls.size();
    pipeline.setReportedDelay(1060);  // held back 100 frames
    pipeline.processCapture(std::vector<int16_t>(160, 0));
    std::vector<int> captures, renders;
    for (size_t i = mark; i < probe->calls.size(); ++i)
        if (probe->calls[i].first != '!')
            (probe->calls[i].first == 'C' ? captures : renders).push_back(probe->calls[i].second);
    std::vector<int> expectedCaptures, expectedRenders;
    for (int k = 201; k <= 300; ++k) {
        expectedCaptures.push_back(1000 + k);
        expectedRenders.push_back(k - 100);
    }
    expectedCaptures.push_back(0);
    EXPECT_EQ(captures, expectedCaptures);
    EXPECT_EQ(renders, expectedRenders);
}

TEST(EchoCancellationPipeline, ResetCaptureDropsTheRemainder)
{
    auto backend = std::make_unique<RecordingBackend>();
    RecordingBackend *probe = backend.get();
    EchoCancellationPipeline pipeline(std::move(backend));
    EXPECT_TRUE(pipeline.processCapture(ramp(100)).empty());
    {
        std::lock_guard guard(pipeline.lock());
        pipeline.resetCapture();
    }
    EXPECT_EQ(probe->resets, 1);
    const auto out = pipeline.processCapture(ramp(160, 1000));
    ASSERT_EQ(probe->captureFrames.size(), 1u);
    EXPECT_EQ(probe->captureFrames[0], ramp(160, 1000));
    EXPECT_EQ(out.front(), -1000);
}

TEST(EchoCancellationPipeline, PassThroughConcatenatesInputsMinusTheLastPartialFrame)
{
    EchoCancellationPipeline pipeline(std::make_unique<PassThroughEchoCancellationBackend>());
    const size_t sizes[] = {37, 500, 3, 160, 1000, 999};
    std::vector<int16_t> in, out;
    int16_t next = -3000;
    for (size_t n : sizes) {
        const auto block = ramp(n, next);
        next = int16_t(next + n);
        in.insert(in.end(), block.begin(), block.end());
        const auto processed = pipeline.processCapture(block);
        out.insert(out.end(), processed.begin(), processed.end());
    }
    const size_t whole = in.size() / 160 * 160;
    EXPECT_EQ(out, std::vector<int16_t>(in.begin(), in.begin() + ptrdiff_t(whole)));
}

TEST(EchoCancellationPipeline, FallsBackToPassThroughWithAWarningWhenTheBridgeIsRefused)
{
    auto sink = std::make_shared<MemorySink>();
    const auto trace = LiveTraceRecorder::make(sink, "audio-capture", "test-session");
    ApmBridgeConfig config = EchoCancellationPipeline::defaultBridgeConfig();
    config.sample_rate = 0;
    EchoCancellationPipeline pipeline(config, trace);
    EXPECT_TRUE(pipeline.isPassThrough());
    const auto in = ramp(320, -100);
    EXPECT_EQ(pipeline.processCapture(in), in);
    ASSERT_EQ(sink->entries().size(), 1u);
    EXPECT_EQ(sink->entries()[0].level, LiveTraceLevel::warning);
    EXPECT_EQ(sink->entries()[0].category, "audio-capture");
    EXPECT_EQ(sink->entries()[0].message, "Echo cancellation unavailable; captured audio passes through unchanged");

    // The working configuration writes nothing.
    sink->clear();
    EchoCancellationPipeline working(EchoCancellationPipeline::defaultBridgeConfig(), trace);
    EXPECT_FALSE(working.isPassThrough());
    EXPECT_TRUE(sink->entries().empty());
}

TEST(EchoCancellationConversions, UnitFloatsAndInt16)
{
    const float floats[] = {1.0f, -1.0f, 0.25f, 2.0f, -2.0f, 0.0f};
    EXPECT_EQ(unitFloatsToInt16(floats), (std::vector<int16_t>{32767, -32767, 8192, 32767, -32768, 0}));
    const int16_t ints[] = {-32768, 16384, 0, 32767};
    const auto unit = int16ToUnitFloats(ints);
    EXPECT_EQ(unit, (std::vector<float>{-1.0f, 0.5f, 0.0f, 32767.0f / 32768.0f}));
}

TEST(ApmBridge, CreationRefusesOnlyMissingRatesOrChannels)
{
    struct Case {
        const char *name;
        ApmBridgeConfig config;
        bool created;
        int delay;
    };
    const Case cases[] = {
        {"defaults", {16000, 1, 1, 80, 1, 0}, true, 80},
        {"sample rate 0", {0, 1, 1, 80, 1, 0}, false, -1},
        {"no capture channels", {16000, 0, 1, 80, 1, 0}, false, -1},
        {"no render channels", {16000, 1, 0, 80, 1, 0}, false, -1},
        {"delay 0 means 80", {16000, 1, 1, 0, 1, 0}, true, 80},
        {"negative delay means 80", {16000, 1, 1, -5, 0, 0}, true, 80},
        {"delay kept", {16000, 1, 1, 120, 1, 1}, true, 120},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BridgePtr bridge(apm_bridge_create(&c.config));
        EXPECT_EQ(bridge != nullptr, c.created);
        EXPECT_EQ(apm_bridge_stream_delay_ms(bridge.get()), c.delay);
        if (bridge) {
            EXPECT_STREQ(apm_bridge_last_error(bridge.get()), "");
        }
    }
    EXPECT_EQ(apm_bridge_create(nullptr), nullptr);
    apm_bridge_destroy(nullptr);  // allowed, does nothing
}

TEST(ApmBridge, ProcessCallsReturnCodes)
{
    const ApmBridgeConfig config{16000, 1, 1, 80, 1, 0};
    BridgePtr bridge(apm_bridge_create(&config));
    ASSERT_TRUE(bridge);
    std::vector<float> in(320, 0.1f), out(320, 0.0f);
    ApmBridge *b = bridge.get();

    // Each call's code; the error texts follow below, one call at a time.
    struct Case {
        const char *name;
        int code;
        int expected;
    };
    const Case cases[] = {
        {"reverse ok", apm_bridge_process_reverse(b, in.data(), 160, 1), 0},
        {"capture ok", apm_bridge_process_capture(b, in.data(), out.data(), 160, 1), 0},
        {"reverse null handle", apm_bridge_process_reverse(nullptr, in.data(), 160, 1), -1},
        {"reverse null data", apm_bridge_process_reverse(b, nullptr, 160, 1), -1},
        {"reverse no frames", apm_bridge_process_reverse(b, in.data(), 0, 1), -1},
        {"reverse no channels", apm_bridge_process_reverse(b, in.data(), 160, 0), -1},
        {"capture null handle", apm_bridge_process_capture(nullptr, in.data(), out.data(), 160, 1), -1},
        {"capture null input", apm_bridge_process_capture(b, nullptr, out.data(), 160, 1), -1},
        {"capture null output", apm_bridge_process_capture(b, in.data(), nullptr, 160, 1), -1},
        {"capture no frames", apm_bridge_process_capture(b, in.data(), out.data(), 0, 1), -1},
        {"reverse two channels", apm_bridge_process_reverse(b, in.data(), 160, 2), -2},
        {"capture two channels", apm_bridge_process_capture(b, in.data(), out.data(), 160, 2), -2},
        {"restart", apm_bridge_restart(b), 0},
        {"capture after restart", apm_bridge_process_capture(b, in.data(), out.data(), 160, 1), 0},
        {"restart null handle", apm_bridge_restart(nullptr), -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.code, c.expected) << c.name;

    // Error texts, one call at a time.
    BridgePtr fresh(apm_bridge_create(&config));
    EXPECT_EQ(apm_bridge_process_capture(fresh.get(), in.data(), out.data(), 160, 2), -2);
    EXPECT_STREQ(apm_bridge_last_error(fresh.get()), "capture channel count does not match APM config");
    EXPECT_EQ(apm_bridge_process_capture(fresh.get(), nullptr, out.data(), 160, 1), -1);
    EXPECT_STREQ(apm_bridge_last_error(fresh.get()), "capture channel count does not match APM config");
    EXPECT_EQ(apm_bridge_process_reverse(fresh.get(), in.data(), 160, 3), -2);
    EXPECT_STREQ(apm_bridge_last_error(fresh.get()), "reverse channel count does not match APM config");

    // Another block length would make the library read past the buffer: refused, input copied.
    std::vector<float> shortIn(100, 0.3f), shortOut(100, 0.0f);
    EXPECT_NE(apm_bridge_process_capture(fresh.get(), shortIn.data(), shortOut.data(), 100, 1), 0);
    EXPECT_EQ(shortOut, shortIn);
    EXPECT_NE(apm_bridge_process_reverse(fresh.get(), shortIn.data(), 100, 1), 0);
}

TEST(ApmBridge, OutputStaysInTheUnitRange)
{
    const ApmBridgeConfig config{16000, 1, 1, 80, 0, 0};
    BridgePtr bridge(apm_bridge_create(&config));
    std::vector<float> loud(160), out(160);
    for (size_t i = 0; i < loud.size(); ++i)
        loud[i] = (i % 2 ? 3.0f : -3.0f) * float(i % 7) / 6.0f;
    for (int block = 0; block < 20; ++block) {
        ASSERT_EQ(apm_bridge_process_capture(bridge.get(), loud.data(), out.data(), 160, 1), 0);
        for (float v : out) {
            EXPECT_LE(v, 1.0f);
            EXPECT_GE(v, -1.0f);
        }
    }
}

TEST(WebRTCApmEchoCancellationBackend, RejectedCaptureFrameComesBackBitForBit)
{
    // A handle configured for two capture channels refuses the backend's mono frames.
    const ApmBridgeConfig config{16000, 2, 1, 80, 1, 0};
    WebRTCApmEchoCancellationBackend backend(apm_bridge_create(&config), 1);
    std::vector<int16_t> frame = ramp(160, -80);
    frame[3] = -32768;
    frame[4] = 32767;
    EXPECT_EQ(backend.processCapture(frame), frame);
    // Far-end frames it refuses are dropped without harm.
    backend.analyzeRender(frame);
}

namespace {

// A room: the far end comes back delayed and attenuated, with a few weaker reflections.
std::vector<double> echoOf(const std::vector<int16_t> &far, size_t total, int delayMs)
{
    struct Tap {
        int delaySamples;
        double gain;
    };
    const int d = delayMs * 16;
    const Tap taps[] = {{d, 0.5}, {d + 37, -0.2}, {d + 131, 0.12}, {d + 290, -0.06}, {d + 517, 0.03}};
    std::vector<double> out(total, 0.0);
    for (size_t n = 0; n < total; ++n) {
        for (const auto &t : taps) {
            if (n >= size_t(t.delaySamples) && n - size_t(t.delaySamples) < far.size())
                out[n] += t.gain * far[n - size_t(t.delaySamples)];
        }
    }
    return out;
}

struct Stretch {
    size_t begin, end;  // samples
};

double levelOver(const std::vector<int16_t> &s, Stretch r)
{
    return levelDB(std::span<const int16_t>(s.data() + r.begin, r.end - r.begin));
}

}  // namespace

// Far-end speech is played; the microphone hears its echo and, later, a second voice.
// Timeline (s): 0-8 echo only; 8-14.7 near voice alone; 14.7-21.4 both at once; 21.4-26 echo only.
TEST(EchoCancellationPipeline, RemovesEchoAndKeepsTheNearVoice)
{
    const auto far = farSpeech();
    const auto nearVoice = nearSpeech();
    constexpr size_t kRate = 16000;
    const size_t nearLen = nearVoice.size();
    const size_t total = 26 * kRate;
    const size_t doubleTalkStart = 8 * kRate + nearLen;

    // What is played: far[0, 8 s), silence while the user talks, far[8 s, ...) over the user, far again.
    std::vector<int16_t> played(total, 0);
    std::copy_n(far.begin(), 8 * kRate, played.begin());
    const size_t secondPart = std::min(far.size() - 8 * kRate, nearLen);
    std::copy_n(far.begin() + 8 * kRate, secondPart, played.begin() + ptrdiff_t(doubleTalkStart));
    const size_t lastStart = doubleTalkStart + nearLen;
    std::copy_n(far.begin(), total - lastStart, played.begin() + ptrdiff_t(lastStart));

    std::vector<int16_t> talker(total, 0);
    std::copy(nearVoice.begin(), nearVoice.end(), talker.begin() + 8 * kRate);
    std::copy(nearVoice.begin(), nearVoice.end(), talker.begin() + ptrdiff_t(doubleTalkStart));

    const Stretch echoOnly1{2 * kRate, 8 * kRate};
    const Stretch nearOnly{8 * kRate + kRate / 2, 8 * kRate + nearLen};
    const Stretch doubleTalk{doubleTalkStart + kRate / 2, doubleTalkStart + nearLen};
    const Stretch echoOnly2{lastStart + kRate / 2, total};

    // The pipeline measures the delay and holds the far end back by all but a short rest, which
    // the canceller finds itself: it converges in the first seconds at every delay.
    struct Case {
        int delayMs;
        bool convergesEarly;
    };
    for (const Case c : {Case{40, true}, Case{80, true}, Case{120, true}, Case{200, true}}) {
        const int delayMs = c.delayMs;
        SCOPED_TRACE(delayMs);
        const auto echo = echoOf(played, total, delayMs);
        const auto noise = whiteNoise(total, -70.0, 7);
        std::vector<int16_t> mic(total);
        for (size_t n = 0; n < total; ++n)
            mic[n] = int16_t(std::clamp(std::lround(echo[n] + talker[n] + noise[n]), -32768L, 32767L));

        EchoCancellationPipeline pipeline(EchoCancellationPipeline::defaultBridgeConfig(), nullptr);
        ASSERT_FALSE(pipeline.isPassThrough());
        std::vector<int16_t> out;
        out.reserve(total);
        // 20 ms device buffers; each played buffer reaches the canceller before the captured one.
        constexpr size_t kBuffer = 320;
        for (size_t at = 0; at + kBuffer <= total; at += kBuffer) {
            pipeline.analyzeRender(std::span<const int16_t>(played.data() + at, kBuffer));
            const auto processed = pipeline.processCapture(std::span<const int16_t>(mic.data() + at, kBuffer));
            out.insert(out.end(), processed.begin(), processed.end());
        }
        ASSERT_EQ(out.size(), total);

        const double drop1 = levelOver(mic, echoOnly1) - levelOver(out, echoOnly1);
        const double drop2 = levelOver(mic, echoOnly2) - levelOver(out, echoOnly2);
        const double nearChange = levelOver(out, nearOnly) - levelOver(talker, nearOnly);
        const double doubleTalkChange = levelOver(out, doubleTalk) - levelOver(talker, doubleTalk);
        std::printf(
            "delay %3d ms: echo drop %.1f dB then %.1f dB; near voice %+.1f dB alone, %+.1f dB in double talk\n",
            delayMs, drop1, drop2, nearChange, doubleTalkChange);
        if (c.convergesEarly) {
            EXPECT_GE(drop1, 25.0);
        }
        EXPECT_GE(drop2, 25.0);
        EXPECT_LE(std::abs(nearChange), 3.0);
    }
}
