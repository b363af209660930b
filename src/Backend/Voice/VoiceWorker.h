// The voice worker: one owned thread that does all audio work off the audio callbacks.
// Each turn it runs the queued commands, then playback (rate change through SoundTouch into the
// output ring, completions by what the output has played), then the far end (played audio to
// 16 kHz into the echo canceller), then capture (device format to 16 kHz mono, echo cancellation,
// levels, and the current consumer: voice activity + segmenter, wake word, or push-to-talk).
// The audio callbacks only copy into preallocated rings and wake the worker.
// Results leave through Results callbacks on the worker thread (the owner posts them on).
// Commands may be sent from any thread and run in the order sent.
#pragma once

#include "Backend/Voice/AudioEngineCoordinator.h"
#include "Backend/Voice/PCMBuffer.h"
#include "Backend/Voice/SpscRing.h"
#include "Backend/Voice/VoiceTypes.h"
#include "Platform/AudioStreams.h"
#include "Trace/LiveTrace.h"

#include <atomic>
#include <semaphore.h>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class EchoCancellationPipeline;
class PCMResampler;
class SileroVAD;
class WakeWordDetector;
namespace soundtouch {
class SoundTouch;
}

// Samples of a start or end cue: a sine at -12 dBFS with linear fades of 15 % at both ends.
std::vector<float> makeCueSamples(double frequencyHz, double sampleRate, double durationSeconds);

class VoiceWorker {
public:
    static constexpr int playbackSampleRate = 24000;  // Hz of the assistant's audio and the output stream
    static constexpr int captureSampleRate = 16000;  // Hz of everything after capture conversion

    struct Results {
        std::function<void(uint64_t epoch, float rawLevel, float processedLevel)> captureLevels;
        std::function<void(uint64_t epoch, VoiceFrameResult result)> voiceFrame;
        std::function<void(uint64_t epoch, std::string description)> voiceActivityFailed;
        std::function<void(uint64_t epoch, float score, double at)> wakeScore;
        std::function<void(uint64_t epoch, std::string description)> wakeFailed;
        std::function<void(uint64_t epoch, std::vector<int16_t> samples)> pushToTalkFrames;
        // Playback blocks (by id) and cues that the output has played out.
        std::function<void(std::vector<uint64_t> ids)> played;
    };

    struct Detectors {
        std::unique_ptr<SileroVAD> vad;
        std::unique_ptr<WakeWordDetector> wake;
        VoiceConfiguration configuration;
    };

    VoiceWorker(Results results, LiveTraceRecorderPtr trace);
    ~VoiceWorker();  // stops and joins the thread
    VoiceWorker(const VoiceWorker &) = delete;
    VoiceWorker &operator=(const VoiceWorker &) = delete;

    // Audio-thread entry points: copy only.
    void captureCallback(const char *data, int64_t bytes);
    int64_t renderCallback(char *data, int64_t maxBytes);  // float samples at 24 kHz, mono
    // What the output must do: follow exactly while an echo-cancelled capture runs (its far end is
    // the output's continuous timeline, silence included), play while sound is queued or being
    // rate-changed, else nothing.
    AudioStreams::OutputDemand outputDemand() const;

    // Runs fn on the worker before any further audio (model loading, tests).
    void run(std::function<void()> fn);

    // Commands, in order.
    void installDetectors(std::shared_ptr<Detectors> detectors);
    void startCapture(PCMFormat format, CaptureMode mode, CaptureConsumer consumer, uint64_t epoch);
    void stopCapture();
    // Processes what the ring holds now, then calls then() on the worker.
    void drainCapture(std::function<void()> then);
    void resetSegmentState(uint64_t epoch);
    void triggerSegment(uint64_t epoch);
    void enqueuePlayback(uint64_t id, std::vector<float> samples);
    void clearPlayback();
    void playCue(uint64_t id, std::vector<float> samples);
    // Called on the worker whenever new sound is in the output ring, to resume a paused output.
    void setOutputWaker(std::function<void()> waker);

    // The sound server's latencies of the output (written to heard) and of the input (recorded to
    // delivered) in ms, negative when unknown; they give the echo canceller its delay. Callable
    // from any thread; the output stream reports its side itself as soon as it plays.
    void setOutputLatency(int outputMs) { m_outputLatencyMs.store(outputMs, std::memory_order_relaxed); }
    void setInputLatency(int inputMs) { m_inputLatencyMs.store(inputMs, std::memory_order_relaxed); }

