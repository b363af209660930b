// The voice worker in always-on listening with echo cancellation, driven as the audio threads
// drive it (the 24 kHz output pulled and a 24 kHz microphone delivered in 10 ms blocks), with the
// played voice coming back through a room after an output delay. The model's first reply must not
// open a segment by its own echo; the user talking over it must. The test hands every block to
// the worker itself, so the outcome does not depend on how threads are scheduled.
#include "Backend/Voice/PCMResampler.h"
#include "Backend/Voice/SileroVAD.h"
#include "Backend/Voice/WakeWordDetector.h"
#include "Backend/Voice/VoiceWorker.h"
#include "Backend/Voice/VoiceFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>

using namespace std::chrono_literals;
using namespace voice_fixtures;

namespace {

constexpr size_t kRate = 16000;  // Hz after the capture path
constexpr size_t kDeviceRate = 24000;  // Hz of the output and of the microphone
constexpr size_t kBlock = kDeviceRate / 100;  // 10 ms, both ways

// A room with an RT60 of about 300 ms: the direct sound, then sparse reflections decaying
// by 60 dB over 300 ms (tap positions in samples at kDeviceRate).
std::vector<std::pair<size_t, double>> roomTaps()
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> gap(24, 96);
    std::bernoulli_distribution sign(0.5);
    std::vector<std::pair<size_t, double>> taps{{0, 0.6}};
    for (size_t at = 60; at < kDeviceRate * 3 / 10; at += size_t(gap(rng))) {
        const double decay = std::pow(10.0, -3.0 * double(at) / (0.3 * kDeviceRate));
        taps.emplace_back(at, (sign(rng) ? 0.25 : -0.25) * decay);
    }
    return taps;
}

std::vector<float> toDeviceRate(const std::vector<int16_t> &samples)
{
    PCMResampler up(PCMFormat::int16Mono(kRate), PCMFormat::float32Mono(kDeviceRate));
    return up.convert(PCMBuffer::fromInt16(PCMFormat::int16Mono(kRate), samples)).floatSamples();
}

struct Scene {
    int delayMs;  // output path: written to the output until heard back at the microphone
    int reportedMs;  // what the sound server says of it (-1: nothing)
    // A busy machine: the worker is held up for this long every second (0: never), while the
    // audio threads go on playing and capturing.
    int stallMs = 0;
};

struct Outcome {
    std::vector<int16_t> mic;  // at kDeviceRate
    std::vector<int16_t> processed;  // at kRate
    std::vector<float> probability;  // per 576-sample frame, as the segmenter saw it
    std::vector<size_t> segmentStarts;  // sample positions in processed
};

// Runs fn on the worker thread between its turns and waits until the worker has also processed
// what fn delivered. Every audio callback goes through here, so the order in which the worker
// sees far end, capture and playback is fixed by the test alone, not by thread timing.
void onWorker(VoiceWorker &worker, const std::function<void()> &fn)
{
    std::promise<void> done;
    worker.run(fn);
    worker.drainCapture([&done] { done.set_value(); });
    done.get_future().wait();
}

