// The voice worker without devices: the test plays the audio thread's part and calls the
// render and capture callbacks itself.
#include "Backend/Voice/VoiceWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The amplitude of 0.3 lies far above the threshold of nonSilent, so only samples next to a zero
// crossing are missed by its count.
std::vector<float> sine(double hz, double seconds, int rate = 24000)
{
    std::vector<float> out(size_t(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = float(0.3 * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

// The worker's callback appends ids while the test polls them, so both sides take the lock and the
// test works on a copy.
struct Played {
    std::mutex lock;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> snapshot()
    {
        std::lock_guard guard(lock);
        return ids;
    }
};

// Pulls output through the render callback in 10 ms blocks until done() holds (or 10 s).
std::vector<float> renderUntil(VoiceWorker &worker, const std::function<bool()> &done)
{
    std::vector<float> out;
    std::vector<float> block(240);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // The size is passed in bytes: 240 floats are 960 bytes, 10 ms at 24 kHz. With the 2 ms
        // sleep, output is pulled at up to about five times real time.
        worker.renderCallback(reinterpret_cast<char *>(block.data()), int64_t(block.size() * sizeof(float)));
        out.insert(out.end(), block.begin(), block.end());
        std::this_thread::sleep_for(2ms);
    }
    return out;
}

size_t nonSilent(const std::vector<float> &samples)
{
    size_t count = 0;
    for (float s : samples)
        count += std::fabs(s) > 1e-4f ? 1 : 0;
    return count;
}

TEST(VoiceWorker, PlaybackPlaysEveryBlockAtTheRateAndReportsThemInOrder)
{
    for (float rate : {1.0f, 0.75f, 2.0f}) {
        // Declared before the worker, so it still exists if the callback runs while the worker is
        // being destroyed.
        Played played;
        VoiceWorker::Results results;
        results.played = [&](std::vector<uint64_t> ids) {
            std::lock_guard guard(played.lock);
            played.ids.insert(played.ids.end(), ids.begin(), ids.end());
        };
        VoiceWorker worker(results, nullptr);
        worker.setPlaybackRate(rate);
        worker.enqueuePlayback(1, sine(220, 1.0));
        worker.enqueuePlayback(2, sine(220, 1.0));
        std::this_thread::sleep_for(20ms);
        const auto out = renderUntil(worker, [&] { return played.snapshot().size() == 2; });
        // Two blocks of 1 s should sound for about 2.67 s at 0.75 and 1 s at 2. Silent output
        // before, between or after them is not counted.
        EXPECT_NEAR(double(nonSilent(out)) / 24000.0, 2.0 / rate, 0.1) << rate;
        // Equality also rules out an id reported twice or in the wrong order.
        EXPECT_EQ(played.snapshot(), (std::vector<uint64_t>{1, 2})) << rate;
        // playedFrames() counts frames after the rate change, so it too shrinks as the rate grows.
        EXPECT_NEAR(double(worker.playedFrames()) / 24000.0, 2.0 / rate, 0.15) << rate;
    }
}

}  // namespace
