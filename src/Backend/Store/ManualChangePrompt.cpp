/*
 * Each kind of change selects its fixed reason and failure texts, and one coroutine carries the
 * prompt through. It finds the session, cuts the current reply, confirms that nothing has moved
 * on, then shows thinking and sends. A failure is traced and ends the session only if that session
 * is still the current one.
 */
#include "Backend/Store/ManualChangePrompt.h"

#include "Backend/Store/ActivityStateMachine.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Async/Outcome.h"

namespace {

struct Texts {
    const char *sendingReason;
    const char *interruptReason;
    const char *failureRecord;
    const char *failureShortText;
};

Texts textsOf(ManualChangePrompt::Kind kind)
{
    switch (kind) {
    case ManualChangePrompt::Kind::sessionSwitch:
        return {"notify manual Codex session switch", "session_switch", "Manual Codex session switch prompt failed",
                "Codex session switch failed"};
    case ManualChangePrompt::Kind::permission:
        return {"notify manual Codex permission change", "permission_change",
                "Manual Codex permission change prompt failed", "Codex permission update failed"};
    case ManualChangePrompt::Kind::model:
        return {"notify manual Codex model change", "model_change", "Manual Codex model change prompt failed",
                "Codex model update failed"};
    }
    // Reached only by a value outside the enum; the switch covers every named kind.
    return textsOf(ManualChangePrompt::Kind::model);
}

}  // namespace

ManualChangePrompt::ManualChangePrompt(LiveRoadContext context, std::function<void(const std::string &)> interrupt,
                                       QObject *parent)
    : QObject(parent), m_context(std::move(context)), m_interrupt(std::move(interrupt))
{
}

QCoro::Task<> ManualChangePrompt::send(Kind kind, std::string text, int64_t generation, CancellationToken token)
{
    // This member coroutine may be resumed after its object is destroyed, so members are reached
    // through the guarded pointer once the first await has passed.
    QPointer<ManualChangePrompt> self(this);
    const Texts texts = textsOf(kind);
    QCoro::Task<LiveRoadContext::Session> lookup = m_context.sender.liveSessionForSending(texts.sendingReason);
    LiveRoadContext::Session session = co_await std::move(lookup);
    if (!self || !session)
        co_return;
    if (self->m_interrupt)
        self->m_interrupt(texts.interruptReason);
    // Checked after both the lookup and the interrupt callback, since either may have let the
    // session change. A stale or cancelled prompt ends without a signal or a failure, though the
    // reply has already been cut.
    if (!self->m_context.isCurrent(session.get(), generation) || token.isCancelled())
        co_return;
    self->m_context.activityMachine.apply(ActivityEvent::of(ActivityEvent::Kind::thinking));
    QCoro::Task<Outcome<>> sending = awaitOutcome(LiveSender::sendClientText(session, std::move(text)));
    Outcome<> sent = co_await std::move(sending);
    if (!self)
        co_return;
    if (sent) {
        emit self->sent();
        co_return;
    }
    // The session may have been replaced during the send; its late error must not bring down the
    // new one.
    if (!self->m_context.isCurrent(session.get(), generation))
        co_return;
    const std::string detail = redactedErrorDescription(sent.error());
    self->m_context.traceRecord(LiveTraceLevel::error, "codex-panel", texts.failureRecord, {{"error", detail}});
    QCoro::Task<> failing = self->m_context.failLiveSession(texts.failureShortText, detail);
    co_await std::move(failing);
}
