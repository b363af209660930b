// Converts PCM buffers between formats (rate, sample type, channels, layout), treating the
// buffers it is given one after another as one continuous stream (filter state carries over).
// No lock: each resampler belongs to one user that calls it one buffer at a time.
#pragma once

#include "Backend/Voice/PCMBuffer.h"
#include "Backend/Voice/VoiceTypes.h"

#include <memory>
#include <optional>
#include <vector>

struct soxr;

class PCMResampler {
public:
    // Throws AudioError.audioEngine when the pair cannot be converted (a rate that is not
    // positive, no channels, or two different multi-channel layouts).
    PCMResampler(PCMFormat inputFormat, PCMFormat outputFormat);
    PCMResampler(PCMResampler &&) noexcept = default;
    PCMResampler &operator=(PCMResampler &&) noexcept = default;
    PCMResampler(const PCMResampler &) = delete;
    PCMResampler &operator=(const PCMResampler &) = delete;
    ~PCMResampler();

    const PCMFormat &inputFormat() const { return m_inputFormat; }
    const PCMFormat &outputFormat() const { return m_outputFormat; }

    // Output capacity for an input of `frames` frames: ceil(rate ratio x frames) + 8.
    double outputCapacity(uint32_t frames) const;

    // One input buffer in the input format; returns what the converter yields for it
    // (the filter's look-ahead delays the stream by a few tens of milliseconds).
    // Throws AudioError.audioEngine; a failed conversion leaves the resampler usable.
    PCMBuffer convert(const PCMBuffer &input);

    // What the converter holds back at the moment (its filter's look-ahead plus what it has
    // queued), in ms of output; 0 when the rates are equal.
    double delayMs() const;

    // For 16-bit mono outputs only: the samples, or nothing for an empty input or a failure.
    std::optional<std::vector<int16_t>> convertToInt16(const PCMBuffer &input);

private:
    struct SoxrDeleter {
        void operator()(soxr *handle) const;
    };

    PCMFormat m_inputFormat;
    PCMFormat m_outputFormat;
    std::unique_ptr<soxr, SoxrDeleter> m_soxr;  // absent when the rates are equal
    // Working storage reused between calls (float, interleaved in the output's channel count).
    std::vector<float> m_mixed;
    std::vector<float> m_resampled;
};
