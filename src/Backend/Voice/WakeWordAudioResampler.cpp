#include "Backend/Voice/WakeWordAudioResampler.h"

#include "Backend/Voice/WakeWordError.h"

#include <soxr.h>

#include <cmath>

// Streaming soxr converter, 16-bit in, float out; state carries over between calls.
class AudioResampler::Stream {
public:
    explicit Stream(uint32_t rate) : m_ratio(16000.0 / double(rate))
    {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
        m_handle = soxr_create(double(rate), 16000.0, 1, &error, &io, nullptr, nullptr);
        if (error || !m_handle)
            throw WakeWordError::unsupportedSampleRate(rate);
    }
    ~Stream() { soxr_delete(m_handle); }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    std::vector<float> convert(std::span<const int16_t> samples)
    {
        std::vector<float> out(size_t(std::ceil(m_ratio * double(samples.size()))) + 8);
        size_t used = 0, produced = 0;
        if (soxr_error_t error =
                soxr_process(m_handle, samples.data(), samples.size(), &used, out.data(), out.size(), &produced))
            throw WakeWordError::resamplingFailed(std::string(error));
        out.resize(produced);
        return out;
    }

private:
    double m_ratio;
    soxr_t m_handle = nullptr;
};

AudioResampler::AudioResampler(uint32_t rate) : m_rate(rate)
{
    if (rate == 0)
        throw WakeWordError::unsupportedSampleRate(rate);
    m_resampler = std::make_unique<Stream>(rate);
}

AudioResampler::~AudioResampler() = default;

std::vector<float> AudioResampler::convert(std::span<const int16_t> samples)
{
    if (samples.empty())
        return {};
    return m_resampler->convert(samples);
}
