/*
 * Turns activity events into the phase that the windows show. apply reads the current activity
 * from the ActivityViewState, asks the pure table in transition for a step, writes an accepted one
 * back and then runs the effects of leaving and entering a phase. Entering thinking arms a timer
 * that returns to idle through resetToIdle if nothing moves the phase on; entering idle requests a
 * codex flush by signal. No event leads out of the error phase, only resetToIdle does.
 */
#include "Backend/Store/ActivityStateMachine.h"

#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/LiveGeneration.h"
#include "Async/Outcome.h"
#include "Async/TimeoutRace.h"

#include <QPointer>

#include <charconv>

namespace {

using Kind = ActivityEvent::Kind;
using Step = ActivityStateMachine::Step;
using Transition = ActivityStateMachine::Transition;

Transition to(Activity next)
{
    return {Step::next, next};
}
// Both leave the activity alone, but apply records a warning for rejected and stays silent for
// unchanged.
constexpr Transition rejected{Step::rejected, {}};
constexpr Transition unchanged{Step::unchanged, {}};

// Dividing as a double keeps the fraction: 1500 ms gives "1.5", and 8000 ms gives "8", which
// becomes "8.0".
std::string secondsText(std::chrono::milliseconds duration)
{
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, double(duration.count()) / 1000.0);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// Nobody awaits this coroutine, so its arguments are taken by value and live in its frame. The
// generation is only carried along and handed to fire, which compares it with the one current by
// then.
QCoro::Task<> runThinkingTimer(QPointer<ActivityStateMachine> machine, int64_t generation, CancellationToken token,
                               std::chrono::milliseconds delay, std::function<void(int64_t)> fire)
{
    // A cancelled sleep is no error: the checks below end the timer.
    QCoro::Task<> sleeping = sleepFor(delay, token);
    QCoro::Task<Outcome<>> outcome = awaitOutcome(std::move(sleeping));
    co_await std::move(outcome);
    if (!machine || token.isCancelled())
        co_return;
    fire(generation);
}

}  // namespace

// A pure function of its arguments. The order of the first checks matters: error holds against
// userSpeaking too, and the two events handled next apply in the remaining phases, so the switch
// does not list them.
Transition ActivityStateMachine::transition(const Activity &current, const ActivityEvent &event)
{
    if (current.phase == ActivityPhase::error)
        return unchanged;
    // The user can always talk over whatever is going on.
    if (event.kind == Kind::userSpeaking)
        return to(Activity::userSpeaking(event.level));
    if (event.kind == Kind::error)
        return to(Activity::error());

    switch (current.phase) {
    case ActivityPhase::idle:
        switch (event.kind) {
        case Kind::thinking:
            return to(Activity::thinking());
        case Kind::responding:
            return to(Activity::responding());
        case Kind::playbackStarted:
            return to(Activity::playingAudio());
        case Kind::toolStarted:
            return to(Activity::usingTool());
        default:
            return rejected;
        }
    case ActivityPhase::userSpeaking:
        switch (event.kind) {
        case Kind::userSpeakingEnd:
            return to(Activity::thinking());
        // The interruption is often the result of the user talking over the answer: responding,
        // userSpeaking(0.4), responseInterrupted must stay at userSpeaking(0.4), not drop to idle.
        case Kind::responseInterrupted:
            return unchanged;
        default:
            return rejected;
        }
    case ActivityPhase::thinking:
        switch (event.kind) {
        // Equal to the current activity, so apply stops early and the running timer is not
        // restarted: repeated thinking events do not extend the wait.
        case Kind::thinking:
            return to(Activity::thinking());
        case Kind::responding:
            return to(Activity::responding());
        case Kind::responseDone:
        case Kind::responseInterrupted:
            return to(Activity::idle());
        case Kind::playbackStarted:
            return to(Activity::playingAudio());
        case Kind::toolStarted:
            return to(Activity::usingTool());
        default:
            return rejected;
        }
    case ActivityPhase::responding:
        switch (event.kind) {
        case Kind::thinking:
            return to(Activity::thinking());
        case Kind::responding:
            return to(Activity::responding());
        case Kind::responseDone:
        case Kind::responseInterrupted:
        // Audio may stop after the phase has gone back from playingAudio to responding; that also
        // ends in idle.
        case Kind::playbackStopped:
            return to(Activity::idle());
        case Kind::playbackStarted:
            return to(Activity::playingAudio());
        case Kind::toolStarted:
            return to(Activity::usingTool());
        default:
            return rejected;
        }
    case ActivityPhase::playingAudio:
        switch (event.kind) {
        case Kind::thinking:
            return to(Activity::thinking());
        case Kind::responding:
            return to(Activity::responding());
        // A response that ends while its audio still plays keeps playing.
        case Kind::responseDone:
        case Kind::playbackStarted:
            return to(Activity::playingAudio());
        case Kind::responseInterrupted:
        case Kind::playbackStopped:
            return to(Activity::idle());
        default:
            return rejected;
        }
    case ActivityPhase::usingTool:
        switch (event.kind) {
        // Either event leads back to thinking, which arms the timer anew. Until then responding
        // and responseDone are rejected, so they do not end the tool phase.
        case Kind::thinking:
        case Kind::toolFinished:
            return to(Activity::thinking());
        case Kind::responseInterrupted:
            return to(Activity::idle());
        case Kind::toolStarted:
            return to(Activity::usingTool());
        default:
            return rejected;
        }
    // The check at the top already returns for this phase; the case keeps the switch complete.
    case ActivityPhase::error:
        return unchanged;
    }
    return rejected;
}