// Plays `reply` from 0.5 s on; the user says `talker` from talkAt (samples at kDeviceRate).
// The output is pulled and the microphone delivered in 10 ms blocks, one or the other now and
// then a block late (as two audio threads deliver them), in an order fixed by the seed. With
// stalls, the worker then takes up all the blocks of a stall at once.
Outcome run(const Scene &scene, const std::vector<int16_t> &reply, const std::vector<int16_t> &talker, size_t talkAt,
            size_t total, uint32_t seed)
{
    std::mutex lock;
    Outcome outcome;
    VoiceWorker::Results results;
    results.voiceFrame = [&](uint64_t, VoiceFrameResult result) {
        std::lock_guard guard(lock);
        for (const auto &event : result.events) {
            if (std::holds_alternative<CommandSegmenterEvent::SpeechStarted>(event.value))
                outcome.segmentStarts.push_back(outcome.processed.size());
        }
        outcome.processed.insert(outcome.processed.end(), result.frame.begin(), result.frame.end());
        outcome.probability.push_back(result.probability);
    };
    VoiceWorker worker(results, nullptr);
    auto detectors = std::make_shared<VoiceWorker::Detectors>();
    detectors->vad = std::make_unique<SileroVAD>();
    worker.installDetectors(detectors);
    worker.setOutputLatency(scene.reportedMs);
    worker.setInputLatency(scene.reportedMs < 0 ? -1 : 0);
    worker.startCapture(PCMFormat::int16Mono(kDeviceRate), CaptureMode::voiceProcessingBypassed,
                        CaptureConsumer::voiceActivity, 1);

    const std::vector<float> replyFloat = toDeviceRate(reply);
    const std::vector<float> talkerFloat = toDeviceRate(talker);
    const auto taps = roomTaps();
    const auto noise = whiteNoise(total, -65.0, 3);
    // More than two blocks, so a block late never holds back the echo of a microphone block.
    const size_t shift = size_t(scene.delayMs) * kDeviceRate / 1000;

    std::vector<float> played;  // everything the output pulled, in order
    std::vector<std::vector<int16_t>> micBlocks;
    size_t rendered = 0, delivered = 0;
    auto render = [&] {
        std::vector<float> block(kBlock);
        worker.renderCallback(reinterpret_cast<char *>(block.data()), int64_t(block.size() * sizeof(float)));
        played.insert(played.end(), block.begin(), block.end());
        ++rendered;
    };
    auto deliver = [&] {
        worker.captureCallback(reinterpret_cast<const char *>(micBlocks[delivered].data()),
                               int64_t(kBlock * sizeof(int16_t)));
        ++delivered;
    };
    std::mt19937 rng(seed);
    std::bernoulli_distribution late(0.3);
    const size_t steps = total / kBlock;
    const size_t stallSteps = size_t(scene.stallMs / 10);
    std::optional<std::promise<void>> stalled;  // the worker waits for it
    for (size_t step = 0; step < steps; ++step) {
        if (step == 50) {
            worker.enqueuePlayback(1, replyFloat);
            onWorker(worker, [] { });  // queued before the next pull, as the model's audio arrives
        }
        // This step's microphone block hears what was played shift samples earlier.
        std::vector<int16_t> mic(kBlock);
        for (size_t i = 0; i < kBlock; ++i) {
            const size_t n = step * kBlock + i;
            double v = noise[n];
            for (const auto &[at, gain] : taps) {
                if (n >= shift + at) {
                    const size_t k = n - shift - at;
                    v += gain * (k < played.size() ? played[k] : 0.0f) * 32767.0;
                }
            }
            if (n >= talkAt && n - talkAt < talkerFloat.size())
                v += talkerFloat[n - talkAt] * 32767.0;
            mic[i] = int16_t(std::clamp(std::lround(v), -32768L, 32767L));
        }
        outcome.mic.insert(outcome.mic.end(), mic.begin(), mic.end());
        micBlocks.push_back(std::move(mic));

        // Held up from 0.7 s into every second (the reply starts at 0.5 s): the audio threads hand over
        // the blocks meanwhile.
        if (stallSteps > 0 && step % 100 == 70) {
            stalled.emplace();
            // Once the worker is inside, nothing the audio threads hand over is taken up until it
            // is let go.
            std::promise<void> inside;
            worker.run([held = stalled->get_future().share(), &inside] {
                inside.set_value();
                held.wait();
            });
            inside.get_future().wait();
        }
        if (stalled) {
            render();
            deliver();
            if (step % 100 == 70 + stallSteps - 1 || step + 1 == steps) {
                stalled->set_value();
                stalled.reset();
                onWorker(worker, [] { });
            }
            continue;
        }
        // Whatever is due by the end of the step goes now; one of the two may come a block late.
        const bool last = step + 1 == steps;
        const size_t renderTo = !last && rendered == step && late(rng) ? step : step + 1;
        const size_t deliverTo = !last && delivered == step && renderTo == step + 1 && late(rng) ? step : step + 1;
        onWorker(worker, [&] {
            while (rendered < renderTo)
                render();
            while (delivered < deliverTo)
                deliver();
        });
    }
    std::lock_guard guard(lock);
    return outcome;
}

}  // namespace

