/*
 * Turns audio samples into a wake-word score in three steps: samples become mel frames,
 * overlapping windows of frames become embeddings, and 16 embeddings become one number.
 * embeddingBatch joins the first two steps by laying out the newest 16 windows in the order
 * EmbeddingModel::run takes them. Each stage checks the size or shape of what its model returns,
 * so a model file that does not fit raises an error before its values are used.
 */
#include "Backend/Voice/WakeWordStages.h"

#include <algorithm>
#include <array>

namespace WakeWordWindows {

std::optional<int> firstWindowFrame(int frames)
{
    if (frames < kMinFrames)
        return std::nullopt;
    // 196 frames give lastWindow 15 and a first frame of 0; 204 give 16 and 8. From 197 to 203 the
    // result stays 0, and the newest frames wait until a whole stride is there.
    const int lastWindow = (frames - kWindowFrames) / kWindowStride;
    return (lastWindow - (kWindowCount - 1)) * kWindowStride;
}

std::vector<float> embeddingBatch(std::span<const float> mel, int frames)
{
    // value() throws std::bad_optional_access below 196 frames, so the count has to be checked
    // beforehand.
    const int first = firstWindowFrame(frames).value();
    std::vector<float> batch(size_t(kWindowCount) * kWindowFrames * kMelBins);
    const size_t windowValues = size_t(kWindowFrames) * kMelBins;
    for (int k = 0; k < kWindowCount; ++k) {
        // With first 8 and k 2 the copy starts at frame 24, which is value 768 of mel.
        const auto from = mel.begin() + ptrdiff_t(first + k * kWindowStride) * kMelBins;
        std::copy(from, from + ptrdiff_t(windowValues), batch.begin() + ptrdiff_t(k * windowValues));
    }
    return batch;
}

}  // namespace WakeWordWindows

using namespace WakeWordWindows;

MelFrontend::MelFrontend(Ort::Env &env, const Ort::SessionOptions &options)
    : m_session(env, WakeWordRuntime::bundleModelURL("melspectrogram", "onnx"), options)
{
}

MelFrontend::Result MelFrontend::run(std::span<const float> samples) const
{
    const auto count = int64_t(samples.size());
    // Passing the lower limit is not enough for a score: 16000 samples make 97 frames, while the
    // 196 that a batch needs take 31712 samples.
    if (count < kMinSamples || count > kMaxSamples)
        throw WakeWordError::audioOutOfRange(count);
    Result result = runRaw(samples);
    for (float &v : result.values)
        v = melFeature(v);
    return result;
}

MelFrontend::Result MelFrontend::runRaw(std::span<const float> samples) const
{
    const auto count = int64_t(samples.size());
    if (count < kMelFrameSamples)
        throw WakeWordError::audioOutOfRange(count);
    const std::array<int64_t, 2> shape{1, count};
    auto output = m_session.run("input", samples, shape, "output", SIZE_MAX);
    const auto &dims = output.shape;
    if (dims.size() != 4 || dims[0] != 1 || dims[1] != 1 || dims[3] != kMelBins || dims[2] < 0)
        throw WakeWordError::unexpectedOutputShape("(1, 1, frames, " + std::to_string(kMelBins) + ")", dims);
    Result result;
    // The smaller of the reported and the delivered frame count wins, so values ends up with
    // exactly frames x 32 entries.
    result.frames = int(std::min<int64_t>(dims[2], int64_t(output.values.size()) / kMelBins));
    result.values = std::move(output.values);
    result.values.resize(size_t(result.frames) * kMelBins);
    return result;
}

EmbeddingModel::EmbeddingModel(Ort::Env &env, const Ort::SessionOptions &options)
    : m_session(env, WakeWordRuntime::bundleModelURL("embedding_model", "onnx"), options)
{
}

std::vector<float> EmbeddingModel::run(std::span<const float> windows, int count) const
{
    const std::array<int64_t, 4> shape{count, kWindowFrames, kMelBins, 1};
    const size_t wanted = size_t(count) * kEmbeddingSize;
    auto output = m_session.run("input_1", windows, shape, "conv2d_19", wanted);
    // A model that yields fewer values than asked for is not read past its end.
    if (output.values.size() < wanted)
        throw WakeWordError::unexpectedOutputShape("(" + std::to_string(count) + ", 1, 1, 96)", output.shape);
    // values is a member of a local, which a plain return would copy.
    return std::move(output.values);
}

Classifier::Classifier(const std::filesystem::path &url, Ort::Env &env, const Ort::SessionOptions &options)
    : m_session(env, url, options)
{
}

float Classifier::score(std::span<const float> embeddings) const
{
    const std::array<int64_t, 3> shape{1, kWindowCount, kEmbeddingSize};
    auto output = m_session.run("embeddings", embeddings, shape, "score", 1);
    if (output.values.empty())
        throw WakeWordError::unexpectedOutputShape("(1, 1)", output.shape);
    return output.values.front();
}
