// Cost of one wake-word step: the detector scores its whole 2 s ring (mel, 16 embeddings,
// phrase classifier). real_time_factor = compute time / 80 ms of audio per step.
#include "Backend/Voice/WakeWordDetector.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

void BM_WakeWordStep80ms(benchmark::State &state)
{
    WakeWordDetector detector;
    std::vector<int16_t> step(1280);
    size_t t = 0;
    auto fill = [&] {
        for (auto &s : step) {
            s = int16_t(6000.0 * std::sin(double(t) * 0.07) * std::sin(double(t) * 0.0011));
            ++t;
        }
    };
    while (!detector.isFull()) {
        fill();
        detector.append(step);
    }
    for (auto _ : state) {
        fill();
        detector.append(step);
        benchmark::DoNotOptimize(detector.predict());
    }
    state.counters["real_time_factor"] = benchmark::Counter(double(state.iterations()) * 0.080,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WakeWordStep80ms)->Unit(benchmark::kMillisecond)->UseRealTime();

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

