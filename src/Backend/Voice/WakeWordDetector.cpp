/*
 * Samples go round a fixed ring; predict unrolls it into time order, hands it to the stream scorer
 * with the running sample count and picks one named score from the result. The count tells the
 * scorer where the window lies in the stream, so samples must be appended in order, and reset
 * clears ring, counters and stream together.
 */
#include "Backend/Voice/WakeWordDetector.h"

#include "Backend/Voice/ModelLocator.h"

#include <algorithm>
#include <vector>

WakeWordDetector::WakeWordDetector() : WakeWordDetector(locateONNXModel(kPhraseModel))
{
}

WakeWordDetector::WakeWordDetector(const std::filesystem::path &phraseModel)
    : m_model(buildWithFallback([&](ExecutionProvider provider) {
          return std::make_shared<WakeWordModel>(std::vector<std::filesystem::path>{phraseModel}, 16000, provider);
      })),
      m_stream(m_model->openStream()), m_modelName(phraseModel.stem().string())
{
}

// The stream is opened from m_model because the parameter has already been moved from.
WakeWordDetector::WakeWordDetector(std::shared_ptr<WakeWordScorer> model, std::string modelName)
    : m_model(std::move(model)), m_stream(m_model->openStream()), m_modelName(std::move(modelName))
{
}

std::shared_ptr<WakeWordScorer>
WakeWordDetector::buildWithFallback(const std::function<std::shared_ptr<WakeWordScorer>(ExecutionProvider)> &make)
{
    try {
        return make(ExecutionProvider::coreML);
    } catch (...) {
        // Core ML is missing on most platforms; its error says nothing the CPU attempt won't.
    }
    return make(ExecutionProvider::cpu);
}

void WakeWordDetector::append(std::span<const int16_t> samples)
{
    if (samples.empty())
        return;
    // Only the newest ring-full of a long call survives; skip the rest up front.
    const size_t skip = samples.size() > size_t(kRingSamples) ? samples.size() - kRingSamples : 0;
    // Moves on as if the skipped samples had been written. From index 10, a call of 40000 samples
    // skips 8000, starts at 8010 and is back at 8010 after 32000 writes.
    m_writeIndex = int((size_t(m_writeIndex) + skip) % kRingSamples);
    for (size_t i = skip; i < samples.size(); ++i) {
        m_ring[size_t(m_writeIndex)] = samples[i];
        m_writeIndex = m_writeIndex + 1 == kRingSamples ? 0 : m_writeIndex + 1;
    }
    m_samplesWritten = int(std::min<size_t>(kRingSamples, size_t(m_samplesWritten) + samples.size()));
    m_samplesSinceReset += samples.size();
}

void WakeWordDetector::reset()
{
    m_ring.fill(0);
    m_writeIndex = 0;
    m_samplesWritten = 0;
    m_samplesSinceReset = 0;
    m_stream->reset();
}

float WakeWordDetector::predict()
{
    if (!isFull())
        return 0.0f;
    std::vector<int16_t> ordered(kRingSamples);
    // In a full ring the next slot to overwrite holds the oldest sample, so the part from here to
    // the end goes first.
    const auto split = m_ring.begin() + m_writeIndex;
    std::copy(split, m_ring.end(), ordered.begin());
    std::copy(m_ring.begin(), split, ordered.begin() + (m_ring.end() - split));
    const auto scores = m_stream->predict(ordered, m_samplesSinceReset);
    const auto found = scores.find(m_modelName);
    return found == scores.end() ? 0.0f : found->second;
}
