// Developer tool for the wake phrase model: computes speech-embedding streams of WAV files
// with the same mel and embedding stages the application runs, and replays WAV files through
// the real detector. The training script (train.py) drives it.
//
//   torvane-wakeword-features embed LIST        each line "IN.wav OUT.emb P1,P2,...": for every Pi, the
//                                               classifier input [16, 96] of the detector's 2 s window
//                                               that ends before sample Pi; OUT gets float32 [n, 16, 96]
//   torvane-wakeword-features detect MODEL WAV  scores every 50 ms step as the voice controller does
//                                               and prints "seconds score" per prediction
//   torvane-wakeword-features checkmel WAV      compares streamed mel frames with per-window ones (they
//                                               differ: the mel model clips 80 dB below its input's loudest
//                                               frame, so each window is computed whole, as the detector does)

#include "Backend/Voice/WakeWordDetector.h"
#include "Backend/Voice/WakeWordModel.h"
#include "Backend/Voice/WakeWordStages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

using namespace WakeWordWindows;

namespace {

constexpr int kHop = 160;
constexpr int kFftWindow = 512;

std::vector<int16_t> readWav(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVE", 4))
        throw std::runtime_error(path + ": not a WAV file");
    size_t pos = 12;
    bool formatOk = false;
    while (pos + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        const char *id = bytes.data() + pos;
        if (!std::memcmp(id, "fmt ", 4)) {
            uint16_t format, channels, bits;
            uint32_t rate;
            std::memcpy(&format, bytes.data() + pos + 8, 2);
            std::memcpy(&channels, bytes.data() + pos + 10, 2);
            std::memcpy(&rate, bytes.data() + pos + 12, 4);
            std::memcpy(&bits, bytes.data() + pos + 22, 2);
            formatOk = format == 1 && channels == 1 && bits == 16 && rate == 16000;
        } else if (!std::memcmp(id, "data", 4)) {
            if (!formatOk)
                throw std::runtime_error(path + ": needs 16 kHz mono 16-bit PCM");
            const size_t count = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
            std::vector<int16_t> samples(count);
            std::memcpy(samples.data(), bytes.data() + pos + 8, count * 2);
            return samples;
        }
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error(path + ": no data chunk");
}

struct FeatureStages {
    Ort::SessionOptions options = WakeWordRuntime::makeSessionOptions(ExecutionProvider::cpu);
    MelFrontend mel{WakeWordRuntime::sharedEnvironment(), options};
    EmbeddingModel embedding{WakeWordRuntime::sharedEnvironment(), options};
};

// Mel frames of a whole clip, computed in chunks the mel stage accepts. Frames depend only on
// their own 512 samples, so chunk seams are exact (checkmel verifies this).
std::vector<float> streamMel(const FeatureStages &stages, const std::vector<float> &samples, int &frames)
{
    const int n = int(samples.size());
    if (n < kMinSamples)
        throw std::runtime_error("clip shorter than 1 s");
    frames = (n - kFftWindow) / kHop + 1;
    std::vector<float> mel(size_t(frames) * kMelBins);
    int first = 0;
    while (first < frames) {
        int start = first * kHop;
        if (n - start < kMinSamples)
            start = ((n - kMinSamples) / kHop) * kHop;
        const int length = std::min(kMaxSamples, n - start);
        const auto result = stages.mel.run(std::span<const float>(samples.data() + start, size_t(length)));
        const int chunkFirst = start / kHop;
        const int copyFrames = std::min(result.frames, frames - chunkFirst);
        std::copy(result.values.begin(), result.values.begin() + ptrdiff_t(copyFrames) * kMelBins,
                  mel.begin() + ptrdiff_t(chunkFirst) * kMelBins);
        first = chunkFirst + copyFrames;
    }
    return mel;
}

// Embeddings already computed for one clip, keyed by their exact mel input. Neighbouring 80 ms
// steps share 15 of their 16 windows whenever the window's loudest frame (which sets the mel
// model's 80 dB floor) stays the same, so most steps need one new embedding, not sixteen.
class EmbeddingCache {
public:
    const std::vector<float> *find(std::span<const float> window, uint64_t hash) const
    {
        auto [from, to] = m_entries.equal_range(hash);
        for (auto it = from; it != to; ++it)
            if (std::equal(window.begin(), window.end(), it->second.window.begin()))
                return &it->second.embedding;
        return nullptr;
    }
    void add(std::span<const float> window, uint64_t hash, std::vector<float> embedding)
    {
        m_entries.emplace(hash, Entry{{window.begin(), window.end()}, std::move(embedding)});
    }
    void clear() { m_entries.clear(); }

    static uint64_t hash(std::span<const float> window)
    {
        uint64_t h = 1469598103934665603ull;
        const auto *bytes = reinterpret_cast<const unsigned char *>(window.data());
        for (size_t i = 0; i < window.size_bytes(); ++i)
            h = (h ^ bytes[i]) * 1099511628211ull;
        return h;
    }

private:
    struct Entry {
        std::vector<float> window;
        std::vector<float> embedding;
    };
    std::unordered_multimap<uint64_t, Entry> m_entries;
};

// The classifier input of the detector's window [end - 32000, end), computed as the model does:
// mel of the whole window, then the 16 embedding windows of embeddingBatch.
std::vector<float> windowEmbeddings(const FeatureStages &stages, EmbeddingCache &cache,
                                    const std::vector<float> &samples, size_t end)
{
    constexpr size_t kWindow = 32000;
    if (end < kWindow || end > samples.size())
        throw std::runtime_error("window end " + std::to_string(end) + " outside the clip");
    const auto mel = stages.mel.run(std::span<const float>(samples.data() + end - kWindow, kWindow));
    if (mel.frames < kMinFrames)
        throw std::runtime_error("too few mel frames");
    const auto batch = embeddingBatch(mel.values, mel.frames);
    const size_t windowValues = size_t(kWindowFrames) * kMelBins;

    std::vector<float> out(size_t(kWindowCount) * kEmbeddingSize);
    std::vector<int> missing;
    std::vector<uint64_t> hashes(kWindowCount);
    for (int k = 0; k < kWindowCount; ++k) {
        const std::span<const float> window(batch.data() + size_t(k) * windowValues, windowValues);
        hashes[size_t(k)] = EmbeddingCache::hash(window);
        if (const auto *known = cache.find(window, hashes[size_t(k)]))
            std::copy(known->begin(), known->end(), out.begin() + ptrdiff_t(k) * kEmbeddingSize);
        else
            missing.push_back(k);
    }
    if (missing.empty())
        return out;
    std::vector<float> todo;
    for (int k : missing)
        todo.insert(todo.end(), batch.begin() + ptrdiff_t(size_t(k) * windowValues),
                    batch.begin() + ptrdiff_t(size_t(k + 1) * windowValues));
    const auto computed = stages.embedding.run(todo, int(missing.size()));
    for (size_t i = 0; i < missing.size(); ++i) {
        const int k = missing[i];
        std::vector<float> embedding(computed.begin() + ptrdiff_t(i * kEmbeddingSize),
                                     computed.begin() + ptrdiff_t((i + 1) * kEmbeddingSize));
        std::copy(embedding.begin(), embedding.end(), out.begin() + ptrdiff_t(k) * kEmbeddingSize);
        cache.add(std::span<const float>(batch.data() + size_t(k) * windowValues, windowValues), hashes[size_t(k)],
                  std::move(embedding));
    }
    return out;
}

int embed(const std::string &listPath)
{
    FeatureStages stages;
    EmbeddingCache cache;
    std::ifstream list(listPath);
    std::string line;
    int done = 0;
    while (std::getline(list, line)) {
        cache.clear();
        std::istringstream fields(line);
        std::string in, out, positions;
        if (!(fields >> in >> out >> positions))
            continue;
        const auto pcm = readWav(in);
        const std::vector<float> samples(pcm.begin(), pcm.end());  // 16-bit scale, as the model does
        std::ofstream file(out + ".tmp", std::ios::binary);
        std::istringstream ends(positions);
        std::string end;
        while (std::getline(ends, end, ',')) {
            const auto emb = windowEmbeddings(stages, cache, samples, std::stoul(end));
            file.write(reinterpret_cast<const char *>(emb.data()), std::streamsize(emb.size() * sizeof(float)));
        }
        file.close();
        std::rename((out + ".tmp").c_str(), out.c_str());
        ++done;
    }
    std::cerr << "embedded " << done << " files\n";
    return 0;
}

int detect(const std::string &model, const std::string &wav)
{
    WakeWordDetector detector{std::filesystem::path(model)};
    const auto pcm = readWav(wav);
    constexpr size_t kStep = 800;  // 50 ms: the controller's least prediction interval
    for (size_t at = 0; at + kStep <= pcm.size(); at += kStep) {
        detector.append(std::span<const int16_t>(pcm.data() + at, kStep));
        if (!detector.isFull())
            continue;
        std::printf("%.3f %.6f\n", double(at + kStep) / 16000.0, double(detector.predict()));
    }
    return 0;
}

int checkmel(const std::string &wav)
{
    FeatureStages stages;
    const auto pcm = readWav(wav);
    const std::vector<float> samples(pcm.begin(), pcm.end());
    int frames = 0;
    const auto streamed = streamMel(stages, samples, frames);
    double worst = 0;
    for (size_t start = 0; start + 32000 <= samples.size(); start += 1280) {
        const auto window = stages.mel.run(std::span<const float>(samples.data() + start, 32000));
        for (int f = 0; f < window.frames; ++f)
            for (int b = 0; b < kMelBins; ++b)
                worst = std::max(worst,
                                 double(std::fabs(window.values[size_t(f * kMelBins + b)] -
                                                  streamed[(start / kHop + size_t(f)) * kMelBins + size_t(b)])));
    }
    std::printf("frames %d, largest difference %.3g\n", frames, worst);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "embed" && argc == 3)
            return embed(argv[2]);
        if (mode == "detect" && argc == 4)
            return detect(argv[2], argv[3]);
        if (mode == "checkmel" && argc == 3)
            return checkmel(argv[2]);
        std::cerr << "usage: torvane-wakeword-features embed LIST | detect MODEL WAV | checkmel WAV\n";
        return 2;
    } catch (const std::exception &error) {
        std::cerr << "torvane-wakeword-features: " << error.what() << "\n";
        return 1;
    }
}
