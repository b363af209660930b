// Cuts far-end (played) and near-end (captured) 16 kHz mono audio into 10 ms frames of
// 160 samples and runs them through the echo canceller. Thread-safe: the render and
// capture audio threads call it at once; its lock serialises every backend call.
#pragma once

#include "Backend/Voice/EchoCancellationBackend.h"
#include "Backend/Voice/EchoPathMonitor.h"
#include "Trace/LiveTrace.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class EchoCancellationPipeline {
public:
    static constexpr size_t frameSamples = 160;  // 10 ms at 16 kHz
    // 16 kHz mono both ways, 80 ms stream delay, noise suppression on, gain control off.
    static ApmBridgeConfig defaultBridgeConfig() { return {16000, 1, 1, 80, 1, 0}; }

    // Uses the webrtc canceller, or passes audio through when the bridge cannot be made
    // (then a warning goes to `trace`, or to the app's "audio-capture" recorder when null).
    explicit EchoCancellationPipeline(LiveTraceRecorderPtr trace = nullptr);
    EchoCancellationPipeline(const ApmBridgeConfig &config, LiveTraceRecorderPtr trace);
    // A given backend (tests, tools).
    explicit EchoCancellationPipeline(std::unique_ptr<EchoCancellationBackend> backend);

    EchoCancellationPipeline(const EchoCancellationPipeline &) = delete;
    EchoCancellationPipeline &operator=(const EchoCancellationPipeline &) = delete;

    // Far-end samples of any length; whole frames reach the backend, the rest waits. Returns the
    // far frames that have arrived since the render side was reset.
    uint64_t analyzeRender(std::span<const int16_t> samples);
    // Captured samples of any length in; the processed whole frames out (lags by < 1 frame).
    // With mayOpen, one entry per processed frame: whether that frame may open a speech
    // segment (false while it reads as echo the canceller has not learnt to remove yet).
    // farFramesAtArrival: how many far frames had been played when these samples were captured.
    // With it, the canceller is given one far frame per captured frame at a steady offset between
    // the two timelines, however late and unevenly either reaches this call; without it, each far
    // frame as soon as it arrives.
    std::vector<int16_t> processCapture(std::span<const int16_t> samples, std::vector<uint8_t> *mayOpen = nullptr,
                                        std::optional<uint64_t> farFramesAtArrival = std::nullopt);

    // The delay from a far-end frame reaching the pipeline to its echo reaching it, as the sound
    // server's latencies give it, in ms; negative when unknown. A delay measured from the signals
    // themselves takes over once it is found. The far end is held back by all of the delay but a
    // short rest that the canceller finds by itself; with no figure it searches all of it.
    void setReportedDelay(int delayMs);
    // Under the lock: the echo delay in use (-1 when unknown), and the monitor.
    int delayInUse() const { return m_delayInUse; }
    const EchoPathMonitor &monitor() const { return m_monitor; }

    // Callers hold lock() around these (capture start, playback stop).
    void resetCapture();
    void resetRender();
    std::mutex &lock() { return m_lock; }

    bool isPassThrough() const { return m_passThrough; }
    // Under the lock.
    size_t captureRemainderSize();
    size_t renderRemainderSize();

private:
    void chooseBackend(const ApmBridgeConfig &config, const LiveTraceRecorderPtr &trace);
    void updateDelay();
    void releaseFarFrame();
    std::span<const int16_t> farFrameFor(uint64_t arrival) const;
    void replayRecentCapture();
    size_t heldFrames() const;  // whole far frames held back from the canceller
    void readMetrics();
    void observeFarOffset(int64_t observed);
    // Far frame number `index` (from 0, by arrival) in the ring.
    std::span<int16_t> farSlot(uint64_t index);
    std::span<const int16_t> farSlot(uint64_t index) const;

    std::unique_ptr<EchoCancellationBackend> m_backend;
    bool m_passThrough = false;
    std::mutex m_lock;
    std::vector<int16_t> m_renderRemainder;
    std::vector<int16_t> m_captureRemainder;
    // The last captured frames with the far frames known when each came, replayed to a canceller
    // that starts afresh so it learns the new alignment from audio already heard.
    static constexpr size_t kReplayFrames = 100;
    std::vector<int16_t> m_nearHistory = std::vector<int16_t>(kReplayFrames * frameSamples, 0);
    std::vector<uint64_t> m_nearFarCount = std::vector<uint64_t>(kReplayFrames, 0);
    uint64_t m_nearFrames = 0;  // captured since either side was reset
    // The far end's last frames, a ring by arrival count: the hold gives the canceller one of them,
    // and a replay the ones in line with the captured frames it repeats.
    static constexpr size_t kMaxHeldFrames = 100;  // up to 1 s of hold
    // Far frames that may wait for the capture they came with (a worker half a second late).
    static constexpr size_t kMaxWaitingFarFrames = 50;
    static constexpr size_t kFarHistoryFrames = kMaxHeldFrames + kReplayFrames + kMaxWaitingFarFrames + 8;
    std::vector<int16_t> m_farHistory = std::vector<int16_t>(kFarHistoryFrames * frameSamples, 0);
    uint64_t m_farFrames = 0;  // arrived since the render side was reset
    uint64_t m_farReleased = 0;  // of those, given to the canceller (and the monitor)
    bool m_paced = false;  // far frames wait for the capture they came with
    // Paced: far frames due once a captured frame is processed, less the count of captured frames.
    // Both sides run off the sound server's clock, so it stays put but for a stream that starts
    // again; what each capture says of it wanders with how late either side was delivered.
    std::optional<int64_t> m_farOffset;
    static constexpr size_t kOffsetSpan = 200;  // what the last two seconds of capture said
    std::vector<int64_t> m_offsetSeen = std::vector<int64_t>(kOffsetSpan, 0);  // a ring
    std::vector<int64_t> m_offsetScratch = std::vector<int64_t>(kOffsetSpan, 0);
    uint64_t m_offsetCount = 0;
    const std::vector<int16_t> m_silentFrame = std::vector<int16_t>(frameSamples, 0);
    LiveTraceRecorderPtr m_trace;
    EchoPathMonitor m_monitor;
    int m_reportedDelayMs = -1;
    int m_delayInUse = -1;
    bool m_delayMeasured = false;
    uint64_t m_captureFrames = 0;
};
