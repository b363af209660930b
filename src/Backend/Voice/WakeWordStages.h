// The three model stages of the wake-word engine (mel front end, speech embedding, phrase
// classifier) and the window arithmetic that joins them. Each stage holds one session and
// may be run from several threads at once.
#pragma once

#include "Backend/Voice/WakeWordRuntime.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace WakeWordWindows {

inline constexpr int kMinSamples = 16000;  // 1 s at 16 kHz
inline constexpr int kMaxSamples = 48000;  // 3 s at 16 kHz
inline constexpr int kMelBins = 32;  // values per mel frame
inline constexpr int kWindowFrames = 76;  // mel frames per embedding window
inline constexpr int kWindowStride = 8;  // frames between embedding windows (80 ms)
inline constexpr int kWindowCount = 16;  // embeddings the classifier sees
inline constexpr int kEmbeddingSize = 96;
inline constexpr int kMinFrames = kWindowFrames + (kWindowCount - 1) * kWindowStride;  // 196
inline constexpr int kMelHop = 160;  // samples between mel frames (10 ms)
inline constexpr int kMelFrameSamples = 512;  // samples under one mel frame
// The mel model floors every value at its input's loudest value minus this many dB.
inline constexpr float kMelTopDb = 80.0f;

// Mel frames the model makes of a count of samples (0 below one frame).
inline int melFrameCount(int64_t samples)
{
    return samples < kMelFrameSamples ? 0 : int((samples - kMelFrameSamples) / kMelHop) + 1;
}

// The model's raw mel value v as the embedding model expects it.
inline float melFeature(float v)
{
    const float product = v * 0.1f;
    return product + 2.0f;
}

// First frame of the 16 windows that end with the newest whole window; nothing below 196 frames.
std::optional<int> firstWindowFrame(int frames);

// The 16 x 76 x 32 embedding batch: window by window, frame by frame, 32 values per frame.
// mel holds frames x 32 values; frames must be at least kMinFrames.
std::vector<float> embeddingBatch(std::span<const float> mel, int frames);

}  // namespace WakeWordWindows

class MelFrontend {
public:
    struct Result {
        std::vector<float> values;  // frames x 32, already mapped by melFeature
        int frames = 0;
    };

    // Finds "melspectrogram.onnx" among the resources.
    MelFrontend(Ort::Env &env, const Ort::SessionOptions &options);
    // 16 kHz samples in 16-bit scale (-32768 ... 32767), 16000 ... 48000 of them.
    Result run(std::span<const float> samples) const;
    // The model's own values (before melFeature) for any run of at least one frame's samples:
    // each frame depends only on its 512 samples, except for the floor the model puts at its
    // input's loudest value minus kMelTopDb.
    Result runRaw(std::span<const float> samples) const;

private:
    WakeWordSession m_session;
};

class EmbeddingModel {
public:
    // Finds "embedding_model.onnx" among the resources.
    EmbeddingModel(Ort::Env &env, const Ort::SessionOptions &options);
    // windows holds count x 76 x 32 values; returns count x 96 values.
    std::vector<float> run(std::span<const float> windows, int count) const;

private:
    WakeWordSession m_session;
};

class Classifier {
public:
    Classifier(const std::filesystem::path &url, Ort::Env &env, const Ort::SessionOptions &options);
    // 16 x 96 embedding values in; the phrase score out.
    float score(std::span<const float> embeddings) const;

private:
    WakeWordSession m_session;
};
