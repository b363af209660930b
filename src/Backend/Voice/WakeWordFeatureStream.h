// The classifier input (16 speech embeddings) of consecutive detector windows of one audio
// stream, computed incrementally: mel frames and embeddings already made for an earlier window
// are kept by their position in the stream, so an 80 ms step computes 8 mel frames and one
// embedding instead of 197 and 16. The values equal those of the whole-window computation:
// the mel model's floor (its input's loudest value minus 80 dB) is applied here per window.
// Not thread-safe: one caller at a time (the detector's owner).
#pragma once

#include "Backend/Voice/WakeWordStages.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

class WakeWordFeatureStream {
public:
    // What the stream computed, for tests and benchmarks.
    struct Counters {
        uint64_t melFrames = 0;  // mel frames computed
        uint64_t embeddings = 0;  // embedding windows computed
        uint64_t framesAgain = 0;  // kept frames whose floor had to be made again
    };

    // The stages must outlive the stream.
    WakeWordFeatureStream(const MelFrontend &mel, const EmbeddingModel &embedding);

    // Forgets everything: the next window is computed whole.
    void reset();

    // window: the newest samples of the stream (16000 ... 48000 of them, 16 kHz, oldest first);
    // end: how many samples the stream held up to and including the newest one. Gives the
    // 16 x 96 embeddings of the window as WakeWordModel computes them, or nothing when the window
    // holds fewer than the 16 embedding windows. Throws WakeWordError; a failure loses nothing
    // already kept.
    std::optional<std::vector<float>> embeddings(std::span<const int16_t> window, uint64_t end);

    const Counters &counters() const { return m_counters; }

private:
    struct Frame {
        uint64_t position = 0;  // first sample of the frame in the stream
        float runPeak = 0;  // loudest value of the mel run it came from: that run's floor + 80 dB
        float peak = 0;  // its own loudest value
        float lowest = 0;  // its own quietest value
        std::array<float, WakeWordWindows::kMelBins> values{};  // as the model gave them
    };
    struct Embedding {
        float floor = 0;  // the mel floor it was computed with
        float lowest = 0;  // its lowest mel input after that floor
        std::array<float, WakeWordWindows::kEmbeddingSize> values{};
    };

    // The frames of samples in one mel run; position: the stream position of samples[0].
    void computeFrames(std::span<const float> samples, uint64_t position, std::vector<Frame> &out);
    static bool stillValid(const Embedding &embedding, float floor);

    const MelFrontend &m_mel;
    const EmbeddingModel &m_embedding;
    std::deque<Frame> m_frames;  // contiguous, oldest first
    std::map<uint64_t, Embedding> m_embeddings;  // by the stream position of the window's first frame
    std::vector<float> m_samples;  // scratch: the window in 16-bit-scale floats
    std::vector<Frame> m_computed;  // scratch: the frames of one mel run
    Counters m_counters;
};
