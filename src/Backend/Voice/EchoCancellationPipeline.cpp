#include "Backend/Voice/EchoCancellationPipeline.h"

#include <string>

EchoCancellationPipeline::EchoCancellationPipeline(LiveTraceRecorderPtr trace)
{
    chooseBackend(defaultBridgeConfig(), trace);
}

EchoCancellationPipeline::EchoCancellationPipeline(const ApmBridgeConfig &config, LiveTraceRecorderPtr trace)
{
    chooseBackend(config, trace);
}

EchoCancellationPipeline::EchoCancellationPipeline(std::unique_ptr<EchoCancellationBackend> backend)
    : m_backend(std::move(backend))
{
    if (!m_backend) {
        m_backend = std::make_unique<PassThroughEchoCancellationBackend>();
        m_passThrough = true;
    }
}

void EchoCancellationPipeline::chooseBackend(const ApmBridgeConfig &config, const LiveTraceRecorderPtr &trace)
{
    auto warn = [&](const std::string &message, const std::string &reason) {
        const LiveTraceRecorderPtr recorder = trace ? trace : AppTrace::recorder("audio-capture");
        recorder->record(LiveTraceLevel::warning, "audio-capture", LiveTraceDirection::internalEvent, message,
                         std::string("echo_cancellation_degraded"), std::nullopt, {{"reason", reason}});
    };

    ApmBridge *handle = apm_bridge_create(&config);
    if (!handle) {
        m_backend = std::make_unique<PassThroughEchoCancellationBackend>();
        m_passThrough = true;
        warn("Echo cancellation unavailable; captured audio passes through unchanged",
             "apm_bridge_create refused the configuration");
        return;
    }
    // A handle whose engine failed still works as a pass-through (every call is refused).
    if (const std::string error = apm_bridge_last_error(handle); !error.empty())
        warn("Echo cancellation engine failed; captured audio passes through unchanged", error);
    m_backend = std::make_unique<WebRTCApmEchoCancellationBackend>(handle, 1);
}

void EchoCancellationPipeline::analyzeRender(std::span<const int16_t> samples)
{
    if (samples.empty())
        return;
    std::lock_guard guard(m_lock);
    m_renderRemainder.insert(m_renderRemainder.end(), samples.begin(), samples.end());
    size_t offset = 0;
    while (m_renderRemainder.size() - offset >= frameSamples) {
        m_backend->analyzeRender(std::span<const int16_t>(m_renderRemainder.data() + offset, frameSamples));
        offset += frameSamples;
    }
    m_renderRemainder.erase(m_renderRemainder.begin(), m_renderRemainder.begin() + ptrdiff_t(offset));
}

std::vector<int16_t> EchoCancellationPipeline::processCapture(std::span<const int16_t> samples)
{
    if (samples.empty())
        return {samples.begin(), samples.end()};
    std::lock_guard guard(m_lock);
    m_captureRemainder.insert(m_captureRemainder.end(), samples.begin(), samples.end());
    std::vector<int16_t> result;
    result.reserve(m_captureRemainder.size());
    size_t offset = 0;
    while (m_captureRemainder.size() - offset >= frameSamples) {
        const auto processed =
            m_backend->processCapture(std::span<const int16_t>(m_captureRemainder.data() + offset, frameSamples));
        result.insert(result.end(), processed.begin(), processed.end());
        offset += frameSamples;
    }
    m_captureRemainder.erase(m_captureRemainder.begin(), m_captureRemainder.begin() + ptrdiff_t(offset));
    return result;
}

void EchoCancellationPipeline::resetCapture()
{
    m_captureRemainder.clear();
    m_backend->reset();
}

void EchoCancellationPipeline::resetRender()
{
    m_renderRemainder.clear();
    m_backend->reset();
}

size_t EchoCancellationPipeline::captureRemainderSize()
{
    return m_captureRemainder.size();
}
size_t EchoCancellationPipeline::renderRemainderSize()
{
    return m_renderRemainder.size();
}
