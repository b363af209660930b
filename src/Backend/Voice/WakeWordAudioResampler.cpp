/*
 * Wraps a PCMResampler that the constructor fixes to one input rate and convert then feeds call by
 * call, turning its AudioError into a WakeWordError.
 */
#include "Backend/Voice/WakeWordAudioResampler.h"

#include "Backend/Voice/WakeWordError.h"

#include <new>

AudioResampler::AudioResampler(uint32_t rate) : m_inputFormat(PCMFormat::int16Mono(double(rate)))
{
    try {
        m_resampler =
            std::make_unique<PCMResampler>(m_inputFormat, PCMFormat{16000.0, PCMSampleType::float32, 1, false});
    } catch (const AudioError &) {
        throw WakeWordError::unsupportedSampleRate(rate);
    }
}

std::vector<float> AudioResampler::convert(std::span<const int16_t> samples)
{
    if (samples.empty())
        return {};
    // Optional so that the buffer can be built in a try of its own: running out of memory there
    // brings no description to pass on, unlike the AudioError below.
    std::optional<PCMBuffer> input;
    try {
        input.emplace(PCMBuffer::fromInt16(m_inputFormat, samples));
    } catch (const std::bad_alloc &) {
        throw WakeWordError::resamplingFailed(std::nullopt);
    }
    try {
        const PCMBuffer output = m_resampler->convert(*input);
        return output.floatSamples();
    } catch (const AudioError &error) {
        throw WakeWordError::resamplingFailed(error.description());
    }
}
