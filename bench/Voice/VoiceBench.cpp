// Cost of the capture path's stages on real speech, each as real_time_factor = CPU time /
// duration of the audio processed (0.05 = 5% of one core).
#include "Backend/Voice/CommandSegmenter.h"
#include "Backend/Voice/EchoCancellationPipeline.h"
#include "Backend/Voice/PCMResampler.h"
#include "Backend/Voice/SileroVAD.h"
#include "Backend/Voice/VoiceFixtures.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

namespace {

void setRealTimeFactor(benchmark::State &state, double audioSecondsPerIteration)
{
    state.counters["real_time_factor"] = benchmark::Counter(double(state.iterations()) * audioSecondsPerIteration,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const std::vector<int16_t> &speech()
{
    static const std::vector<int16_t> samples = voice_fixtures::farSpeech();
    return samples;
}

// One 576-sample (36 ms) voice-activity frame, walking through the speech fixture.
void BM_VoiceActivityFrame(benchmark::State &state)
{
    SileroVAD vad;
    const auto &audio = speech();
    size_t at = 0;
    for (auto _ : state) {
        if (at + 576 > audio.size())
            at = 0;
        benchmark::DoNotOptimize(vad.predict(std::span<const int16_t>(audio.data() + at, 576)));
        at += 576;
    }
    setRealTimeFactor(state, 0.036);
}
BENCHMARK(BM_VoiceActivityFrame)->Unit(benchmark::kMicrosecond);

// One 10 ms echo-cancellation step as the voice worker runs it: a far-end frame in, then the
// captured frame (its echo, delayed by the argument in ms, at about -10 dB) through the canceller,
// the delay measurement and the double-talk check that decides whether it may open a segment.
// The first seconds (delay found, the far end held back) run before the timing.
void BM_EchoCancellationFrame(benchmark::State &state)
{
    EchoCancellationPipeline pipeline;
    const auto &far = speech();
    const auto delay = size_t(state.range(0)) * 16;
    std::vector<int16_t> near(far.size());
    for (size_t i = delay; i < far.size(); ++i)
        near[i] = int16_t(far[i - delay] / 3);
    std::vector<uint8_t> mayOpen;
    size_t at = 0;
    auto step = [&] {
        if (at + 160 > far.size())
            at = 0;
        pipeline.analyzeRender(std::span<const int16_t>(far.data() + at, 160));
        mayOpen.clear();
        auto out = pipeline.processCapture(std::span<const int16_t>(near.data() + at, 160), &mayOpen);
        at += 160;
        return out;
    };
    for (int i = 0; i < 300; ++i)
        step();
    for (auto _ : state)
        benchmark::DoNotOptimize(step());
    setRealTimeFactor(state, 0.010);
    std::lock_guard guard(pipeline.lock());
    state.counters["delay_in_use_ms"] = pipeline.delayInUse();
}
BENCHMARK(BM_EchoCancellationFrame)->Arg(80)->Arg(250)->Arg(400)->Unit(benchmark::kMicrosecond);

// A new far-end hold (the sound server's delay changed): the canceller starts afresh and is given
// the last second of capture again, then the frame that came. Paid once per change, on the voice
// worker's thread; the capture here hears no echo, so no measured delay takes over.
void BM_EchoCancellationRealignment(benchmark::State &state)
{
    EchoCancellationPipeline pipeline;
    const auto &far = speech();
    const auto near = voice_fixtures::whiteNoise(far.size(), -60.0, 5);
    size_t at = 0;
    auto step = [&] {
        if (at + 160 > far.size())
            at = 0;
        pipeline.analyzeRender(std::span<const int16_t>(far.data() + at, 160));
        auto out = pipeline.processCapture(std::span<const int16_t>(near.data() + at, 160));
        at += 160;
        return out;
    };
    for (int i = 0; i < 200; ++i)
        step();
    bool longer = true;
    for (auto _ : state) {
        pipeline.setReportedDelay(longer ? 400 : 100);
        longer = !longer;
        benchmark::DoNotOptimize(step());
    }
}
BENCHMARK(BM_EchoCancellationRealignment)->Unit(benchmark::kMicrosecond);

// One second of audio through a resampler, in device-sized blocks.
void resampleOneSecond(benchmark::State &state, PCMFormat in, PCMFormat out, uint32_t blockFrames)
{
    PCMResampler resampler(in, out);
    std::vector<float> interleaved(size_t(blockFrames) * size_t(in.channels));
    for (size_t i = 0; i < interleaved.size(); ++i)
        interleaved[i] =
            float(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * double(i / size_t(in.channels)) / in.sampleRate));
    PCMResampler toInput(PCMFormat{in.sampleRate, PCMSampleType::float32, in.channels, true}, in);
    const PCMBuffer block = toInput.convert(
        PCMBuffer::fromFloat(PCMFormat{in.sampleRate, PCMSampleType::float32, in.channels, true}, interleaved));
    const int blocksPerSecond = int(std::lround(in.sampleRate / blockFrames));
    for (auto _ : state) {
        for (int i = 0; i < blocksPerSecond; ++i)
            benchmark::DoNotOptimize(resampler.convert(block));
    }
    setRealTimeFactor(state, double(blocksPerSecond) * blockFrames / in.sampleRate);
}

// Capture: the device's format to 16 kHz mono 16-bit, 10 ms device buffers.
void BM_ResampleSecond_Capture48kStereoFloat(benchmark::State &state)
{
    resampleOneSecond(state, {48000, PCMSampleType::float32, 2, true}, PCMFormat::int16Mono(16000), 480);
}
BENCHMARK(BM_ResampleSecond_Capture48kStereoFloat)->Unit(benchmark::kMicrosecond);

void BM_ResampleSecond_Capture44kStereoInt16(benchmark::State &state)
{
    resampleOneSecond(state, {44100, PCMSampleType::int16, 2, true}, PCMFormat::int16Mono(16000), 441);
}
BENCHMARK(BM_ResampleSecond_Capture44kStereoInt16)->Unit(benchmark::kMicrosecond);

// Render tap: played 24 kHz float to the canceller's 16 kHz far end, 240-frame buffers.
void BM_ResampleSecond_FarEnd24kTo16k(benchmark::State &state)
{
    resampleOneSecond(state, PCMFormat::float32Mono(24000), PCMFormat::int16Mono(16000), 240);
}
BENCHMARK(BM_ResampleSecond_FarEnd24kTo16k)->Unit(benchmark::kMicrosecond);

// Playback: assistant audio at 24 kHz to a 48 kHz stereo output.
void BM_ResampleSecond_Playback24kTo48kStereo(benchmark::State &state)
{
    resampleOneSecond(state, PCMFormat::float32Mono(24000), {48000, PCMSampleType::int16, 2, true}, 480);
}
BENCHMARK(BM_ResampleSecond_Playback24kTo48kStereo)->Unit(benchmark::kMicrosecond);

// The whole always-on capture path for one second: 48 kHz stereo device buffers to 16 kHz,
// echo cancellation against the far end (which is itself resampled from 24 kHz), voice
// activity on every 576-sample frame and the segmenter.
void BM_CapturePathSecond(benchmark::State &state)
{
    const PCMFormat device{48000, PCMSampleType::float32, 2, true};
    PCMResampler capture(device, PCMFormat::int16Mono(16000));
    PCMResampler farEnd(PCMFormat::float32Mono(24000), PCMFormat::int16Mono(16000));
    EchoCancellationPipeline pipeline;
    SileroVAD vad;
    CommandSegmenter segmenter(VoiceConfiguration{}, 16000, 576);

    // Device buffers made from the speech fixture (upsampled once, outside the timing).
    const auto &audio = speech();
    PCMResampler up(PCMFormat::int16Mono(16000), device);
    const PCMBuffer deviceAudio = up.convert(PCMBuffer::fromInt16(PCMFormat::int16Mono(16000), audio));
    const auto deviceSamples = deviceAudio.floatSamples();
    const std::vector<float> played(240, 0.05f);
    const PCMBuffer farBlock = PCMBuffer::fromFloat(PCMFormat::float32Mono(24000), played);

    std::vector<int16_t> vadBuffer;
    size_t at = 0;
    for (auto _ : state) {
        for (int block = 0; block < 100; ++block) {  // 100 x 10 ms
            if ((at + 480) * 2 > deviceSamples.size())
                at = 0;
            const auto far16k = farEnd.convertToInt16(farBlock);  // 240 frames = 10 ms at 24 kHz
            if (far16k)
                pipeline.analyzeRender(*far16k);
            const auto mic = capture.convertToInt16(
                PCMBuffer::fromFloat(device, std::span<const float>(deviceSamples.data() + at * 2, 480 * 2)));
            at += 480;
            if (!mic)
                continue;
            const auto processed = pipeline.processCapture(*mic);
            vadBuffer.insert(vadBuffer.end(), processed.begin(), processed.end());
            while (vadBuffer.size() >= 576) {
                const std::span<const int16_t> frame(vadBuffer.data(), 576);
                const float p = vad.predict(frame).probability;
                benchmark::DoNotOptimize(segmenter.process(frame, p));
                vadBuffer.erase(vadBuffer.begin(), vadBuffer.begin() + 576);
            }
        }
    }
    setRealTimeFactor(state, 1.0);
}
BENCHMARK(BM_CapturePathSecond)->Unit(benchmark::kMillisecond);

}  // namespace