    void setPlaybackRate(float rate) { m_rate.store(rate); }
    float playbackRate() const { return m_rate.load(); }
    uint64_t playedFrames() const { return m_playedFrames.load(std::memory_order_relaxed); }
    // Frames of capture dropped because the worker fell behind (the ring was full).
    uint64_t droppedCaptureBytes() const { return m_droppedCaptureBytes.load(std::memory_order_relaxed); }

private:
    struct Marker {
        uint64_t id = 0;
        uint64_t inputEnd = 0;  // cumulative input samples fed to the stretcher
        uint64_t outputEnd = 0;  // output ring position of its last sample, 0 until known
    };

    void loop(std::stop_token stop);
    void wake();
    void post(std::function<void()> fn);
    void runCommands();
    void processPlayback();
    void processFarEnd();
    void processCapture();
    void updateReportedDelay();
    uint64_t farFramesAt(uint64_t farPulled);
    void consume(std::vector<int16_t> samples);
    void consumeVoiceActivity(const std::vector<int16_t> &samples);
    void consumeWakeWord(const std::vector<int16_t> &samples);

    Results m_results;
    LiveTraceRecorderPtr m_trace;

    // Shared with the audio callbacks.
    SpscRing<char> m_captureRing;
    SpscRing<float> m_outputRing;
    SpscRing<float> m_farRing;
    std::atomic<bool> m_echoCancelling{false};
    std::atomic<bool> m_playbackBusy{false};  // blocks or a cue not yet fully in the output ring
    std::atomic<uint64_t> m_farMissing{0};  // far samples the full ring could not take
    std::atomic<uint64_t> m_farPulled{0};  // far samples the output has played while cancelling echo
    // Per capture callback: the capture ring's write position after it and the far samples played
    // by then, so that the canceller hears both in the order they came however late the worker is.
    struct CaptureStamp {
        uint64_t captureEnd = 0;
        uint64_t farPulled = 0;
    };
    SpscRing<CaptureStamp> m_captureStamps{4096};
    std::atomic<float> m_rate{1.0f};
    std::atomic<uint64_t> m_playedFrames{0};
    std::atomic<uint64_t> m_droppedCaptureBytes{0};
    std::atomic<int> m_outputLatencyMs{-1};
    std::atomic<int> m_inputLatencyMs{-1};
    std::atomic<bool> m_work{false};  // raised by every producer; the first one posts the semaphore
    sem_t m_wakeSemaphore;

    std::mutex m_commandLock;  // guards m_commands only
    std::deque<std::function<void()>> m_commands;

    // Worker-thread state.
    std::unique_ptr<EchoCancellationPipeline> m_echo;
    std::unique_ptr<PCMResampler> m_renderResampler;
    std::unique_ptr<soundtouch::SoundTouch> m_stretcher;
    float m_stretcherTempo = 1.0f;
    uint64_t m_fedInput = 0;
    std::deque<Marker> m_markers;
    std::deque<std::pair<uint64_t, std::vector<float>>> m_pendingBlocks;
    std::optional<Marker> m_cue;
    std::vector<float> m_stretchScratch;
    std::vector<float> m_farScratch;
    uint64_t m_farConsumed = 0;  // far samples (counted as m_farPulled) taken from the far ring
    // (m_farConsumed, the canceller's far frames) after each far chunk it was given; the last one
    // taken off is where the capture's stamps stand.
    std::deque<std::pair<uint64_t, uint64_t>> m_farMarks;
    uint64_t m_farFramesAtMark = 0;
    std::optional<CaptureStamp> m_stamp;  // of the callback that delivered the capture being read
    std::function<void()> m_outputWaker;

    bool m_capturing = false;
    CaptureMode m_captureMode = CaptureMode::raw;
    CaptureConsumer m_consumer = CaptureConsumer::voiceActivity;
    uint64_t m_epoch = 0;
    bool m_consumerFailed = false;
    std::unique_ptr<PCMResampler> m_captureResampler;
    size_t m_captureChunkBytes = 0;
    std::vector<char> m_captureScratch;
    std::shared_ptr<Detectors> m_detectors;
    std::unique_ptr<CommandSegmenter> m_segmenter;
    std::vector<int16_t> m_vadBuffer;
    // Per sample of m_vadBuffer: 1 where the echo canceller's monitor lets it open a segment.
    std::vector<uint8_t> m_vadMayOpen;
    std::vector<uint8_t> m_frameMayOpen;  // per 10 ms frame of the last processed block
    int m_reportedDelayMs = -1;
    double m_lastWakePredictAt = 0.0;

    std::jthread m_thread;  // last: started once everything above exists
};
