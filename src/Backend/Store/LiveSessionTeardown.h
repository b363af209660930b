// Ending a live session: the user's disconnect, a logout and an unrecoverable failure,
// one at a time under the store's lifecycle lock, and the teardown they share. The
// generation moves on first, so every piece of work of the old session that wakes
// later finds itself stale. Main thread.
#pragma once

#include "Backend/Store/ConnectionState.h"
#include "Live/GeminiLiveSession.h"
#include "Trace/LiveTrace.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

class ActivityStateMachine;
class ActivityViewState;
class AsyncFifoLock;
class CodexAppToolService;
class ConnectionViewState;
class ConversationViewState;
class LiveGeneration;
class MediaController;
class VoiceControllerCalls;
struct PushToTalkFlags;
struct StoreTasks;

class LiveSessionTeardown {
public:
    struct Parts {
        AsyncFifoLock &lifecycleLock;
        LiveGeneration &generation;
        std::shared_ptr<GeminiLiveSession> &session;
        StoreTasks &tasks;
        PushToTalkFlags &pushToTalk;
        ConnectionViewState &connection;
        ActivityViewState &activity;
        ConversationViewState &conversation;
        ActivityStateMachine &activityMachine;
        MediaController &media;
        VoiceControllerCalls &voice;
        std::shared_ptr<CodexAppToolService> codexService;
        LiveTraceRecorderPtr trace;
    };

    explicit LiveSessionTeardown(Parts parts);

    // Resets and refreshes the Codex panel at the end of each teardown (set by the panel's owner).
    std::function<QCoro::Task<>()> resetCodexPanel;

    // Under the lock: the teardown into ended (markEnded) or disconnected.
    QCoro::Task<> disconnect(bool markEnded);
    // Under the lock: failLiveSessionLocked, unless a teardown or connect ran while it waited
    // for the lock (the failure is then stale and dropped).
    QCoro::Task<> failLiveSession(std::string shortText, std::string detail);
    // For a holder of the lock: the teardown into failed(short, detail), activity error, muted.
    QCoro::Task<> failLiveSessionLocked(std::string shortText, std::string detail);
    // The teardown itself; the caller holds the lock.
    QCoro::Task<> teardownSession(ConnectionState state, bool failure);

private:
    Parts m_parts;
    // A wait for the lock can outlive this object (the store goes at quit while a failure is
    // still queued behind the last teardown): what wakes then finds it expired and does nothing.
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
