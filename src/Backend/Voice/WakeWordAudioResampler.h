// Brings 16-bit mono audio at another rate to 32-bit float at 16 kHz for the wake-word
// engine (values in -1 ... 1). Keeps stream state between calls; one caller at a time.
#pragma once

#include "Backend/Voice/PCMResampler.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class AudioResampler {
public:
    // Throws WakeWordError::unsupportedSampleRate when no converter exists for the rate.
    explicit AudioResampler(uint32_t rate);

    // No samples give no output; a failed conversion is WakeWordError::resamplingFailed.
    std::vector<float> convert(std::span<const int16_t> samples);

private:
    PCMFormat m_inputFormat;
    std::unique_ptr<PCMResampler> m_resampler;
};
