/*
 * Converts between 16-bit samples and floats around the native echo-cancellation bridge. Far-end
 * frames go in through analyzeRender() and yield no audio; captured frames go through
 * processCapture(), which returns the bridge's output or, on failure, its input. The backend holds
 * the bridge handle until its own destruction.
 */
#include "Backend/Voice/EchoCancellationBackend.h"

#include <algorithm>
#include <cmath>
#include <limits>

std::vector<float> int16ToUnitFloats(std::span<const int16_t> samples)
{
    std::vector<float> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), [](int16_t s) { return float(s) * (1.0f / 32768.0f); });
    return out;
}

std::vector<int16_t> unitFloatsToInt16(std::span<const float> samples)
{
    std::vector<int16_t> out(samples.size());
    // The two scales differ, so a round trip is not exact: -32768 becomes -1.0 and comes back as
    // -32767.
    std::transform(samples.begin(), samples.end(), out.begin(), [](float x) {
        // NaN would make the conversion undefined; treat it as silence.
        const float scaled = std::isnan(x) ? 0.0f : std::clamp(x * 32767.0f, -32768.0f, 32767.0f);
        return int16_t(std::lround(scaled));
    });
    return out;
}

WebRTCApmEchoCancellationBackend::WebRTCApmEchoCancellationBackend(ApmBridge *handle, int channels)
    : m_handle(handle), m_channels(channels)
{
}

WebRTCApmEchoCancellationBackend::~WebRTCApmEchoCancellationBackend()
{
    apm_bridge_destroy(m_handle);
}

void WebRTCApmEchoCancellationBackend::analyzeRender(std::span<const int16_t> frame)
{
    if (frame.size() > size_t(std::numeric_limits<int>::max()))
        return;
    const auto floats = int16ToUnitFloats(frame);
    // The bridge is given samples per channel, so the channel count must not be 0.
    apm_bridge_process_reverse(m_handle, floats.data(), int(frame.size()) / m_channels, m_channels);
}

std::vector<int16_t> WebRTCApmEchoCancellationBackend::processCapture(std::span<const int16_t> frame)
{
    if (frame.size() > size_t(std::numeric_limits<int>::max()))
        return {frame.begin(), frame.end()};
    const auto floats = int16ToUnitFloats(frame);
    std::vector<float> output(frame.size(), 0.0f);
    const int code =
        apm_bridge_process_capture(m_handle, floats.data(), output.data(), int(frame.size()) / m_channels, m_channels);
    // Returns the input itself, not a conversion back from the floats, which could change sample
    // values.
    if (code != APM_BRIDGE_OK)
        return {frame.begin(), frame.end()};
    return unitFloatsToInt16(output);
}

std::optional<ApmBridgeEchoMetrics> WebRTCApmEchoCancellationBackend::echoMetrics()
{
    ApmBridgeEchoMetrics metrics{};
    if (apm_bridge_echo_metrics(m_handle, &metrics) != APM_BRIDGE_OK)
        return std::nullopt;
    return metrics;
}
