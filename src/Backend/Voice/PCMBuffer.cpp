#include "Backend/Voice/PCMBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

int PCMFormat::bytesPerSample() const
{
    switch (sampleType) {
    case PCMSampleType::uint8:
        return 1;
    case PCMSampleType::int16:
        return 2;
    case PCMSampleType::int32:
    case PCMSampleType::float32:
        return 4;
    }
    return 0;
}

std::string PCMFormat::description() const
{
    const char *type = "Int16";
    switch (sampleType) {
    case PCMSampleType::uint8:
        type = "UInt8";
        break;
    case PCMSampleType::int16:
        type = "Int16";
        break;
    case PCMSampleType::int32:
        type = "Int32";
        break;
    case PCMSampleType::float32:
        type = "Float32";
        break;
    }
    char rate[64];
    std::snprintf(rate, sizeof rate, "%g", sampleRate);
    std::string out = std::to_string(channels) + " ch, " + rate + " Hz, " + type;
    if (!interleaved && channels > 1)
        out += ", deinterleaved";
    return out;
}

PCMBuffer::PCMBuffer(PCMFormat format, uint32_t frameCapacity) : m_format(format), m_frameCapacity(frameCapacity)
{
    const size_t count = size_t(frameCapacity) * size_t(std::max(format.channels, 0));
    switch (format.sampleType) {
    case PCMSampleType::uint8:
        m_samples = std::vector<uint8_t>(count, uint8_t(128));  // unsigned 8-bit silence
        break;
    case PCMSampleType::int16:
        m_samples = std::vector<int16_t>(count);
        break;
    case PCMSampleType::int32:
        m_samples = std::vector<int32_t>(count);
        break;
    case PCMSampleType::float32:
        m_samples = std::vector<float>(count);
        break;
    }
}

void PCMBuffer::setFrameLength(uint32_t frames)
{
    m_frameLength = std::min(frames, m_frameCapacity);
}

namespace {

template <typename T> PCMBuffer copyInterleaved(PCMFormat format, std::span<const T> interleaved)
{
    const size_t channels = size_t(std::max(format.channels, 1));
    const auto frames = uint32_t(interleaved.size() / channels);
    PCMBuffer buffer(format, frames);
    auto out = buffer.storage<T>();
    std::copy_n(interleaved.begin(), std::min(out.size(), size_t(frames) * channels), out.begin());
    buffer.setFrameLength(frames);
    return buffer;
}

}  // namespace

PCMBuffer PCMBuffer::fromInt16(PCMFormat format, std::span<const int16_t> interleaved)
{
    format.sampleType = PCMSampleType::int16;
    format.interleaved = true;
    return copyInterleaved(format, interleaved);
}

PCMBuffer PCMBuffer::fromFloat(PCMFormat format, std::span<const float> interleaved)
{
    format.sampleType = PCMSampleType::float32;
    format.interleaved = true;
    return copyInterleaved(format, interleaved);
}

PCMBuffer PCMBuffer::fromInterleavedBytes(PCMFormat format, const void *bytes, size_t byteCount)
{
    format.interleaved = true;
    // Sized with the same channel count as the storage: a format without channels holds nothing.
    const size_t frameBytes = size_t(format.bytesPerSample()) * size_t(std::max(format.channels, 0));
    const auto frames = frameBytes == 0 ? uint32_t(0) : uint32_t(byteCount / frameBytes);
    PCMBuffer buffer(format, frames);
    if (frames > 0)
        std::visit([&](auto &samples) { std::memcpy(samples.data(), bytes, size_t(frames) * frameBytes); },
                   buffer.m_samples);
    buffer.setFrameLength(frames);
    return buffer;
}

std::vector<int16_t> PCMBuffer::int16Samples() const
{
    const auto all = storage<int16_t>();
    const size_t count = std::min(all.size(), size_t(m_frameLength) * size_t(std::max(m_format.channels, 0)));
    return {all.begin(), all.begin() + ptrdiff_t(count)};
}

std::vector<float> PCMBuffer::floatSamples() const
{
    const auto all = storage<float>();
    const size_t count = std::min(all.size(), size_t(m_frameLength) * size_t(std::max(m_format.channels, 0)));
    return {all.begin(), all.begin() + ptrdiff_t(count)};
}
