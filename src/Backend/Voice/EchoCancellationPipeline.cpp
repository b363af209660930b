#include "Backend/Voice/EchoCancellationPipeline.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {
// A measured delay replaces the one in use only when it differs by more than this: each change
// moves the canceller's filter, and the extended filter covers the measurement's wander.
constexpr int kDelayChangeMs = 40;
// The canceller finds a delay this short within its first second of far speech by itself; a
// longer one takes it many seconds. The far end is held back by the rest.
constexpr int kCancellerDelayMs = 60;
constexpr uint64_t kMetricsEveryFrames = 10;
}  // namespace

EchoCancellationPipeline::EchoCancellationPipeline(LiveTraceRecorderPtr trace) : m_trace(trace)
{
    chooseBackend(defaultBridgeConfig(), trace);
}

EchoCancellationPipeline::EchoCancellationPipeline(const ApmBridgeConfig &config, LiveTraceRecorderPtr trace)
    : m_trace(trace)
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

uint64_t EchoCancellationPipeline::analyzeRender(std::span<const int16_t> samples)
{
    std::lock_guard guard(m_lock);
    if (samples.empty())
        return m_farFrames;
    m_renderRemainder.insert(m_renderRemainder.end(), samples.begin(), samples.end());
    size_t offset = 0;
    while (m_renderRemainder.size() - offset >= frameSamples) {
        const std::span<const int16_t> frame(m_renderRemainder.data() + offset, frameSamples);
        std::copy(frame.begin(), frame.end(), farSlot(m_farFrames).begin());
        ++m_farFrames;
        offset += frameSamples;
    }
    // Unpaced, or waiting longer than the ring allows (the capture has stopped coming): at once.
    const uint64_t due = m_paced ? m_farFrames - std::min<uint64_t>(m_farFrames, kMaxWaitingFarFrames) : m_farFrames;
    while (m_farReleased < due)
        releaseFarFrame();
    m_renderRemainder.erase(m_renderRemainder.begin(), m_renderRemainder.begin() + ptrdiff_t(offset));
    return m_farFrames;
}

void EchoCancellationPipeline::releaseFarFrame()
{
    // Exactly one frame reaches the canceller per far frame that arrives, whatever the hold: its
    // own far buffer then keeps its level, and its alignment moves only by the change of the hold.
    // Starving it while a longer hold fills (or flooding it when the hold shrinks) drains or
    // overfills that buffer, and it then skips or repeats far audio on its own, so that its filter
    // no longer fits the echo and the echo comes back tens of dB louder.
    // The frame given is the one that arrived `held` frames ago: after a longer hold the canceller
    // hears again the audio whose echo is arriving now (rather than silence while the hold fills),
    // so it adapts to the new alignment at once; after a shorter one it skips frames.
    ++m_farReleased;
    m_monitor.addFar(farSlot(m_farReleased - 1));
    m_backend->analyzeRender(farFrameFor(m_farReleased));
}

std::span<const int16_t> EchoCancellationPipeline::farFrameFor(uint64_t arrival) const
{
    // What the canceller is given when far frame number `arrival` (from 1) comes in; silence for
    // audio no longer in the ring.
    const size_t held = heldFrames();
    if (arrival <= held || arrival + kFarHistoryFrames <= m_farFrames + held)
        return m_silentFrame;
    return farSlot(arrival - 1 - held);
}

std::span<int16_t> EchoCancellationPipeline::farSlot(uint64_t index)
{
    return {m_farHistory.data() + size_t(index % kFarHistoryFrames) * frameSamples, frameSamples};
}

std::span<const int16_t> EchoCancellationPipeline::farSlot(uint64_t index) const
{
    return {m_farHistory.data() + size_t(index % kFarHistoryFrames) * frameSamples, frameSamples};
}

