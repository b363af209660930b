// The microphone side of a live conversation: voice events streamed to the live
// session (activity start with the pre-roll, every speech frame, activity end), the
// mute button, the shared start of capture and push-to-talk. Voice events are
// handled one at a time in capture order and dropped while not connected or muted.
// Main thread.
#pragma once

#include "Backend/Store/LiveRoadContext.h"
#include "Backend/Voice/VoiceTypes.h"
#include "Async/AsyncStream.h"
#include "Async/Cancellation.h"

#include <QObject>
#include <QPointer>

#include <chrono>

class LiveEventRouter;

struct VoiceInputTiming {
    std::chrono::milliseconds startStep{5000};
    std::chrono::milliseconds stop{2000};
};

class VoiceInputBridge : public QObject {
    Q_OBJECT

public:
    VoiceInputBridge(LiveRoadContext context, LiveEventRouter &router, VoiceInputTiming timing = {},
                     QObject *parent = nullptr);
    ~VoiceInputBridge() override;

    // Consumes the controller's events for the life of this object.
    void subscribe(AsyncStream<VoiceEvent> events);
    QCoro::Task<> handleVoiceEvent(VoiceEvent event);

    void toggleVoiceMute();
    void stopVoiceInput();
    // Throws the start's error after cutting the microphone.
    QCoro::Task<> startVoiceInput();

    void pushToTalkPressed();
    void pushToTalkReleased();

signals:
    // One voice event was handled (tests and benchmarks wait on it).
    void voiceEventHandled();

private:
    static QCoro::Task<> eventLoop(QPointer<VoiceInputBridge> self, AsyncStream<VoiceEvent> events,
                                   CancellationToken stop);
    static QCoro::Task<> unmuteTask(QPointer<VoiceInputBridge> self);
    static QCoro::Task<> startPushToTalkCapture(QPointer<VoiceInputBridge> self);
    static QCoro::Task<> finishPushToTalk(QPointer<VoiceInputBridge> self);
    QCoro::Task<> sendFrame(QByteArray frame);
    QCoro::Task<> commitSegment(RecordingMode mode, SpeechEndReason reason);
    QCoro::Task<> quietFullStop();
    void forceIdleIfSpeaking();

    LiveRoadContext m_context;
    LiveEventRouter &m_router;
    VoiceInputTiming m_timing;
    CancellationSource m_stop;
};