ActivityStateMachine::ActivityStateMachine(ActivityViewState &activity, ConversationViewState &conversation,
                                           const ConnectionViewState &connection, const LiveGeneration &generation,
                                           LiveTraceRecorderPtr trace, ActivityTiming timing, QObject *parent)
    : QObject(parent), m_activity(activity), m_conversation(conversation), m_connection(connection),
      m_generation(generation), m_trace(std::move(trace)), m_timing(timing)
{
}

ActivityStateMachine::~ActivityStateMachine()
{
    // Wakes a pending timer so that it ends now instead of sleeping out its delay.
    m_thinkingTimer.cancel();
}

void ActivityStateMachine::apply(const ActivityEvent &event)
{
    const Activity current = m_activity.activity();
    const Transition step = transition(current, event);
    if (step.step == Step::rejected) {
        if (m_trace)
            m_trace->record(LiveTraceLevel::warning, "activity", LiveTraceDirection::internalEvent,
                            "Unexpected activity event ignored", std::string(event.name()), std::nullopt,
                            {{"state", std::string(caseName(current.phase))}, {"activity", current.text()}});
        return;
    }
    // The comparison ignores the level except in userSpeaking, so a frame with the same level
    // stops here and a different level goes on to setActivity.
    if (step.step == Step::unchanged || step.next == current)
        return;

    const Activity &next = step.next;
    // The transcript is cleared before the phase is set, so whoever reacts to responding no longer
    // finds the user's words.
    if (next.phase == ActivityPhase::responding)
        m_conversation.setVisibleUserTranscript(std::nullopt);
    m_activity.setActivity(next);

    // A new level while the user keeps speaking is no change of state.
    if (next.phase == current.phase)
        return;
    // Leaving thinking stops its timer: after thinking, usingTool, thinking the second period gets
    // the full delay.
    if (current.phase == ActivityPhase::thinking)
        cancelThinkingAutoIdle();
    if (next.phase == ActivityPhase::thinking)
        armThinkingAutoIdle();
    if (next.phase == ActivityPhase::idle)
        enteredIdle();
}

// Bypasses the transition table, so it works from any phase, error included. When already idle it
// requests no flush, but still clears the transcript.
void ActivityStateMachine::resetToIdle()
{
    const Activity current = m_activity.activity();
    if (current.phase != ActivityPhase::idle) {
        m_activity.setActivity(Activity::idle());
        if (current.phase == ActivityPhase::thinking)
            cancelThinkingAutoIdle();
        enteredIdle();
    }
    m_conversation.setVisibleUserTranscript(std::nullopt);
}

void ActivityStateMachine::enteredIdle()
{
    // Set before the signal, so a slot that reads the time gets that of this entry.
    m_enteredIdleAt = std::chrono::system_clock::now();
    emit codexFlushRequested(m_timing.idleFlushDelay);
}

void ActivityStateMachine::cancelThinkingAutoIdle()
{
    m_thinkingTimer.cancel();
}

void ActivityStateMachine::armThinkingAutoIdle()
{
    m_thinkingTimer.cancel();
    // The old source stays cancelled for the timer that holds its token; a fresh one is needed, or
    // the new timer would count as cancelled from the start.
    m_thinkingTimer = CancellationSource();
    QPointer<ActivityStateMachine> self(this);
    // The returned task is dropped on purpose: a QCoro coroutine runs on without it. The
    // generation is read now, when the timer is armed.
    runThinkingTimer(self, m_generation.value(), m_thinkingTimer.token(), m_timing.thinkingAutoIdle,
                     [self](int64_t generation) {
                         if (self)
                             self->thinkingTimedOut(generation);
                     });
}

// Checks the state again when the delay is over: a timer armed in generation 3 does nothing once
// the value is 4, even if the phase is thinking again.
void ActivityStateMachine::thinkingTimedOut(int64_t generation)
{
    // Only the thinking period that armed the timer, in the same live session.
    if (!m_connection.isConnected() || m_generation.value() != generation ||
        m_activity.phase() != ActivityPhase::thinking)
        return;
    if (m_trace)
        m_trace->record(LiveTraceLevel::info, "activity", LiveTraceDirection::internalEvent,
                        "Thinking timed out; returning to idle", std::nullopt, std::nullopt,
                        {{"delay_seconds", secondsText(m_timing.thinkingAutoIdle)}});
    resetToIdle();
}
