// The bridge over webrtc-audio-processing 0.3 (the version Debian ships). The newer
// library line has a builder and an echo canceller that finds the delay itself; here
// the same behaviour comes from the classic canceller with delay-agnostic mode and
// the extended filter switched on, so a stream delay that is off by tens of
// milliseconds (device latencies vary) does not cost the echo suppression. Its search
// is slow beyond about 150 ms: callers hold the far end back by a longer delay.
#include "Backend/Voice/apm_bridge/apm_bridge.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultStreamDelayMs = 80;

// One float array per channel, for the library's planar interface.
struct PlanarBuffer {
    // pointers holds the data address of each array in channels, so the arrays must not be resized
    // without rebuilding it; allocate does both together.
    std::vector<std::vector<float>> channels;
    std::vector<float *> pointers;

    void allocate(int channelCount, size_t frames)
    {
        channels.assign(size_t(channelCount), std::vector<float>(frames, 0.0f));
        pointers.clear();
        for (auto &c : channels)
            pointers.push_back(c.data());
    }
};

// Splits interleaved audio into one array per channel: in stereo, frame 3 of channel 1 comes from
// index 3 * 2 + 1 = 7. Samples beyond the unit range are cut to it before the library sees them.
// out must already hold that many channels and frames, which the process calls ensure by comparing
// both counts with the configuration first.
void deinterleave_clamped(const float *interleaved, size_t frames, int channels, PlanarBuffer &out)
{
    for (size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c)
            out.channels[size_t(c)][f] = std::clamp(interleaved[f * size_t(channels) + size_t(c)], -1.0f, 1.0f);
    }
}

// The inverse of deinterleave_clamped. It clamps again because processing such as gain control can
// push samples past the unit range.
void interleave_clamped(const PlanarBuffer &in, size_t frames, int channels, float *interleaved)
{
    for (size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c)
            interleaved[f * size_t(channels) + size_t(c)] = std::clamp(in.channels[size_t(c)][f], -1.0f, 1.0f);
    }
}

}  // namespace

// The state behind the opaque C handle. Formats and buffers are set at creation for one 10 ms
// block, and the process calls reuse them for every block. A handle may exist without an engine:
// it then carries last_error, and the calls that need the engine refuse it.
struct ApmBridge {
    std::unique_ptr<webrtc::AudioProcessing> engine;
    int sample_rate = 0;
    int capture_channels = 0;
    int render_channels = 0;
    int stream_delay_ms = kDefaultStreamDelayMs;
    // Set on failure and not cleared by a later success, so it tells what failed last, not whether
    // the latest call worked.
    std::string last_error;

    size_t block_frames = 0;  // frames of one 10 ms block
    PlanarBuffer capture_in, capture_out, render_in, render_out;

    webrtc::StreamConfig captureStream() const { return webrtc::StreamConfig(sample_rate, capture_channels); }
    webrtc::StreamConfig renderStream() const { return webrtc::StreamConfig(sample_rate, render_channels); }
};

