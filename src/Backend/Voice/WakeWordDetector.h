// Keeps the newest 2 s of 16 kHz capture audio and scores it against the wake-phrase model
// on request. No lock and no timing of its own: the voice controller calls it from its one
// serialised context and decides how often to predict and what score to accept.
#pragma once

#include "Backend/Voice/WakeWordModel.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

class WakeWordDetector {
public:
    static constexpr int kRingSamples = 32000;  // 2 s at 16 kHz
    static constexpr const char *kPhraseModel = "torvane_v8";

    // Finds the phrase model among the resources (AudioError::resourceMissing when absent)
    // and builds the engine with Core ML, once more with the CPU provider if that fails.
    WakeWordDetector();
    // Builds the engine for a given phrase model file, with the same fallback.
    explicit WakeWordDetector(const std::filesystem::path &phraseModel);
    // Scores through the given model; modelName picks the reported score.
    WakeWordDetector(std::shared_ptr<WakeWordScorer> model, std::string modelName);

    // Builds the engine with `make`: first with Core ML, then once with the CPU provider;
    // only the second attempt's error is reported.
    static std::shared_ptr<WakeWordScorer>
    buildWithFallback(const std::function<std::shared_ptr<WakeWordScorer>(ExecutionProvider)> &make);

    const std::string &modelName() const { return m_modelName; }

    void append(std::span<const int16_t> samples);
    bool isFull() const { return m_samplesWritten >= kRingSamples; }
    void reset();
    // 0 until the ring is full; then the phrase score of the newest 2 s (0 when the model
    // reports no score under modelName). Throws WakeWordError; the ring is left unchanged.
    float predict();

private:
    std::shared_ptr<WakeWordScorer> m_model;
    // Reuses the previous prediction's mel frames and embeddings; declared after the model it uses.
    std::unique_ptr<WakeWordStreamScorer> m_stream;
    std::string m_modelName;
    uint64_t m_samplesSinceReset = 0;  // the stream position of the ring's newest sample
    std::array<int16_t, kRingSamples> m_ring{};
    int m_writeIndex = 0;
    int m_samplesWritten = 0;
};
