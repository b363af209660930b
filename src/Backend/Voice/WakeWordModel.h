// Turns a window of mono 16-bit audio into one score per loaded wake-phrase classifier:
// mel front end -> speech embeddings -> classifiers. Each call is computed from scratch, its
// resampling included (a fresh converter per window), so predict may run on several threads at
// once; the classifier set is guarded. A stream scorer (openStream) keeps the features of the
// previous window for one caller that scores a sliding window.
#pragma once

#include "Backend/Voice/WakeWordRuntime.h"
#include "Backend/Voice/WakeWordStages.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

using WakeWordScores = std::unordered_map<std::string, float>;

// Scores consecutive windows of one audio stream and may keep what an earlier window computed.
// One caller at a time.
class WakeWordStreamScorer {
public:
    virtual ~WakeWordStreamScorer() = default;
    // window: the newest samples, oldest first; end: samples of the stream up to the newest.
    virtual WakeWordScores predict(std::span<const int16_t> window, uint64_t end) = 0;
    // The stream starts over: nothing of an earlier window is used again.
    virtual void reset() = 0;
};

// What the detector needs of a model: scores for a window of 16-bit samples.
class WakeWordScorer {
public:
    virtual ~WakeWordScorer() = default;
    virtual WakeWordScores predict(std::span<const int16_t> samples) = 0;
    // A scorer for one stream of windows; it must not outlive this one. By default each window
    // goes to predict whole.
    virtual std::unique_ptr<WakeWordStreamScorer> openStream();
};

class WakeWordModel : public WakeWordScorer {
public:
    // Builds the front ends and loads each classifier (named after its file stem).
    WakeWordModel(const std::vector<std::filesystem::path> &classifiers, uint32_t sampleRate,
                  ExecutionProvider provider);
    ~WakeWordModel() override;

    uint32_t sampleRate() const { return m_sampleRate; }
    ExecutionProvider executionProvider() const { return m_provider; }

    // Scores the oldest 3 s of the samples; audio shorter than the 16 windows scores 0 for
    // every name; no classifier gives an empty result without running any model.
    WakeWordScores predict(std::span<const int16_t> samples) override;

    // At 16 kHz, a stream scorer that computes only the mel frames and embeddings an earlier
    // window of the stream did not have, with the scores of predict.
    std::unique_ptr<WakeWordStreamScorer> openStream() override;

    // The 16 x 96 classifier input of a window (the oldest 3 s of it), or nothing when it is too
    // short for the 16 embedding windows.
    std::optional<std::vector<float>> windowEmbeddings(std::span<const int16_t> samples) const;
    // Every loaded classifier's score of 16 x 96 embeddings; nothing runs when none is loaded.
    WakeWordScores scoreEmbeddings(std::span<const float> embeddings) const;
    // Every loaded name with the score 0.
    WakeWordScores zeroScores() const;

    const MelFrontend &melFrontend() const { return m_melFrontend; }
    const EmbeddingModel &embeddingModel() const { return m_embedding; }

    // Adds or replaces one classifier; the name defaults to the file name without extension.
    void loadModel(const std::filesystem::path &url, std::optional<std::string> name = std::nullopt);
    bool removeModel(const std::string &name);
    std::vector<std::string> modelNames() const;

    // The 16-bit-scale float samples at 16 kHz that the mel stage receives.
    std::vector<float> featureSamples(std::span<const int16_t> samples) const;

private:
    using Classifiers = std::unordered_map<std::string, std::shared_ptr<const Classifier>>;
    Classifiers classifiers() const;

    uint32_t m_sampleRate;
    ExecutionProvider m_provider;
    Ort::Env &m_env;
    Ort::SessionOptions m_sessionOptions;
    MelFrontend m_melFrontend;
    EmbeddingModel m_embedding;
    mutable std::mutex m_modelsLock;
    Classifiers m_models;
};
