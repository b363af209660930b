// What the echo-cancellation pipeline hands its 10 ms frames to: the webrtc-backed
// canceller over the native bridge, or a pass-through when the bridge is unavailable.
// Backends have no lock of their own: the pipeline serialises every call.
#pragma once

#include "Backend/Voice/apm_bridge/apm_bridge.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Sample x 1/32768.
std::vector<float> int16ToUnitFloats(std::span<const int16_t> samples);
// Sample x 32767, clipped to [-32768, 32767], rounded to the nearest integer.
std::vector<int16_t> unitFloatsToInt16(std::span<const float> samples);

class EchoCancellationBackend {
public:
    virtual ~EchoCancellationBackend() = default;
    // One far-end frame.
    virtual void analyzeRender(std::span<const int16_t> frame) = 0;
    // One captured frame with the echo removed.
    virtual std::vector<int16_t> processCapture(std::span<const int16_t> frame) = 0;
    virtual void reset() = 0;
    // The canceller's own statistics, when it has any.
    virtual std::optional<ApmBridgeEchoMetrics> echoMetrics() { return std::nullopt; }
    // Forgets the echo path learnt so far.
    virtual void restart() { }
};

class PassThroughEchoCancellationBackend final : public EchoCancellationBackend {
public:
    void analyzeRender(std::span<const int16_t>) override { }
    std::vector<int16_t> processCapture(std::span<const int16_t> frame) override
    {
        return {frame.begin(), frame.end()};
    }
    void reset() override { }
};

class WebRTCApmEchoCancellationBackend final : public EchoCancellationBackend {
public:
    // Takes ownership of a non-null bridge handle.
    explicit WebRTCApmEchoCancellationBackend(ApmBridge *handle, int channels = 1);
    ~WebRTCApmEchoCancellationBackend() override;
    WebRTCApmEchoCancellationBackend(const WebRTCApmEchoCancellationBackend &) = delete;
    WebRTCApmEchoCancellationBackend &operator=(const WebRTCApmEchoCancellationBackend &) = delete;

    // A far-end frame the bridge refuses is dropped.
    void analyzeRender(std::span<const int16_t> frame) override;
    // A frame the bridge refuses comes back bit for bit as it went in.
    std::vector<int16_t> processCapture(std::span<const int16_t> frame) override;
    // The library's adaptive echo and noise state is kept on purpose.
    void reset() override { }
    std::optional<ApmBridgeEchoMetrics> echoMetrics() override;
    void restart() override { apm_bridge_restart(m_handle); }

    ApmBridge *handle() const { return m_handle; }

private:
    ApmBridge *m_handle;
    int m_channels;
};
