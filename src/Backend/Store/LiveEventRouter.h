// The store's side of the live session's event stream: the loop that consumes it on
// the main thread, the currency guard that drops events of an older session or
// generation, what each event does to the conversation, the activity and playback,
// and the end of the stream. Also the start of a speech segment toward the model,
// the interruption of a reply before client text, and Codex progress events.
// Main thread.
#pragma once

#include "Backend/Store/LiveRoadContext.h"
#include "Codex/CodexRecords.h"
#include "Live/LiveEvent.h"
#include "Async/Cancellation.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <exception>
#include <functional>

class LiveToolCalls;

class LiveEventRouter : public QObject {
    Q_OBJECT

public:
    using ScheduleFlush = std::function<void(std::chrono::milliseconds delay)>;

    LiveEventRouter(LiveRoadContext context, LiveToolCalls &toolCalls, ScheduleFlush scheduleFlush,
                    QObject *parent = nullptr);

    // Applies a progress line of the active Codex session to the panel (set by the panel's owner).
    std::function<void(const CodexSessionEvent &)> applyProgressLineToPanel;

    // Replaces the running loop with one over this session's events.
    void startLiveEventLoop(std::shared_ptr<GeminiLiveSession> session, int64_t generation);
    void handleLiveEvent(const LiveEvent &event, int64_t generation, const GeminiLiveSession *session);
    void handleLiveStreamEnd(std::exception_ptr error, int64_t generation, const GeminiLiveSession *session);

    // The user started speaking: playback stops, the activity start (then the pre-roll) goes out.
    QCoro::Task<> beginLiveAudioActivity(std::shared_ptr<GeminiLiveSession> session, int64_t generation,
                                         std::string mode, QByteArray preroll, std::string shortTitle);
    // Stops a reply in progress before the store sends text of its own.
    void interruptResponseForClientContent(const std::string &reason);
    QCoro::Task<> handleCodexProgressEvent(CodexSessionEvent event);

private:
    static QCoro::Task<> runLoop(QPointer<LiveEventRouter> self, std::shared_ptr<GeminiLiveSession> session,
                                 int64_t generation, CancellationToken stop);

    LiveRoadContext m_context;
    LiveToolCalls &m_toolCalls;
    ScheduleFlush m_scheduleFlush;
};
