// Audio helpers for the voice tests and benchmarks: the committed speech fixtures
// (16 kHz mono 16-bit WAV, made by fixtures/make-fixtures.sh), levels and noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace voice_fixtures {

// The directory comes from a macro set by the build, so the tests find the fixtures whatever their
// working directory.
inline std::filesystem::path fixturesDirectory()
{
    return std::filesystem::path(TORVANE_TEST_SOURCE_DIR) / "Backend/Voice/fixtures";
}

// Samples of a 16-bit PCM mono WAV file; throws on anything else.
inline std::vector<int16_t> readWav(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Copies instead of casting, because a field may lie at an unaligned offset. The bytes are
    // taken in host order, which matches WAV on little-endian machines.
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error("not a WAV file: " + path.string());
    size_t at = 12;
    // Set by the format chunk, which therefore has to come before the data chunk; a file with the
    // data first is rejected.
    bool formatOK = false;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = u32(at + 4);
        const char *id = bytes.data() + at;
        if (std::memcmp(id, "fmt ", 4) == 0) {
            const uint16_t format = u16(at + 8), channels = u16(at + 10), bits = u16(at + 22);
            const uint32_t rate = u32(at + 12);
            // 1 = PCM; 0xFFFE = extensible (sox writes it for some outputs).
            formatOK = (format == 1 || format == 0xFFFE) && channels == 1 && bits == 16 && rate == 16000;
        } else if (std::memcmp(id, "data", 4) == 0) {
            if (!formatOK)
                throw std::runtime_error("not 16 kHz mono 16-bit PCM: " + path.string());
            // The stated size is limited to what the file holds, and an odd byte is dropped: a
            // size of 1000 with 501 bytes left gives 250 samples.
            const size_t count = std::min<size_t>(size, bytes.size() - at - 8) / 2;
            std::vector<int16_t> samples(count);
            std::memcpy(samples.data(), bytes.data() + at + 8, count * 2);
            return samples;
        }
        // RIFF chunks are padded to an even length: a chunk of 5 bytes takes 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk in " + path.string());
}

inline std::vector<int16_t> farSpeech()
{
    return readWav(fixturesDirectory() / "far-speech.wav");
}
inline std::vector<int16_t> nearSpeech()
{
    return readWav(fixturesDirectory() / "near-speech.wav");
}

// RMS level in dB relative to full scale (-200 for digital silence).
inline double levelDB(std::span<const int16_t> samples)
{
    // Avoids dividing zero by zero below.
    if (samples.empty())
        return -200.0;
    double sum = 0;
    for (int16_t s : samples)
        sum += double(s) * double(s);
    // A constant 16384 gives 0.5 here, about -6 dB.
    const double rms = std::sqrt(sum / double(samples.size())) / 32768.0;
    return rms > 0 ? 20.0 * std::log10(rms) : -200.0;
}

// With a mean of zero the standard deviation is the RMS: -20 dBFS gives 3276.8. The same seed
// gives the same noise within one standard library.
inline std::vector<int16_t> whiteNoise(size_t count, double rmsDBFS, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, std::pow(10.0, rmsDBFS / 20.0) * 32768.0);
    std::vector<int16_t> out(count);
    // Clamped before the cast, so loud peaks clip instead of wrapping round. The limits are long
    // because lround returns long and clamp needs one type.
    for (auto &s : out)
        s = int16_t(std::clamp(std::lround(normal(rng)), -32768L, 32767L));
    return out;
}

// Brown-ish noise (integrated white noise, leaky): a rumble with most energy at low frequencies.
inline std::vector<int16_t> brownNoise(size_t count, double rmsDBFS, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> raw(count);
    double state = 0;
    for (auto &v : raw) {
        // The leak keeps the sum from drifting away: a step fades to about 37 percent after 200
        // samples.
        state = 0.995 * state + normal(rng);
        v = state;
    }
    double sum = 0;
    for (double v : raw)
        sum += v * v;
    // The level of the raw noise is known only once all of it exists, hence the second pass. For a
    // count of zero the gain is not a number, but no sample uses it.
    const double gain = std::pow(10.0, rmsDBFS / 20.0) * 32768.0 / std::sqrt(sum / double(count));
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = int16_t(std::clamp(std::lround(raw[i] * gain), -32768L, 32767L));
    return out;
}

}  // namespace voice_fixtures
