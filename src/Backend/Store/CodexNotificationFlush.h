// Passing Codex progress to the voice model: once the conversation has been idle for
// 2 s, up to 8 buffered progress lines of the active Codex session go out as one
// client text turn, and leave the buffer only after the send succeeded. A busy
// conversation retries every 0.75 s; one timer at a time, the latest delay wins.
// Main thread.
#pragma once

#include "Backend/Store/LiveRoadContext.h"
#include "Async/Cancellation.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>

class CodexNotificationFlush : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kIdleThreshold{2000};
    static constexpr std::chrono::milliseconds kRetryDelay{750};
    static constexpr int64_t kLinesPerFlush = 8;

    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // enteredIdleAt: when the activity last became idle.
    CodexNotificationFlush(LiveRoadContext context,
                           std::function<std::chrono::system_clock::time_point()> enteredIdleAt,
                           QObject *parent = nullptr);

    // Arms the flush timer (only while connected), replacing the pending one.
    void schedule(std::chrono::milliseconds delay);

    // The text of one flush: the opening, the normalised lines and the closing; empty when
    // no line holds text.
    static std::string notificationText(const std::vector<std::string> &lines);

signals:
    // A flush attempt sent its text (tests and benchmarks wait on it).
    void flushed(int eventCount);

private:
    static QCoro::Task<> runTimer(QPointer<CodexNotificationFlush> self, std::chrono::milliseconds delay,
                                  int64_t generation, CancellationToken token);
    static QCoro::Task<> flush(QPointer<CodexNotificationFlush> self, int64_t generation, CancellationToken token);
    bool gateOpen(int64_t generation) const;

    LiveRoadContext m_context;
    std::function<std::chrono::system_clock::time_point()> m_enteredIdleAt;
};
