// PCM audio formats and buffers as the voice pipeline passes them around: sample rate,
// sample type, channel count and layout, with typed sample storage. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

enum class PCMSampleType { uint8, int16, int32, float32 };

struct PCMFormat {
    double sampleRate = 16000.0;  // Hz
    PCMSampleType sampleType = PCMSampleType::int16;
    int channels = 1;
    // Interleaved: frame after frame. Otherwise one block of frameCapacity samples per channel.
    bool interleaved = true;

    bool operator==(const PCMFormat &) const = default;

    int bytesPerSample() const;
    // "1 ch, 16000 Hz, Int16" (", deinterleaved" for a multi-channel planar layout).
    std::string description() const;

    static PCMFormat int16Mono(double sampleRate) { return {sampleRate, PCMSampleType::int16, 1, true}; }
    static PCMFormat float32Mono(double sampleRate) { return {sampleRate, PCMSampleType::float32, 1, true}; }
};

class PCMBuffer {
public:
    // Room for frameCapacity frames, frameLength 0, filled with silence. Throws std::bad_alloc.
    PCMBuffer(PCMFormat format, uint32_t frameCapacity);

    // A buffer holding a copy of the given interleaved samples (format must be interleaved or mono).
    static PCMBuffer fromInt16(PCMFormat format, std::span<const int16_t> interleaved);
    static PCMBuffer fromFloat(PCMFormat format, std::span<const float> interleaved);
    // Raw interleaved bytes in the format's sample type; a trailing partial frame is ignored.
    static PCMBuffer fromInterleavedBytes(PCMFormat format, const void *bytes, size_t byteCount);

    const PCMFormat &format() const { return m_format; }
    uint32_t frameCapacity() const { return m_frameCapacity; }
    uint32_t frameLength() const { return m_frameLength; }
    void setFrameLength(uint32_t frames);  // clamped to the capacity

    // The whole storage of one sample type (empty span when the format holds another type).
    // Interleaved: frameCapacity x channels samples, frame by frame; planar: channel after channel.
    template <typename T> std::span<T> storage()
    {
        auto *v = std::get_if<std::vector<T>>(&m_samples);
        return v ? std::span<T>(*v) : std::span<T>();
    }
    template <typename T> std::span<const T> storage() const
    {
        auto *v = std::get_if<std::vector<T>>(&m_samples);
        return v ? std::span<const T>(*v) : std::span<const T>();
    }

    // Convenience for mono or interleaved 16-bit and float buffers: the valid samples only.
    std::vector<int16_t> int16Samples() const;
    std::vector<float> floatSamples() const;

private:
    PCMFormat m_format;
    uint32_t m_frameCapacity;
    uint32_t m_frameLength = 0;
    std::variant<std::vector<uint8_t>, std::vector<int16_t>, std::vector<int32_t>, std::vector<float>> m_samples;
};
