/*
 * Scoring has two stages: audio becomes one block of embeddings, then each loaded classifier turns
 * that same block into its own score. WakeWordModel::predict does both from scratch, while
 * IncrementalStream takes the embeddings from its WakeWordFeatureStream and comes back to the
 * model for the scores. Scoring reads the classifier map through a copy taken under the lock, so
 * no inference holds that lock.
 */
#include "Backend/Voice/WakeWordModel.h"

#include "Backend/Voice/WakeWordAudioResampler.h"
#include "Backend/Voice/WakeWordFeatureStream.h"

#include <algorithm>

using namespace WakeWordWindows;

// The environment and session options are declared before the two front ends, which are built from
// them; loadModel uses the same pair for the classifiers. One classifier that fails to load ends
// the construction.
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
    // With an error_code, a path that cannot be examined also ends as classifierNotFound instead
    // of a filesystem_error.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(url, ec))
        throw WakeWordError::classifierNotFound(url);
    const std::string key = name ? *name : url.stem().string();
    // Built before the lock is taken: a slow load does not hold up scoring, and a failed one
    // leaves an existing entry of that name in place.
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
        // Brings -1 ... 1 back to the 16-bit scale, so 0.5 becomes 16384, matching what the 16 kHz
        // path below gives without scaling.
        for (float &v : floats)
            v *= 32768.0f;
        return floats;
    }
    return std::vector<float>(samples.begin(), samples.end());
}

// The copy shares ownership, so a classifier removed or replaced during a call lives on until that
// call has finished with it.
WakeWordModel::Classifiers WakeWordModel::classifiers() const
{
    std::lock_guard guard(m_modelsLock);
    return m_models;
}

WakeWordScores WakeWordModel::zeroScores() const
{
    WakeWordScores scores;
    for (const auto &entry : classifiers())
        scores[entry.first] = 0.0f;
    return scores;
}

std::optional<std::vector<float>> WakeWordModel::windowEmbeddings(std::span<const int16_t> samples) const
{
    const auto floats = featureSamples(samples);
    // Lengths are checked after resampling, because the limits count 16 kHz samples: one second at
    // 48 kHz is 48000 samples on input but only about 16000 here.
    if (floats.size() < size_t(kMinSamples))
        return std::nullopt;
    const size_t used = std::min(floats.size(), size_t(kMaxSamples));
    const auto mel = m_melFrontend.run(std::span<const float>(floats.data(), used));
    if (mel.frames < kMinFrames)
        return std::nullopt;
    const auto batch = embeddingBatch(mel.values, mel.frames);
    return m_embedding.run(batch, kWindowCount);
}

WakeWordScores WakeWordModel::scoreEmbeddings(std::span<const float> embeddings) const
{
    WakeWordScores scores;
    for (const auto &[name, classifier] : classifiers())
        scores[name] = classifier->score(embeddings);
    return scores;
}

WakeWordScores WakeWordModel::predict(std::span<const int16_t> samples)
{
    // One copy of the classifier set for the whole call, so a model loaded meanwhile does not
    // get a zero score in one place and a real one in another.
    const auto models = classifiers();
    WakeWordScores scores;
    if (models.empty())
        return scores;
    const auto embeddings = windowEmbeddings(samples);
    // Audio too short for embeddings still gives an entry for every name, so callers can tell a
    // zero score from a classifier that is not loaded.
    for (const auto &[name, classifier] : models)
        scores[name] = embeddings ? classifier->score(*embeddings) : 0.0f;
    return scores;
}

namespace {

// Each window of the stream scored whole.
class WholeWindowStream : public WakeWordStreamScorer {
public:
    // Holds a plain reference, so the scorer must outlive the stream.
    explicit WholeWindowStream(WakeWordScorer &scorer) : m_scorer(scorer) { }
    WakeWordScores predict(std::span<const int16_t> window, uint64_t) override { return m_scorer.predict(window); }
    void reset() override { }

private:
    WakeWordScorer &m_scorer;
};

class IncrementalStream : public WakeWordStreamScorer {
public:
    explicit IncrementalStream(WakeWordModel &model)
        : m_model(model), m_features(model.melFrontend(), model.embeddingModel())
    {
    }

    WakeWordScores predict(std::span<const int16_t> window, uint64_t end) override
    {
        // The feature stream throws audioOutOfRange for these windows, whereas the model's predict
        // scores short audio 0 and cuts long audio. Features kept from earlier windows stay
        // untouched.
        if (window.size() < size_t(kMinSamples) || window.size() > size_t(kMaxSamples) || end < window.size())
            return m_model.predict(window);
        // Leaves before any mel or embedding work, as the whole-window predict does when nothing
        // is loaded.
        if (m_model.modelNames().empty())
            return {};
        const auto embeddings = m_features.embeddings(window, end);
        return embeddings ? m_model.scoreEmbeddings(*embeddings) : m_model.zeroScores();
    }
    void reset() override { m_features.reset(); }

private:
    WakeWordModel &m_model;
    // Refers to the model's own front ends, so both paths run the same mel and embedding stages.
    WakeWordFeatureStream m_features;
};

}  // namespace

std::unique_ptr<WakeWordStreamScorer> WakeWordScorer::openStream()
{
    return std::make_unique<WholeWindowStream>(*this);
}

std::unique_ptr<WakeWordStreamScorer> WakeWordModel::openStream()
{
    if (m_sampleRate != 16000)
        return WakeWordScorer::openStream();  // resampled windows do not share samples exactly
    return std::make_unique<IncrementalStream>(*this);
}
