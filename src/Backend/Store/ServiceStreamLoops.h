// The store's two subscriptions that are not voice events: assistant playback events
// (the activity follows playback while connected) and the tool service's Codex
// progress events, each handled in arrival order. Both loops end with their stream or
// when this object is destroyed. Main thread.
#pragma once

#include "Async/AsyncStream.h"
#include "Async/Cancellation.h"
#include "Backend/Voice/MediaPlaybackEvent.h"
#include "Codex/CodexRecords.h"
#include "Trace/LiveTrace.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <chrono>
#include <functional>

class ActivityStateMachine;
class ConnectionViewState;

class ServiceStreamLoops : public QObject {
    Q_OBJECT

public:
    using ProgressHandler = std::function<QCoro::Task<>(CodexSessionEvent event)>;

    ServiceStreamLoops(const ConnectionViewState &connection, ActivityStateMachine &activity,
                       LiveTraceRecorderPtr trace, QObject *parent = nullptr);
    ~ServiceStreamLoops() override;

    // Each stream is taken once, for the life of the store.
    void start(AsyncStream<MediaPlaybackEvent> playback, AsyncStream<CodexSessionEvent> progress,
               ProgressHandler handleProgress);

signals:
    // Pending Codex progress may be passed on after this delay (playback stopped).
    void codexFlushRequested(std::chrono::milliseconds delay);

private:
    void handlePlayback(const MediaPlaybackEvent &event);

    const ConnectionViewState &m_connection;
    ActivityStateMachine &m_activity;
    LiveTraceRecorderPtr m_trace;
    CancellationSource m_stop;
};