void EchoCancellationPipeline::replayRecentCapture()
{
    // The captured frames of the last second again, each after the far frames known when it came,
    // at the new alignment; what comes out is thrown away. The canceller then starts from a filter
    // that fits the echo now arriving instead of learning it from the far speech still to come.
    const uint64_t count = std::min<uint64_t>(m_nearFrames, kReplayFrames);
    if (count == 0)
        return;
    const uint64_t firstNear = m_nearFrames - count;
    uint64_t fed = m_nearFarCount[firstNear % kReplayFrames];
    fed = fed > 0 ? fed - 1 : 0;
    for (uint64_t near = firstNear; near < m_nearFrames; ++near) {
        const size_t slot = size_t(near % kReplayFrames);
        for (; fed < m_nearFarCount[slot]; ++fed)
            m_backend->analyzeRender(farFrameFor(fed + 1));
        m_backend->processCapture(std::span<const int16_t>(m_nearHistory.data() + slot * frameSamples, frameSamples));
    }
    for (; fed < m_farReleased; ++fed)
        m_backend->analyzeRender(farFrameFor(fed + 1));
}

std::vector<int16_t> EchoCancellationPipeline::processCapture(std::span<const int16_t> samples,
                                                              std::vector<uint8_t> *mayOpen,
                                                              std::optional<uint64_t> farFramesAtArrival)
{
    if (samples.empty())
        return {samples.begin(), samples.end()};
    std::lock_guard guard(m_lock);
    m_captureRemainder.insert(m_captureRemainder.end(), samples.begin(), samples.end());
    std::vector<int16_t> result;
    result.reserve(m_captureRemainder.size());
    // Far end and capture reach this call late and in bursts on a busy machine (a held-up worker
    // hands over all its far frames first; an audio thread delivers late). The canceller must
    // still get one far frame per captured frame at a steady alignment: each jump of it sets the
    // echo at another delay and the echo comes back until it has learnt it again.
    m_paced = farFramesAtArrival.has_value();
    const size_t frames = m_captureRemainder.size() / frameSamples;
    if (farFramesAtArrival && *farFramesAtArrival > 0)
        observeFarOffset(int64_t(*farFramesAtArrival) - int64_t(m_nearFrames + frames));
    size_t offset = 0;
    for (size_t index = 0; index < frames; ++index) {
        const std::span<const int16_t> frame(m_captureRemainder.data() + offset, frameSamples);
        uint64_t due = m_farFrames;
        if (m_paced) {
            const int64_t wanted = m_farOffset ? int64_t(m_nearFrames) + 1 + *m_farOffset : 0;
            due = std::min<uint64_t>(m_farFrames, uint64_t(std::max<int64_t>(0, wanted)));
        }
        while (m_farReleased < due)
            releaseFarFrame();
        updateDelay();
        const auto processed = m_backend->processCapture(frame);
        const size_t slot = size_t(m_nearFrames % kReplayFrames);
        std::copy(frame.begin(), frame.end(), m_nearHistory.begin() + ptrdiff_t(slot * frameSamples));
        m_nearFarCount[slot] = m_farReleased;
        ++m_nearFrames;
        const bool open = m_monitor.addCapture(frame, processed);
        if (mayOpen)
            mayOpen->push_back(open ? 1 : 0);
        if (++m_captureFrames % kMetricsEveryFrames == 0)
            readMetrics();
        result.insert(result.end(), processed.begin(), processed.end());
        offset += frameSamples;
    }
    m_captureRemainder.erase(m_captureRemainder.begin(), m_captureRemainder.begin() + ptrdiff_t(offset));
    return result;
}

