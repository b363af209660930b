#include "Backend/Voice/WakeWordModel.h"

#include "Backend/Voice/WakeWordAudioResampler.h"

#include <algorithm>

using namespace WakeWordWindows;

WakeWordModel::WakeWordModel(const std::vector<std::filesystem::path> &classifiers, uint32_t sampleRate,
                             ExecutionProvider provider)
    : m_sampleRate(sampleRate), m_provider(provider), m_env(WakeWordRuntime::sharedEnvironment()),
      m_sessionOptions(WakeWordRuntime::makeSessionOptions(provider)), m_melFrontend(m_env, m_sessionOptions),
      m_embedding(m_env, m_sessionOptions)
{
    if (sampleRate != 16000)
        AudioResampler check(sampleRate);  // refuses a rate that cannot be converted, at creation
    for (const auto &url : classifiers)
        loadModel(url);
}

WakeWordModel::~WakeWordModel() = default;

void WakeWordModel::loadModel(const std::filesystem::path &url, std::optional<std::string> name)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(url, ec))
        throw WakeWordError::classifierNotFound(url);
    const std::string key = name ? *name : url.stem().string();
    auto classifier = std::make_shared<const Classifier>(url, m_env, m_sessionOptions);
    std::lock_guard guard(m_modelsLock);
    m_models[key] = std::move(classifier);
}

bool WakeWordModel::removeModel(const std::string &name)
{
    std::lock_guard guard(m_modelsLock);
    return m_models.erase(name) > 0;
}

std::vector<std::string> WakeWordModel::modelNames() const
{
    std::lock_guard guard(m_modelsLock);
    std::vector<std::string> names;
    for (const auto &entry : m_models)
        names.push_back(entry.first);
    return names;
}

std::vector<float> WakeWordModel::featureSamples(std::span<const int16_t> samples) const
{
    // The published feature models were trained on 16-bit-scale values, not on -1 ... 1.
    if (m_sampleRate != 16000) {
        // One window is one stream: a converter shared between calls would carry the previous
        // window's tail into this one (and could not run on two threads at once).
        AudioResampler resampler(m_sampleRate);
        auto floats = resampler.convert(samples);
        for (float &v : floats)
            v *= 32768.0f;
        return floats;
    }
    return std::vector<float>(samples.begin(), samples.end());
}

WakeWordScores WakeWordModel::predict(std::span<const int16_t> samples)
{
    decltype(m_models) models;
    {
        std::lock_guard guard(m_modelsLock);
        models = m_models;
    }
    WakeWordScores scores;
    if (models.empty())
        return scores;

    auto zeros = [&] {
        for (const auto &entry : models)
            scores[entry.first] = 0.0f;
        return scores;
    };

    auto floats = featureSamples(samples);
    if (floats.size() < size_t(kMinSamples))
        return zeros();
    const size_t used = std::min(floats.size(), size_t(kMaxSamples));
    const auto mel = m_melFrontend.run(std::span<const float>(floats.data(), used));
    if (mel.frames < kMinFrames)
        return zeros();

    const auto batch = embeddingBatch(mel.values, mel.frames);
    const auto embeddings = m_embedding.run(batch, kWindowCount);
    for (const auto &[name, classifier] : models)
        scores[name] = classifier->score(embeddings);
    return scores;
}
