// The one object the application talks to about voice: runs one of the three recording modes
// (always-on, wake word, push-to-talk) over the audio engine, publishes what happens as
// VoiceEvent values and passes the assistant's audio through to the engine.
// Lives on the main thread and is called there. The engine's voice worker scores frames off
// the main thread; its results arrive here as queued calls and are checked against the epoch
// of the capture they belong to, so late frames of an earlier capture are dropped.
#pragma once

#include "Async/AsyncStream.h"
#include "Backend/Voice/AudioEngineCoordinator.h"
#include "Backend/Voice/VoiceTypes.h"
#include "Platform/MicrophonePermission.h"
#include "Trace/LiveTrace.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class VoiceController : public QObject {
    Q_OBJECT
public:
    // The system microphone permission and the application's "audio-capture" recorder when null.
    explicit VoiceController(VoiceConfiguration configuration = {},
                             std::shared_ptr<MicrophonePermission> permission = nullptr,
                             LiveTraceRecorderPtr trace = nullptr, QObject *parent = nullptr);
    ~VoiceController() override;

    const VoiceConfiguration &configuration() const { return m_configuration; }
    AudioEngineCoordinator &audio() { return *m_audio; }
    RecordingMode mode() const { return m_mode; }
    VoiceState state() const { return m_state; }

    // A new unbounded stream of every event emitted from now on; it ends when the consumer
    // drops it (never by the controller).
    AsyncStream<VoiceEvent> events();

    QCoro::Task<MicrophoneAccess> requestMicrophoneAccess();

    // Loads the voice-activity and wake-word models off the main thread, once a run; later calls
    // return at once (after a failed load, the next call tries again). Every start waits for it.
    QCoro::Task<> loadModels();

    // The start family; a start while capturing is a restart. Throw AudioError (microphoneDenied
    // when recording is not allowed) or the error of loading a model or starting capture.
    QCoro::Task<> start(RecordingMode mode);
    QCoro::Task<> startWithoutPermissionPrompt(RecordingMode mode);
    // As startWithoutPermissionPrompt, without the failed event when the microphone is refused.
    QCoro::Task<> switchModeWithoutPermissionPrompt(RecordingMode mode);
    QCoro::Task<> startAfterPermissionCheck(RecordingMode mode);

    // Full stop: capture stopped, an open segment ends as interrupted, state stopped.
    QCoro::Task<> stop();
    // Cuts the microphone at once; changes no state and emits nothing.
    void stopImmediately(std::string reason);
    void performStop(bool fully, bool endSegment);

    QCoro::Task<> beginPushToTalk();
    QCoro::Task<> endPushToTalk();

    // Clamped to [0.75, 2.0]; not a number gives 2.0. Pitch is kept.
    void setPlaybackRate(double rate);
    // "__system_default__" stands for the desktop's default device; applied at the next start.
    void setAudioDevices(QString inputDeviceId, QString outputDeviceId);

    // 16-bit mono PCM at 24 kHz. The completion runs on the main thread once the block has been
    // played out, or playback was stopped, or the block could not be scheduled.
    void playAudio(QByteArray pcm, std::function<void()> completion);
    void stopPlayback();
    // Frames of assistant audio the output has played so far (the playback watchdog's progress).
    uint64_t playedFrames() const;

private:
    void emitEvent(VoiceEvent::Value event);
    void changeState(VoiceState state);
    void resetSegmentState();

    QCoro::Task<> enterListening();
    QCoro::Task<> enterWakeWordWait();
    QCoro::Task<> enterRecordingAfterWake();
    QCoro::Task<> startCaptureFor(CaptureConsumer consumer);
    QCoro::Task<> playStartCue();
    QCoro::Task<> playEndCue();
    void restartAfterFailure();
    QCoro::Task<> runRestartAfterFailure();
    QCoro::Task<> handleSegmentEnd(std::vector<int16_t> audio, SpeechEndReason reason);
    QCoro::Task<> acceptWakeWord(float score);

    // Results of the voice worker, on the main thread.
    void handleCaptureLevels(uint64_t epoch, float rawLevel, float processedLevel);
    void handleVoiceFrame(uint64_t epoch, VoiceFrameResult result);
    void handleVoiceActivityFailure(uint64_t epoch, std::string description);
    void handleWakeScore(uint64_t epoch, float score, double at);
    void handleWakeFailure(uint64_t epoch, std::string description);
    void handlePushToTalkFrames(uint64_t epoch, std::vector<int16_t> samples);

    void trace(LiveTraceLevel level, std::string_view category, std::string_view message,
               TraceMetadata metadata = {}) const;

    VoiceConfiguration m_configuration;
    std::shared_ptr<MicrophonePermission> m_permission;
    LiveTraceRecorderPtr m_trace;
    std::unique_ptr<AudioEngineCoordinator> m_audio;
    RecordingMode m_mode = RecordingMode::wakeWord;
    VoiceState m_state = VoiceState::stopped;
    std::map<uint64_t, AsyncStream<VoiceEvent>> m_subscribers;
    uint64_t m_nextSubscriber = 1;
    // Raised by every segment reset and capture start: results of an older epoch are late.
    uint64_t m_epoch = 0;
    // Raised by every stop and start: a start that resumes after a newer stop or start gives up.
    uint64_t m_runGeneration = 0;
    bool m_inSpeechSegment = false;
    // The open segment's audio so far (pre-roll and every frame since), for an interrupted end.
    std::vector<int16_t> m_segmentAudio;
    std::vector<int16_t> m_pttAccumulator;
    double m_lastWakeDetectedAt = -1.0e9;  // seconds of the steady clock; never reset
    bool m_acceptingWake = false;
};
