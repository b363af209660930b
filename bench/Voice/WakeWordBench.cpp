// Cost of one wake-word step: the detector appends a step of audio and scores its 2 s ring.
// It keeps the previous window's mel frames and embeddings, so an 80 ms step computes 8 mel
// frames and one embedding; the whole-window run is the same score computed from scratch.
// real_time_factor = compute time / audio time per step.
#include "Backend/Voice/WakeWordDetector.h"

#include "Backend/Voice/ModelLocator.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// Test audio as a microphone hears it: a tone under a slow envelope over a room's noise floor
// (about -60 dBFS), continued across calls.
class Signal {
public:
    void fill(std::vector<int16_t> &step)
    {
        for (auto &s : step) {
            m_noise = m_noise * 1664525u + 1013904223u;
            const double floor = (double(m_noise >> 8) / double(1u << 24) - 0.5) * 100.0;
            s = int16_t(6000.0 * std::sin(double(m_t) * 0.07) * std::sin(double(m_t) * 0.0011) + floor);
            ++m_t;
        }
    }

private:
    size_t m_t = 0;
    uint32_t m_noise = 1;
};

void detectorStep(benchmark::State &state, int stepSamples)
{
    WakeWordDetector detector;
    Signal signal;
    std::vector<int16_t> step(size_t(stepSamples), 0);
    while (!detector.isFull()) {
        signal.fill(step);
        detector.append(step);
    }
    detector.predict();
    for (auto _ : state) {
        signal.fill(step);
        detector.append(step);
        benchmark::DoNotOptimize(detector.predict());
    }
    state.counters["real_time_factor"] = benchmark::Counter(double(state.iterations()) * stepSamples / 16000.0,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WakeWordStep80ms(benchmark::State &state)
{
    detectorStep(state, 1280);
}
BENCHMARK(BM_WakeWordStep80ms)->Unit(benchmark::kMillisecond)->UseRealTime();

// The voice controller's least prediction interval: 50 ms steps reuse 11 of the 16 embeddings.
void BM_WakeWordStep50ms(benchmark::State &state)
{
    detectorStep(state, 800);
}
BENCHMARK(BM_WakeWordStep50ms)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same step scored from scratch: mel of the whole 2 s and all 16 embeddings.
void BM_WakeWordStep80msWholeWindow(benchmark::State &state)
{
    WakeWordModel model({locateONNXModel(WakeWordDetector::kPhraseModel)}, 16000, ExecutionProvider::cpu);
    Signal signal;
    std::vector<int16_t> window(32000), step(1280);
    signal.fill(window);
    for (auto _ : state) {
        signal.fill(step);
        window.erase(window.begin(), window.begin() + ptrdiff_t(step.size()));
        window.insert(window.end(), step.begin(), step.end());
        benchmark::DoNotOptimize(model.predict(window));
    }
    state.counters["real_time_factor"] = benchmark::Counter(double(state.iterations()) * 0.080,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WakeWordStep80msWholeWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two shared stages alone, to see where a step's time goes.
void BM_WakeWordMelStage2s(benchmark::State &state)
{
    const auto options = WakeWordRuntime::makeSessionOptions(ExecutionProvider::cpu);
    const MelFrontend mel(WakeWordRuntime::sharedEnvironment(), options);
    std::vector<float> samples(32000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(6000.0 * std::sin(double(i) * 0.07));
    for (auto _ : state)
        benchmark::DoNotOptimize(mel.run(samples));
}
BENCHMARK(BM_WakeWordMelStage2s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WakeWordEmbeddingStage16(benchmark::State &state)
{
    const auto options = WakeWordRuntime::makeSessionOptions(ExecutionProvider::cpu);
    const EmbeddingModel embedding(WakeWordRuntime::sharedEnvironment(), options);
    std::vector<float> windows(16 * 76 * 32);
    for (size_t i = 0; i < windows.size(); ++i)
        windows[i] = float(std::sin(double(i) * 0.01)) + 1.0f;
    for (auto _ : state)
        benchmark::DoNotOptimize(embedding.run(windows, 16));
}
BENCHMARK(BM_WakeWordEmbeddingStage16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
