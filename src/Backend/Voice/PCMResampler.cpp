#include "Backend/Voice/PCMResampler.h"

#include <soxr.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <new>

namespace {

constexpr uint32_t kSpareFrames = 8;

float sampleToFloat(uint8_t v)
{
    return (float(v) - 128.0f) * (1.0f / 128.0f);
}
float sampleToFloat(int16_t v)
{
    return float(v) * (1.0f / 32768.0f);
}
float sampleToFloat(int32_t v)
{
    return float(double(v) * (1.0 / 2147483648.0));
}
float sampleToFloat(float v)
{
    return v;
}

template <typename T> T floatToSample(float x);
template <> uint8_t floatToSample<uint8_t>(float x)
{
    return uint8_t(std::clamp(std::lrint(double(x) * 128.0 + 128.0), 0L, 255L));
}
template <> int16_t floatToSample<int16_t>(float x)
{
    return int16_t(std::clamp(std::lrint(double(x) * 32768.0), -32768L, 32767L));
}
template <> int32_t floatToSample<int32_t>(float x)
{
    const double scaled = std::clamp(double(x) * 2147483648.0, -2147483648.0, 2147483647.0);
    return int32_t(std::llrint(scaled));
}
template <> float floatToSample<float>(float x)
{
    return x;
}

// Reads `frames` frames of the input and mixes them into `outChannels` interleaved floats:
// many to one averages the channels, one to many copies the channel, equal counts pass.
template <typename T> void readMixed(const PCMBuffer &input, uint32_t frames, int outChannels, std::vector<float> &out)
{
    const auto samples = input.storage<T>();
    const int inChannels = input.format().channels;
    const bool interleaved = input.format().interleaved || inChannels == 1;
    const size_t stride = input.frameCapacity();
    auto at = [&](size_t frame, int channel) {
        return sampleToFloat(interleaved ? samples[frame * size_t(inChannels) + size_t(channel)]
                                         : samples[size_t(channel) * stride + frame]);
    };
    out.resize(size_t(frames) * size_t(outChannels));
    for (size_t f = 0; f < frames; ++f) {
        float *dst = out.data() + f * size_t(outChannels);
        if (inChannels == outChannels) {
            for (int c = 0; c < outChannels; ++c)
                dst[c] = at(f, c);
        } else if (outChannels == 1) {
            float sum = 0.0f;
            for (int c = 0; c < inChannels; ++c)
                sum += at(f, c);
            dst[0] = sum / float(inChannels);
        } else {
            const float v = at(f, 0);
            for (int c = 0; c < outChannels; ++c)
                dst[c] = v;
        }
    }
}

template <typename T> void writeOutput(const float *mixed, size_t frames, PCMBuffer &output)
{
    auto samples = output.storage<T>();
    const int channels = output.format().channels;
    const bool interleaved = output.format().interleaved || channels == 1;
    const size_t stride = output.frameCapacity();
    for (size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            const T v = floatToSample<T>(mixed[f * size_t(channels) + size_t(c)]);
            if (interleaved)
                samples[f * size_t(channels) + size_t(c)] = v;
            else
                samples[size_t(c) * stride + f] = v;
        }
    }
    output.setFrameLength(uint32_t(frames));
}

template <typename F> void dispatch(PCMSampleType type, F &&f)
{
    switch (type) {
    case PCMSampleType::uint8:
        f(uint8_t{});
        break;
    case PCMSampleType::int16:
        f(int16_t{});
        break;
    case PCMSampleType::int32:
        f(int32_t{});
        break;
    case PCMSampleType::float32:
        f(float{});
        break;
    }
}

AudioError creationError(const PCMFormat &in, const PCMFormat &out)
{
    return AudioError::audioEngine("AVAudioConverter could not be created for " + in.description() + " → " +
                                   out.description() + ".");
}

AudioError conversionError(const std::string &detail)
{
    return AudioError::audioEngine("AVAudioConverter failed: " + (detail.empty() ? "unknown error" : detail) + ".");
}

bool validRate(double rate)
{
    return std::isfinite(rate) && rate > 0.0;
}

}  // namespace

void PCMResampler::SoxrDeleter::operator()(soxr *handle) const
{
    soxr_delete(handle);
}

