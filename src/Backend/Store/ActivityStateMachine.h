// The conversation's activity (idle, the user speaking, thinking, responding, playing
// audio, a tool running, error) as a fixed transition table over ActivityViewState,
// with a thinking timer that falls back to idle and a Codex notification flush
// requested on every return to idle. Events the table does not allow are traced and
// ignored. Main thread only.
#pragma once

#include "Backend/Store/Activity.h"
#include "Async/Cancellation.h"
#include "Trace/LiveTrace.h"

#include <QObject>

#include <chrono>

class ActivityViewState;
class ConnectionViewState;
class ConversationViewState;
class LiveGeneration;

struct ActivityTiming {
    // A thinking period with no answer falls back to idle after this.
    std::chrono::milliseconds thinkingAutoIdle{5000};
    // How long after a return to idle pending Codex progress may be passed on.
    std::chrono::milliseconds idleFlushDelay{2000};
};

class ActivityStateMachine : public QObject {
    Q_OBJECT

public:
    enum class Step { next, unchanged, rejected };
    struct Transition {
        Step step = Step::rejected;
        Activity next;
    };
    // The table: next activity, "=" (unchanged, no record) or "–" (rejected, traced).
    static Transition transition(const Activity &current, const ActivityEvent &event);

    ActivityStateMachine(ActivityViewState &activity, ConversationViewState &conversation,
                         const ConnectionViewState &connection, const LiveGeneration &generation,
                         LiveTraceRecorderPtr trace, ActivityTiming timing = {}, QObject *parent = nullptr);
    ~ActivityStateMachine() override;

    void apply(const ActivityEvent &event);
    // Idle outside the table (accepted in every state, error included); always clears the
    // visible user transcript.
    void resetToIdle();

    // Stops the thinking timer (teardown).
    void cancelThinkingAutoIdle();

    // Wall-clock time of the latest return to idle; the distant past before the first.
    std::chrono::system_clock::time_point enteredIdleAt() const { return m_enteredIdleAt; }

signals:
    // Pass pending Codex progress to the model after this delay (does nothing unless connected).
    void codexFlushRequested(std::chrono::milliseconds delay);

private:
    void armThinkingAutoIdle();
    void thinkingTimedOut(int64_t generation);
    void enteredIdle();

    ActivityViewState &m_activity;
    ConversationViewState &m_conversation;
    const ConnectionViewState &m_connection;
    const LiveGeneration &m_generation;
    LiveTraceRecorderPtr m_trace;
    ActivityTiming m_timing;
    CancellationSource m_thinkingTimer;
    std::chrono::system_clock::time_point m_enteredIdleAt = std::chrono::system_clock::time_point::min();
};
