// Turns a window of mono 16-bit audio into one score per loaded wake-phrase classifier:
// mel front end -> speech embeddings -> classifiers. Each call is computed from scratch, its
// resampling included (a fresh converter per window), so predict may run on several threads at
// once; the classifier set is guarded.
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

// What the detector needs of a model: scores for a window of 16-bit samples.
class WakeWordScorer {
public:
    virtual ~WakeWordScorer() = default;
    virtual WakeWordScores predict(std::span<const int16_t> samples) = 0;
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

    // Adds or replaces one classifier; the name defaults to the file name without extension.
    void loadModel(const std::filesystem::path &url, std::optional<std::string> name = std::nullopt);
    bool removeModel(const std::string &name);
    std::vector<std::string> modelNames() const;

    // The 16-bit-scale float samples at 16 kHz that the mel stage receives.
    std::vector<float> featureSamples(std::span<const int16_t> samples) const;

private:
    uint32_t m_sampleRate;
    ExecutionProvider m_provider;
    Ort::Env &m_env;
    Ort::SessionOptions m_sessionOptions;
    MelFrontend m_melFrontend;
    EmbeddingModel m_embedding;
    mutable std::mutex m_modelsLock;
    std::unordered_map<std::string, std::shared_ptr<const Classifier>> m_models;
};
