/*
 * Moves one session's events from the client to the event buffer, the progress stream and the
 * turn-ended callback. The loop in run takes one event at a time: a dirty event only signals that
 * unread lines are waiting, so it leads to a read through passUnreadProgress, while other events
 * carry their own lines and go straight to pass. Lines passed straight on are first noted in the
 * shared holds, which lets the next unread read drop them instead of showing them twice.
 */
#include "Backend/Tools/CodexProgressPump.h"

#include "Backend/Tools/CodexToolResults.h"
#include "Backend/Tools/ToolTextSupport.h"
#include "Async/Outcome.h"

std::shared_ptr<CodexProgressPump> CodexProgressPump::start(std::shared_ptr<CodexControlClientProtocol> client,
                                                            std::string sessionId, Outputs outputs)
{
    auto pump =
        std::make_shared<CodexProgressPump>(PrivateTag{}, std::move(client), std::move(sessionId), std::move(outputs));
    // A QCoro task starts at once and is not stopped by dropping it, so the loop lives on through
    // the `self` it holds.
    pump->run(pump->m_client->events(pump->m_sessionId));
    return pump;
}

CodexProgressPump::CodexProgressPump(PrivateTag, std::shared_ptr<CodexControlClientProtocol> client,
                                     std::string sessionId, Outputs outputs)
    : m_client(std::move(client)), m_sessionId(std::move(sessionId)), m_outputs(std::move(outputs))
{
}

QCoro::Task<> CodexProgressPump::run(AsyncStream<CodexSessionEvent> events)
{
    auto self = shared_from_this();
    const CancellationToken token = m_cancel.token();
    while (true) {
        Outcome<std::optional<CodexSessionEvent>> next = co_await awaitOutcome(nextEvent(events, token));
        if (!next || !next.value() || token.isCancelled())
            break;  // cancelled, ended, or the stream failed
        const CodexSessionEvent event = next.take().value();
        if (event.kind == codexDirtyEventKind) {
            if (m_outputs.holds->skip(m_sessionId))
                continue;  // a send is gathering these lines itself
            co_await passUnreadProgress();
            continue;
        }
        m_outputs.holds->notePassedOn(event);
        pass(event);
    }
    // A pump that stops reading lets the client drop the subscription.
    events.finish();
}

QCoro::Task<std::optional<CodexSessionEvent>> CodexProgressPump::nextEvent(AsyncStream<CodexSessionEvent> events,
                                                                           CancellationToken token)
{
    std::optional<CodexSessionEvent> event = co_await events.next(token);
    co_return event;
}

QCoro::Task<> CodexProgressPump::passUnreadProgress()
{
    auto self = shared_from_this();
    Outcome<std::optional<CodexSessionEvent>> unread = co_await awaitOutcome(m_client->unreadProgress(m_sessionId));
    if (!unread) {
        m_outputs.trace->record(
            LiveTraceLevel::debug, "codex", LiveTraceDirection::internalEvent,
            "Skipped Codex dirty notification refresh", std::nullopt, std::nullopt,
            {{"session_id", m_sessionId}, {"error", CodexToolResults::errorMessage(unread.error())}});
        co_return;
    }
    // Cancellation may arrive while the read is awaited. Returning before withoutEchoes leaves the
    // noted echoes in place for a later read.
    if (isCancelled())
        co_return;
    const std::optional<CodexSessionEvent> fresh = m_outputs.holds->withoutEchoes(unread.take());
    if (fresh)
        pass(*fresh);
}

// The callback runs last, so the buffer already holds the closing lines when the turn is settled.
void CodexProgressPump::pass(const CodexSessionEvent &event)
{
    m_outputs.buffer->append(event);
    m_outputs.progress.yield(event);
    if (m_outputs.onTurnEnded && ToolText::isTerminalProgressText(event.line))
        m_outputs.onTurnEnded(m_sessionId);
}