PCMResampler::PCMResampler(PCMFormat inputFormat, PCMFormat outputFormat)
    : m_inputFormat(inputFormat), m_outputFormat(outputFormat)
{
    const int inChannels = inputFormat.channels;
    const int outChannels = outputFormat.channels;
    const bool channelsConvertible =
        inChannels >= 1 && outChannels >= 1 && (inChannels == outChannels || inChannels == 1 || outChannels == 1);
    if (!validRate(inputFormat.sampleRate) || !validRate(outputFormat.sampleRate) || !channelsConvertible)
        throw creationError(inputFormat, outputFormat);

    if (inputFormat.sampleRate != outputFormat.sampleRate) {
        soxr_error_t error = nullptr;
        // Default quality (high, about 134 dB SNR); float interleaved on both sides.
        soxr_t handle = soxr_create(inputFormat.sampleRate, outputFormat.sampleRate, unsigned(outChannels), &error,
                                    nullptr, nullptr, nullptr);
        if (!handle || error) {
            if (handle)
                soxr_delete(handle);
            throw creationError(inputFormat, outputFormat);
        }
        m_soxr.reset(handle);
    }
}

PCMResampler::~PCMResampler() = default;

double PCMResampler::delayMs() const
{
    return m_soxr ? soxr_delay(m_soxr.get()) * 1000.0 / m_outputFormat.sampleRate : 0.0;
}

double PCMResampler::outputCapacity(uint32_t frames) const
{
    return std::ceil(m_outputFormat.sampleRate / m_inputFormat.sampleRate * double(frames)) + kSpareFrames;
}

PCMBuffer PCMResampler::convert(const PCMBuffer &input)
{
    if (input.format() != m_inputFormat)
        throw conversionError("the buffer's format " + input.format().description() +
                              " differs from the converter's input format " + m_inputFormat.description());

    const uint32_t frames = input.frameLength();
    const double capacity = m_outputFormat.sampleRate / input.format().sampleRate * double(frames);
    const double capacityFrames = std::ceil(capacity) + kSpareFrames;
    if (!(capacityFrames <= double(std::numeric_limits<uint32_t>::max())))
        throw AudioError::audioEngine("Could not allocate resampler output buffer.");

    std::optional<PCMBuffer> output;
    try {
        output.emplace(m_outputFormat, uint32_t(capacityFrames));
    } catch (const std::bad_alloc &) {
        throw AudioError::audioEngine("Could not allocate resampler output buffer.");
    }

    const int outChannels = m_outputFormat.channels;
    dispatch(m_inputFormat.sampleType,
             [&](auto tag) { readMixed<decltype(tag)>(input, frames, outChannels, m_mixed); });

    const float *produced = m_mixed.data();
    size_t producedFrames = frames;
    if (m_soxr) {
        const size_t room = output->frameCapacity();
        m_resampled.resize(room * size_t(outChannels));
        size_t used = 0;
        size_t done = 0;
        // The stream is never ended here, so the filter keeps its history for the next buffer;
        // what does not fit the capacity stays queued inside soxr for the next call.
        const soxr_error_t error =
            soxr_process(m_soxr.get(), m_mixed.data(), frames, &used, m_resampled.data(), room, &done);
        if (error)
            throw conversionError(error);
        if (used != frames)
            throw conversionError("the converter accepted " + std::to_string(used) + " of " + std::to_string(frames) +
                                  " frames");
        produced = m_resampled.data();
        producedFrames = done;
    }

    dispatch(m_outputFormat.sampleType,
             [&](auto tag) { writeOutput<decltype(tag)>(produced, producedFrames, *output); });
    return std::move(*output);
}

std::optional<std::vector<int16_t>> PCMResampler::convertToInt16(const PCMBuffer &input)
{
    assert(m_outputFormat.sampleType == PCMSampleType::int16 && m_outputFormat.channels == 1 &&
           "convertToInt16 needs a 16-bit mono output format");
    if (input.frameLength() == 0)
        return std::nullopt;
    try {
        const PCMBuffer output = convert(input);
        if (output.format().sampleType != PCMSampleType::int16)
            return std::nullopt;
        return output.int16Samples();
    } catch (const AudioError &) {
        return std::nullopt;
    }
}
