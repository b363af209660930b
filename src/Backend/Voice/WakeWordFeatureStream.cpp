#include "Backend/Voice/WakeWordFeatureStream.h"

#include <algorithm>
#include <limits>
#include <string>

using namespace WakeWordWindows;

WakeWordFeatureStream::WakeWordFeatureStream(const MelFrontend &mel, const EmbeddingModel &embedding)
    : m_mel(mel), m_embedding(embedding)
{
}

void WakeWordFeatureStream::reset()
{
    m_frames.clear();
    m_embeddings.clear();
}

void WakeWordFeatureStream::computeFrames(std::span<const float> samples, uint64_t position, std::vector<Frame> &out)
{
    const auto raw = m_mel.runRaw(samples);
    const int wanted = melFrameCount(int64_t(samples.size()));
    if (raw.frames < wanted)
        throw WakeWordError::unexpectedOutputShape("(1, 1, " + std::to_string(wanted) + ", 32)",
                                                   {1, 1, raw.frames, kMelBins});
    const float runPeak = *std::max_element(raw.values.begin(), raw.values.end());
    out.clear();
    for (int f = 0; f < wanted; ++f) {
        Frame frame;
        frame.position = position + uint64_t(f) * kMelHop;
        frame.runPeak = runPeak;
        const auto first = raw.values.begin() + ptrdiff_t(f) * kMelBins;
        std::copy(first, first + kMelBins, frame.values.begin());
        const auto [lowest, peak] = std::minmax_element(frame.values.begin(), frame.values.end());
        frame.lowest = *lowest;
        frame.peak = *peak;
        out.push_back(frame);
    }
    m_counters.melFrames += uint64_t(wanted);
}

bool WakeWordFeatureStream::stillValid(const Embedding &embedding, float floor)
{
    // Same floor: same inputs. Otherwise only an embedding none of whose inputs sat on its old
    // floor, and none below the new one, saw the values the new floor gives.
    return embedding.floor == floor || (embedding.lowest > embedding.floor && embedding.lowest >= floor);
}

std::optional<std::vector<float>> WakeWordFeatureStream::embeddings(std::span<const int16_t> window, uint64_t end)
{
    const auto count = int64_t(window.size());
    if (count < kMinSamples || count > kMaxSamples || end < uint64_t(count))
        throw WakeWordError::audioOutOfRange(count);
    const int frames = melFrameCount(count);
    const auto firstWindow = firstWindowFrame(frames);
    if (!firstWindow)
        return std::nullopt;
    const uint64_t start = end - uint64_t(count);

    m_samples.assign(window.begin(), window.end());  // 16-bit scale, as the feature models expect
    const auto frameSamples = [this](size_t f) {
        return std::span<const float>(m_samples).subspan(f * kMelHop, kMelFrameSamples);
    };

    // Frames of the previous window that this one still holds, on the same 10 ms grid.
    while (!m_frames.empty() && m_frames.front().position < start)
        m_frames.pop_front();
    if (!m_frames.empty() && m_frames.front().position != start)
        m_frames.clear();
    if (m_frames.size() > size_t(frames))
        m_frames.resize(size_t(frames));
    // New frames one run each: a frame's own floor never lies above a window that holds it, so
    // its values stay exact. Many new frames (a fresh stream) take one run over the window.
    std::vector<Frame> &computed = m_computed;
    if (size_t(frames) - m_frames.size() > size_t(frames) / 2) {
        computeFrames(m_samples, start, computed);
        m_frames.assign(computed.begin(), computed.end());
    }
    for (size_t f = m_frames.size(); f < size_t(frames); ++f) {
        computeFrames(frameSamples(f), start + f * kMelHop, computed);
        m_frames.push_back(computed.front());
    }

    // A frame of a longer run whose floor lies above this window's (the run's loud part has left
    // the window) and which has values on that floor may hold them too high: it is computed again
    // on its own.
    float peak = m_frames.front().peak;
    for (const auto &frame : m_frames)
        peak = std::max(peak, frame.peak);
    for (size_t f = 0; f < m_frames.size(); ++f) {
        const Frame &frame = m_frames[f];
        if (frame.runPeak > peak && frame.lowest <= frame.runPeak - kMelTopDb) {
            computeFrames(frameSamples(f), frame.position, computed);
            m_frames[f] = computed.front();
            m_counters.framesAgain += 1;
        }
    }
    // As the model computes it: its ReduceMax, minus 80, in 32-bit float.
    const float floor = peak - kMelTopDb;

    std::vector<int> missing;
    std::vector<uint64_t> positions(kWindowCount);
    for (int k = 0; k < kWindowCount; ++k) {
        positions[size_t(k)] = start + uint64_t(*firstWindow + k * kWindowStride) * kMelHop;
        const auto found = m_embeddings.find(positions[size_t(k)]);
        if (found == m_embeddings.end() || !stillValid(found->second, floor))
            missing.push_back(k);
    }

    if (!missing.empty()) {
        std::vector<float> batch;
        batch.reserve(missing.size() * kWindowFrames * kMelBins);
        std::vector<float> lowest(missing.size(), std::numeric_limits<float>::infinity());
        for (size_t i = 0; i < missing.size(); ++i) {
            const size_t firstFrame = size_t(*firstWindow + missing[i] * kWindowStride);
            for (size_t f = firstFrame; f < firstFrame + kWindowFrames; ++f) {
                for (float raw : m_frames[f].values) {
                    const float value = std::max(raw, floor);  // the model's Clip
                    lowest[i] = std::min(lowest[i], value);
                    batch.push_back(melFeature(value));
                }
            }
        }
        const auto computed = m_embedding.run(batch, int(missing.size()));
        m_counters.embeddings += missing.size();
        for (size_t i = 0; i < missing.size(); ++i) {
            Embedding embedding;
            embedding.floor = floor;
            embedding.lowest = lowest[i];
            const auto first = computed.begin() + ptrdiff_t(i) * kEmbeddingSize;
            std::copy(first, first + kEmbeddingSize, embedding.values.begin());
            m_embeddings[positions[size_t(missing[i])]] = embedding;
        }
    }
    m_embeddings.erase(m_embeddings.begin(), m_embeddings.lower_bound(start));

    std::vector<float> out(size_t(kWindowCount) * kEmbeddingSize);
    for (int k = 0; k < kWindowCount; ++k) {
        const auto &values = m_embeddings.at(positions[size_t(k)]).values;
        std::copy(values.begin(), values.end(), out.begin() + ptrdiff_t(k) * kEmbeddingSize);
    }
    return out;
}