void EchoCancellationPipeline::observeFarOffset(int64_t observed)
{
    // A capture delivered late says the offset is larger, a far end pulled late that it is
    // smaller. The tenth percentile of the last two seconds leaves out the bursts of either and
    // keeps the far frame due nearly always at hand; the first few settle it, then only a move of
    // three frames (30 ms) or more is taken as real.
    constexpr uint64_t kSettlingCount = 20;
    constexpr int64_t kMoveFrames = 3;
    constexpr uint64_t kEvery = 10;
    m_offsetSeen[m_offsetCount % kOffsetSpan] = observed;
    ++m_offsetCount;
    if (m_offsetCount > kSettlingCount && m_offsetCount % kEvery != 0)
        return;
    const size_t count = size_t(std::min<uint64_t>(m_offsetCount, kOffsetSpan));
    m_offsetScratch.assign(m_offsetSeen.begin(), m_offsetSeen.begin() + ptrdiff_t(count));
    const auto low = m_offsetScratch.begin() + ptrdiff_t(count / 10);
    std::nth_element(m_offsetScratch.begin(), low, m_offsetScratch.end());
    if (!m_farOffset || m_offsetCount <= kSettlingCount || std::abs(*low - *m_farOffset) >= kMoveFrames)
        m_farOffset = *low;
}

void EchoCancellationPipeline::setReportedDelay(int delayMs)
{
    std::lock_guard guard(m_lock);
    m_reportedDelayMs = delayMs < 0 ? -1 : delayMs;
}

void EchoCancellationPipeline::updateDelay()
{
    int target = m_reportedDelayMs;
    bool measured = false;
    if (const auto delay = m_monitor.measuredDelayMs()) {
        target = *delay;
        measured = true;
    }
    if (target == m_delayInUse && measured == m_delayMeasured)
        return;
    // Small wanders of a figure from the same source leave the canceller alone: each change of the
    // hold moves its filter off the echo, and its own search covers tens of ms.
    if (m_delayInUse >= 0 && target >= 0 && measured == m_delayMeasured && std::abs(target - m_delayInUse) <= kDelayChangeMs)
        return;
    const size_t heldBefore = heldFrames();
    m_delayInUse = target;
    m_delayMeasured = measured;
    m_monitor.setDelayInUse(target, measured);
    if (heldFrames() != heldBefore) {
        // What the canceller learnt at the old alignment is of no use at the new one, and it
        // unlearns it more slowly than it learns afresh (about 1 s against 0.3 s of far speech).
        m_backend->restart();
        replayRecentCapture();
        m_monitor.cancellerRealigned();
    }
}

size_t EchoCancellationPipeline::heldFrames() const
{
    return std::min(kMaxHeldFrames, size_t(std::max(0, m_delayInUse - kCancellerDelayMs)) / 10);
}

void EchoCancellationPipeline::readMetrics()
{
    if (const auto metrics = m_backend->echoMetrics())
        m_monitor.setCancellerErle(metrics->erle_db);
    const auto report = m_monitor.takeConvergence();
    if (!report)
        return;
    const LiveTraceRecorderPtr recorder = m_trace ? m_trace : AppTrace::recorder("audio-capture");
    recorder->record(LiveTraceLevel::info, "audio-capture", LiveTraceDirection::internalEvent,
                     "Echo canceller convergence", std::nullopt, std::nullopt,
                     {{"to_20db_ms", report->msTo20dB ? std::to_string(*report->msTo20dB) : std::string("none")},
                      {"far_speech_ms", std::to_string(int(report->farSpeechMs))},
                      {"delay_ms", report->delayMs < 0 ? std::string("searching") : std::to_string(report->delayMs)},
                      {"delay_source", report->delayMs < 0 ? "canceller" : report->delayMeasured ? "measured" : "sound server"}});
}

void EchoCancellationPipeline::resetCapture()
{
    m_captureRemainder.clear();
    m_nearFrames = 0;
    m_farOffset.reset();
    m_offsetCount = 0;
    m_backend->reset();
}

void EchoCancellationPipeline::resetRender()
{
    m_renderRemainder.clear();
    m_farFrames = 0;
    m_farReleased = 0;
    m_nearFrames = 0;
    m_farOffset.reset();
    m_offsetCount = 0;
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
