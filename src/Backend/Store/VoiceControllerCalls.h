// The store's waiting calls into the voice controller, each raced against its limit
// and kept in call order by the VoiceCallSequencer: a start that outlives its limit is
// cut (the microphone is stopped at once), reported as AppStoreError::connectionTimedOut
// at the deadline, and the next call runs only after it has ended. Every flow of the
// store that starts, stops or steers capture goes through here. A start first waits, in
// its turn, for the voice models to be loaded; its limit counts from then on (a load
// takes seconds on a busy machine and happens once a run). Main thread.
#pragma once

#include "Backend/Voice/VoiceTypes.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <chrono>
#include <functional>
#include <string>

class VoiceCallSequencer;
class VoiceController;

class VoiceControllerCalls {
public:
    // The reason given to the cut of a start, a push-to-talk step or a mode switch.
    static constexpr const char *kStartCutReason = "voice input startup timeout";

    // What the calls run: the controller's own operations, or scripted ones in tests that need to
    // decide when each step ends.
    struct Operations {
        std::function<QCoro::Task<MicrophoneAccess>()> requestMicrophoneAccess;
        std::function<void(QString inputDeviceId, QString outputDeviceId)> setAudioDevices;
        std::function<QCoro::Task<>(RecordingMode mode)> start;
        std::function<QCoro::Task<>(RecordingMode mode)> startWithoutPermissionPrompt;
        std::function<QCoro::Task<>(RecordingMode mode)> switchModeWithoutPermissionPrompt;
        std::function<QCoro::Task<>()> beginPushToTalk;
        std::function<QCoro::Task<>()> endPushToTalk;
        std::function<QCoro::Task<>()> stop;
        std::function<void(std::string reason)> stopImmediately;
        // Loads the voice models once a run (later calls return at once). Empty: nothing to load.
        std::function<QCoro::Task<>()> loadModels;
    };
    // The controller's operations; once it is gone each does nothing (access: denied).
    static Operations operationsOf(VoiceController &controller);

    VoiceControllerCalls(Operations operations, VoiceCallSequencer &sequencer);

    QCoro::Task<MicrophoneAccess> requestMicrophoneAccess(std::chrono::milliseconds limit);
    // "__system_default__" stands for the default device.
    QCoro::Task<> setAudioDevices(QString inputDeviceId, QString outputDeviceId, std::chrono::milliseconds limit);
    QCoro::Task<> start(RecordingMode mode, std::chrono::milliseconds limit);
    QCoro::Task<> startWithoutPermissionPrompt(RecordingMode mode, std::chrono::milliseconds limit);
    QCoro::Task<> switchModeWithoutPermissionPrompt(RecordingMode mode, std::chrono::milliseconds limit);
    QCoro::Task<> beginPushToTalk(std::chrono::milliseconds limit);
    QCoro::Task<> endPushToTalk(std::chrono::milliseconds limit);
    // A full stop (capture stopped, an open segment ended). Queued behind a call abandoned at its
    // limit, it still runs once that call ends, after the caller has stopped waiting.
    QCoro::Task<> stop(std::chrono::milliseconds limit);
    // Cuts the microphone now, ahead of any queued call.
    void stopImmediately(std::string reason);
    // The voice models' load, outside the call order (it changes nothing the calls steer).
    QCoro::Task<> loadModels();

private:
    Operations m_operations;
    VoiceCallSequencer &m_sequencer;
};
