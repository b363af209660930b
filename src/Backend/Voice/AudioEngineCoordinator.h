// Owns the audio engine: the platform's capture and playback streams on their audio thread, and
// the one voice worker thread that resamples, cancels echo (far end first), scores voice
// activity and the wake word in fixed frames, and rate-changes the assistant's audio.
// The audio callbacks only copy into preallocated single-producer/single-consumer rings.
// Lives on the main thread and is called there; results come back to the main thread as queued
// calls of the handlers, each tagged with the epoch of the capture it belongs to.
#pragma once

#include "Backend/Voice/CommandSegmenter.h"
#include "Backend/Voice/VoiceTypes.h"
#include "Trace/LiveTrace.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the voice worker does with the captured 16 kHz audio of one capture.
enum class CaptureConsumer { voiceActivity, wakeWord, pushToTalk };

// One 576-sample frame after the voice-activity detector and the segmenter.
struct VoiceFrameResult {
    std::vector<int16_t> frame;
    float level = 0.0f;  // min(1, 4 x RMS) of the frame scaled by 1/32768
    float probability = 0.0f;  // the segmenter's smoothed probability after the frame
    std::vector<CommandSegmenterEvent> events;
};

class AudioEngineCoordinator : public QObject {
    Q_OBJECT
public:
    // Called on the main thread; results of an earlier epoch are the caller's to drop.
    struct Handlers {
        std::function<void(uint64_t epoch, float rawLevel, float processedLevel)> captureLevels;
        std::function<void(uint64_t epoch, VoiceFrameResult result)> voiceFrame;
        // A frame the voice-activity detector could not score ("VAD failed: ..." follows).
        std::function<void(uint64_t epoch, std::string description)> voiceActivityFailed;
        // A wake-word score at or above the threshold; `at` is seconds of the steady clock.
        std::function<void(uint64_t epoch, float score, double at)> wakeScore;
        std::function<void(uint64_t epoch, std::string description)> wakeFailed;
        std::function<void(uint64_t epoch, std::vector<int16_t> samples)> pushToTalkFrames;
    };

    explicit AudioEngineCoordinator(LiveTraceRecorderPtr trace = nullptr, QObject *parent = nullptr);
    ~AudioEngineCoordinator() override;

    void setHandlers(Handlers handlers);

    // Absent ids mean the desktop's default device; applied at the next start of a stream.
    void selectDevices(std::optional<QString> inputDeviceId, std::optional<QString> outputDeviceId);
    std::optional<QString> selectedInputDeviceId() const { return m_selectedInput; }
    std::optional<QString> selectedOutputDeviceId() const { return m_selectedOutput; }

    // Loads the detectors off the main thread (the wake-word detector first, then the
    // voice-activity detector) once a run; throws the error of either model, and a later call
    // tries again. The configuration of the first successful load stays for the run.
    QCoro::Task<> preloadDetectors(VoiceConfiguration configuration);
    // The loaded detectors (loading them first when needed), reset, with a fresh segmenter.
    QCoro::Task<> loadDetectors(VoiceConfiguration configuration);

    // Starts (or restarts) capture from the selected input in the device's own format.
    // Throws AudioError.audioEngine when the device cannot be opened.
    QCoro::Task<> startCapture(CaptureMode mode, DuckingConfiguration ducking, CaptureConsumer consumer,
                               uint64_t epoch);
    // Never throws. The output keeps playing; disableVoiceProcessing and resumePlayback are kept
    // for the callers' bookkeeping (there is no platform voice processing to switch on Linux).
    void stopCapture(bool stopEngine, bool disableVoiceProcessing, bool resumePlayback);
    std::optional<CaptureMode> activeCaptureMode() const { return m_activeCaptureMode; }
    // Ends once everything captured so far has been processed and its results delivered.
    QCoro::Task<> drainCapture();

    // On the worker, in order with the captured frames: reset the detectors, the segmenter and
    // the frame buffer, and from now on tag results with `epoch`.
    void resetSegmentState(uint64_t epoch);
    // Opens a segment without waiting for speech (after the wake word).
    void triggerSegment(uint64_t epoch);

    // 16-bit mono PCM at 24 kHz at the current rate. The completion runs on the main thread when
    // the block has been played out or playback was stopped; under 2 bytes it runs at once.
    void playPCM(QByteArray pcm, std::function<void()> completion);
    // Drops queued and playing audio, fires every pending completion; the output closes only
    // when no capture of any mode runs.
    void stopPlayback();
    // 880 Hz and 660 Hz tones of 70 ms; cut assistant audio; end when played or cut.
    QCoro::Task<> playStartCue();
    QCoro::Task<> playEndCue();
    // Clamped to [0.75, 2.0]; pitch is kept.
    void setPlaybackRate(float rate);
    float playbackRate() const;
    // Frames (24 kHz) of assistant audio and cues the output has consumed since creation.
    uint64_t playedFrames() const;

private:
    class Engine;
    void ensureOutput();
    QCoro::Task<> playCue(double frequencyHz);

    std::unique_ptr<Engine> m_engine;
    std::optional<QString> m_selectedInput;
    std::optional<QString> m_selectedOutput;
    std::optional<CaptureMode> m_activeCaptureMode;
};