TEST(EchoScene, FirstReplyIsNotCutByItsEchoAndTheUserStillOpensASegment)
{
    const auto far = farSpeech();
    const auto nearVoice = nearSpeech();
    ASSERT_GT(far.size(), 12 * kRate);
    const double replyAt = 0.5;  // s
    const double talkAt = replyAt + 9.0;  // the user talks over the reply's tenth second
    const double total = talkAt + 3.0;
    auto at16 = [](double seconds) { return size_t(seconds * double(kRate)); };

    struct Case {
        Scene scene;
        uint32_t seed;
    };
    // 60 ms with the sound server's figure; 250 ms of which the server knows only 40 (a loop it
    // cannot see); 400 ms with no figure at all. The orders of delivery are ones in which the
    // canceller used to lose its alignment once its far end was held back. Then a busy machine:
    // the worker 100 or 300 ms late once a second (the canceller used to be handed each late far
    // end before the capture that came with it, and lost the echo).
    for (const Case c : {Case{{60, 60}, 1}, Case{{250, 40}, 1}, Case{{400, -1}, 2}, Case{{60, 60, 100}, 1},
                         Case{{250, 40, 300}, 1}}) {
        const Scene scene = c.scene;
        SCOPED_TRACE(testing::Message() << scene.delayMs << " ms, seed " << c.seed << ", stalls " << scene.stallMs);
        const Outcome o = run(scene, far, nearVoice, size_t(talkAt * kDeviceRate), size_t(total * kDeviceRate), c.seed);
        const double echoAt = replyAt + scene.delayMs / 1000.0;

        // Echo-only frames from one second after the echo began until the user talks.
        size_t echoFrames = 0, speechFrames = 0;
        for (size_t f = 0; f < o.probability.size(); ++f) {
            const size_t from = f * 576;
            if (from >= at16(echoAt + 1.0) && from + 576 <= at16(talkAt)) {
                ++echoFrames;
                speechFrames += o.probability[f] >= 0.5f ? 1 : 0;
            }
        }
        // Suppression over a span: the microphone's level less the processed level.
        auto suppression = [&](double from, double to) {
            const size_t m0 = size_t(from * kDeviceRate), m1 = std::min(o.mic.size(), size_t(to * kDeviceRate));
            const size_t p0 = at16(from), p1 = std::min(o.processed.size(), at16(to));
            if (m0 >= m1 || p0 >= p1)
                return -200.0;
            return levelDB(std::span<const int16_t>(o.mic.data() + m0, m1 - m0)) -
                   levelDB(std::span<const int16_t>(o.processed.data() + p0, p1 - p0));
        };
        std::string halves;
        for (double from = echoAt; from + 0.5 <= talkAt; from += 0.5)
            halves += " " + std::to_string(int(std::lround(suppression(from, from + 0.5))));
        std::printf("delay %d ms (reported %d), seed %u: echo-only speech frames %zu of %zu; suppression per 0.5 s:%s dB\n",
                    scene.delayMs, scene.reportedMs, c.seed, speechFrames, echoFrames, halves.c_str());
        for (size_t s : o.segmentStarts)
            std::printf("  segment opened at %.2f s (user from %.2f s)\n", double(s) / kRate, talkAt);

        ASSERT_FALSE(o.segmentStarts.empty()) << "the user talking over the reply opened nothing";
        EXPECT_GE(o.segmentStarts.front(), at16(talkAt)) << "the reply's own echo opened a segment";
        // Its first word is short; the segment opens on it or on the next one.
        EXPECT_LE(o.segmentStarts.front(), at16(talkAt + 1.0));
        EXPECT_LT(double(speechFrames), 0.01 * double(echoFrames));
        EXPECT_GE(suppression(echoAt + 2.0, talkAt), 25.0);
    }
}