extern "C" {

ApmBridge *apm_bridge_create(const ApmBridgeConfig *config)
{
    if (!config || config->sample_rate < 1 || config->capture_channels < 1 || config->render_channels < 1)
        return nullptr;

    auto *bridge = new (std::nothrow) ApmBridge;
    if (!bridge)
        return nullptr;
    bridge->sample_rate = config->sample_rate;
    bridge->capture_channels = config->capture_channels;
    bridge->render_channels = config->render_channels;
    bridge->stream_delay_ms = config->stream_delay_ms < 1 ? kDefaultStreamDelayMs : config->stream_delay_ms;
    // 48000 Hz gives 480 frames and 44100 Hz gives 441; the division drops a remainder.
    bridge->block_frames = size_t(config->sample_rate / 100);

    try {
        bridge->capture_in.allocate(bridge->capture_channels, bridge->block_frames);
        bridge->capture_out.allocate(bridge->capture_channels, bridge->block_frames);
        bridge->render_in.allocate(bridge->render_channels, bridge->block_frames);
        bridge->render_out.allocate(bridge->render_channels, bridge->block_frames);

        // Config::Set takes ownership of the option objects, so the plain new below needs no
        // delete.
        webrtc::Config engineConfig;
        // The experimental gain control defaults to on in this version; gain stays ours to decide.
        engineConfig.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
        engineConfig.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        engineConfig.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        bridge->engine.reset(webrtc::AudioProcessing::Create(engineConfig));
    } catch (const std::bad_alloc &) {
        // A failed buffer allocation ends up here too. Without an engine the process calls return
        // before they touch the buffers, so partly allocated ones are not used.
        bridge->engine.reset();
    }
    if (!bridge->engine) {
        bridge->last_error = "AudioProcessingBuilder returned null";
        return bridge;
    }

    webrtc::AudioProcessing &apm = *bridge->engine;
    apm.high_pass_filter()->Enable(true);
    // The library does not let both echo cancellers be on, so the mobile one is off before the
    // full one is enabled.
    apm.echo_control_mobile()->Enable(false);
    // With drift compensation on, the library would expect a drift figure for each capture block;
    // this bridge supplies none.
    apm.echo_cancellation()->enable_drift_compensation(false);
    apm.echo_cancellation()->Enable(true);
    // apm_bridge_echo_metrics depends on this: GetMetrics fails while metrics are off.
    apm.echo_cancellation()->enable_metrics(true);
    // The user talking over the reply must come through: the mildest residual-echo suppression.
    apm.echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
    apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm.noise_suppression()->Enable(config->enable_noise_suppression != 0);
    if (config->enable_agc != 0) {
        apm.gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        apm.gain_control()->Enable(true);
    } else {
        apm.gain_control()->Enable(false);
    }

    // The order is capture in, capture out, render in, render out. Input and output formats are
    // equal, so processed blocks keep their rate and channel count.
    webrtc::ProcessingConfig processing = {
        {bridge->captureStream(), bridge->captureStream(), bridge->renderStream(), bridge->renderStream()}};
    // A failure here or below still returns the handle with its engine, so a non-null result alone
    // does not mean success; the last-error text tells. If both steps fail, the later text
    // replaces the first.
    if (apm.Initialize(processing) != webrtc::AudioProcessing::kNoError)
        bridge->last_error = "AudioProcessing::Initialize failed";
    if (apm.set_stream_delay_ms(bridge->stream_delay_ms) != webrtc::AudioProcessing::kNoError)
        bridge->last_error = "AudioProcessing::set_stream_delay_ms failed";
    return bridge;
}

void apm_bridge_destroy(ApmBridge *bridge)
{
    delete bridge;
}

// Feeds the canceller the far-end audio, its reference for finding echo in capture blocks. The
// library's processed copy goes into render_out and is not passed back.
int apm_bridge_process_reverse(ApmBridge *bridge, const float *data, int frames, int channels)
{
    if (!bridge || channels < 1 || frames < 1 || !data || !bridge->engine)
        return APM_BRIDGE_INVALID_ARGUMENT;
    // deinterleave_clamped uses channels both as its stride and as an index into render_in, so a
    // wrong count would address memory outside the arrays.
    if (channels != bridge->render_channels) {
        bridge->last_error = "reverse channel count does not match APM config";
        return APM_BRIDGE_CHANNEL_MISMATCH;
    }
    // The library reads exactly one 10 ms block per call; any other length would make it
    // read past the caller's buffer.
    if (size_t(frames) != bridge->block_frames) {
        bridge->last_error = "reverse frame count does not match a 10 ms block";
        return webrtc::AudioProcessing::kBadDataLengthError;
    }
    deinterleave_clamped(data, size_t(frames), channels, bridge->render_in);
    const int result = bridge->engine->ProcessReverseStream(bridge->render_in.pointers.data(), bridge->renderStream(),
                                                            bridge->renderStream(), bridge->render_out.pointers.data());
    if (result != webrtc::AudioProcessing::kNoError)
        bridge->last_error = "ProcessReverseStream failed";
    return result;
}

int apm_bridge_process_capture(ApmBridge *bridge, const float *input, float *output, int frames, int channels)
{
    if (!bridge || channels < 1 || frames < 1 || !output || !input || !bridge->engine)
        return APM_BRIDGE_INVALID_ARGUMENT;
    if (channels != bridge->capture_channels) {
        bridge->last_error = "capture channel count does not match APM config";
        return APM_BRIDGE_CHANNEL_MISMATCH;
    }
    const size_t samples = size_t(frames) * size_t(channels);
    if (size_t(frames) != bridge->block_frames) {
        std::copy_n(input, samples, output);
        bridge->last_error = "capture frame count does not match a 10 ms block";
        return webrtc::AudioProcessing::kBadDataLengthError;
    }
    // ProcessStream uses up the delay setting, and with echo cancellation on it reports an error
    // if none was given since the last block; hence the call before each one.
    bridge->engine->set_stream_delay_ms(bridge->stream_delay_ms);
    deinterleave_clamped(input, size_t(frames), channels, bridge->capture_in);
    const int result = bridge->engine->ProcessStream(bridge->capture_in.pointers.data(), bridge->captureStream(),
                                                     bridge->captureStream(), bridge->capture_out.pointers.data());
    if (result != webrtc::AudioProcessing::kNoError) {
        // Copied from input rather than capture_in, which holds clamped samples, so the caller
        // gets the exact recording.
        std::copy_n(input, samples, output);
        bridge->last_error = "ProcessStream failed";
        return result;
    }
    interleave_clamped(bridge->capture_out, size_t(frames), channels, output);
    return APM_BRIDGE_OK;
}

int apm_bridge_echo_metrics(ApmBridge *bridge, ApmBridgeEchoMetrics *metrics)
{
    if (!bridge || !bridge->engine || !metrics)
        return APM_BRIDGE_INVALID_ARGUMENT;
    webrtc::EchoCancellation *aec = bridge->engine->echo_cancellation();
    webrtc::EchoCancellation::Metrics m;
    // Missing figures and a bad argument give the same code; metrics is left untouched in both
    // cases.
    if (aec->GetMetrics(&m) != webrtc::AudioProcessing::kNoError)
        return APM_BRIDGE_INVALID_ARGUMENT;
    metrics->stream_has_echo = aec->stream_has_echo() ? 1 : 0;
    // Whole dB in the library; -100 marks "not measured yet".
    metrics->erle_db = float(m.echo_return_loss_enhancement.instant);
    metrics->erle_average_db = float(m.echo_return_loss_enhancement.average);
    metrics->erl_db = float(m.echo_return_loss.instant);
    return APM_BRIDGE_OK;
}

const char *apm_bridge_last_error(const ApmBridge *bridge)
{
    return bridge ? bridge->last_error.c_str() : "";
}

int apm_bridge_stream_delay_ms(const ApmBridge *bridge)
{
    return bridge ? bridge->stream_delay_ms : -1;
}

int apm_bridge_restart(ApmBridge *bridge)
{
    if (!bridge || !bridge->engine)
        return APM_BRIDGE_INVALID_ARGUMENT;
    // Initialize without arguments keeps the stream formats given at creation. The delay is not
    // set again here because apm_bridge_process_capture sets it before each block.
    if (bridge->engine->Initialize() != webrtc::AudioProcessing::kNoError) {
        bridge->last_error = "AudioProcessing::Initialize failed";
        return webrtc::AudioProcessing::kUnspecifiedError;
    }
    return APM_BRIDGE_OK;
}

}  // extern "C"
