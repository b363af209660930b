/*
 * Ends a live session, either on request or as a failure, and brings the store back to a state
 * from which a new connect can start. disconnect() and failLiveSession() queue on the lifecycle
 * lock and then run the shared teardownSession(), which invalidates running work first, publishes
 * the new state, and lastly waits for voice capture and Codex to stop. The advancing generation
 * links these paths: it marks older work, including failures still waiting for the lock, as stale.
 */
#include "Backend/Store/LiveSessionTeardown.h"

#include "Backend/Store/ActivityStateMachine.h"
#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Backend/Store/LiveGeneration.h"
#include "Backend/Store/StoreTasks.h"
#include "Backend/Store/VoiceControllerCalls.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Backend/Voice/MediaController.h"
#include "Async/AsyncFifoLock.h"
#include "Async/Outcome.h"

using namespace std::chrono_literals;

namespace {

// A stop queued behind an abandoned start would otherwise keep the lifecycle lock for as long
// as that start hangs.
constexpr std::chrono::milliseconds kCaptureStopLimit = 2s;

}  // namespace

LiveSessionTeardown::LiveSessionTeardown(Parts parts) : m_parts(std::move(parts))
{
}

// Unlike a failure, a requested disconnect has no generation check: it tears down whatever is
// current once it gets the lock.
QCoro::Task<> LiveSessionTeardown::disconnect(bool markEnded)
{
    // The weak pointer is taken before the wait and expires with this object, so the check after
    // the wait can tell whether the members still exist.
    const std::weak_ptr<const bool> alive = m_alive;
    // The guard lives until the coroutine ends, so the lock covers the whole teardown including
    // its waits.
    AsyncFifoLock::Guard guard = co_await m_parts.lifecycleLock.lock();
    if (alive.expired())
        co_return;
    if (m_parts.trace)
        m_parts.trace->record(LiveTraceLevel::info, "connection", LiveTraceDirection::internalEvent,
                              "Tearing down session");
    QCoro::Task<> teardown =
        teardownSession(markEnded ? ConnectionState::ended() : ConnectionState::disconnected(), false);
    co_await std::move(teardown);
}

QCoro::Task<> LiveSessionTeardown::failLiveSession(std::string shortText, std::string detail)
{
    // Callers checked that the failure is the current session's; a teardown or connect that
    // ran while this one waited for the lock made it stale, and it must not override them.
    const int64_t generation = m_parts.generation.value();
    const std::weak_ptr<const bool> alive = m_alive;
    AsyncFifoLock::Guard guard = co_await m_parts.lifecycleLock.lock();
    if (alive.expired())
        co_return;
    // If two failures of generation 7 queue up, the first advances the counter to 8; the second
    // then finds 7 against 8 and is dropped, keeping the first failure's message on display.
    if (generation != m_parts.generation.value()) {
        if (m_parts.trace)
            m_parts.trace->record(LiveTraceLevel::info, "connection", LiveTraceDirection::internalEvent,
                                  "Stale live session failure dropped", std::nullopt, std::nullopt,
                                  {{"short", shortText}, {"detail", detail}});
        co_return;
    }
    QCoro::Task<> failing = failLiveSessionLocked(std::move(shortText), std::move(detail));
    co_await std::move(failing);
}

// For callers that already hold the lifecycle lock: it takes no lock and makes no staleness check.
QCoro::Task<> LiveSessionTeardown::failLiveSessionLocked(std::string shortText, std::string detail)
{
    if (m_parts.trace)
        m_parts.trace->record(LiveTraceLevel::error, "connection", LiveTraceDirection::internalEvent,
                              "Unrecoverable live session failure", std::nullopt, std::nullopt,
                              {{"short", shortText}, {"detail", detail}});
    QCoro::Task<> teardown = teardownSession(ConnectionState::failed(std::move(shortText), std::move(detail)), true);
    co_await std::move(teardown);
}

// Must run under the lifecycle lock. Up to the voice stop there is no co_await, so other
// main-thread work does not resume between these steps because of a suspension here.
QCoro::Task<> LiveSessionTeardown::teardownSession(ConnectionState state, bool failure)
{
    Parts &p = m_parts;
    // Comes first, so that work woken by the cancellations below already fails its currency check
    // and does not report the teardown as an error.
    const int64_t generation = p.generation.advance();
    p.tasks.cancelToolTasks();
    if (failure)
        p.activity.setVoiceMuted(true);
    p.media.stop();
    p.tasks.sessionEvents.cancel();
    p.tasks.codexFlush.cancel();
    p.activityMachine.cancelThinkingAutoIdle();
    p.tasks.manualSessionSwitchPrompt.cancel();
    // The field is emptied before close(), so code reached from the close no longer finds the old
    // session in the store.
    if (std::shared_ptr<GeminiLiveSession> old = std::exchange(p.session, nullptr))
        old->close();
    // The name is copied now because the state is moved away on the next line and the final trace
    // still needs it.
    const std::string stateName(state.caseName());
    p.connection.setState(std::move(state));
    p.conversation.finishStreaming();
    p.conversation.setVisibleUserTranscript(std::nullopt);
    // A failure leaves the activity in its error state; a requested disconnect returns it to idle.
    if (failure)
        p.activityMachine.apply(ActivityEvent::of(ActivityEvent::Kind::error));
    else
        p.activityMachine.resetToIdle();
    p.pushToTalk.clear();

    QCoro::Task<> stopping = p.voice.stop(kCaptureStopLimit);
    QCoro::Task<Outcome<>> stopOutcome = awaitOutcome(std::move(stopping));
    // A failed or overdue capture stop is turned into an outcome and traced, so it cannot keep the
    // Codex reset below from running.
    Outcome<> stopped = co_await std::move(stopOutcome);
    if (!stopped && p.trace)
        p.trace->record(LiveTraceLevel::warning, "audio", LiveTraceDirection::internalEvent,
                        "Capture stop at teardown failed", std::nullopt, std::nullopt,
                        {{"error", redactedErrorDescription(stopped.error())}});

    if (p.codexService) {
        QCoro::Task<> reset = p.codexService->resetActiveSession(std::nullopt, "live session teardown");
        co_await std::move(reset);
    }
    // An optional hook, run after the Codex service has dropped its active session.
    if (resetCodexPanel) {
        QCoro::Task<> panel = resetCodexPanel();
        co_await std::move(panel);
    }
    if (p.trace)
        p.trace->record(LiveTraceLevel::info, "connection", LiveTraceDirection::internalEvent,
                        "Session teardown completed", std::nullopt, std::nullopt,
                        {{"generation", std::to_string(generation)}, {"connection_state", stateName}});
}
