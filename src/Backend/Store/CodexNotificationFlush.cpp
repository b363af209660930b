/*
 * Waits until the conversation has been idle long enough, then sends a batch of buffered Codex
 * lines to the live session as one client text. schedule starts a timer that leads into flush, and
 * flush either schedules another wait, ends without sending, or sends and then drops the sent
 * events from the buffer. The generation and the cancellation token tie a run to the connection it
 * was scheduled for. The coroutines are static and hold a QPointer, because the object may be
 * destroyed while they wait.
 */
#include "Backend/Store/CodexNotificationFlush.h"

#include "Backend/Store/ActivityStateMachine.h"
#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Backend/Store/LiveGeneration.h"
#include "Backend/Store/StoreTasks.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Async/Outcome.h"
#include "Async/TimeoutRace.h"

#include <QString>

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOpening = "[Codex]\n";
constexpr std::string_view kClosing =
    "\n\nUse this as Codex context. Stay silent for routine progress. Briefly tell the user only when Codex "
    "completed, is blocked, asks for approval or a decision, or produced a useful result.";

bool isLineBreak(char32_t c)
{
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

CodexNotificationFlush::CodexNotificationFlush(LiveRoadContext context,
                                               std::function<std::chrono::system_clock::time_point()> enteredIdleAt,
                                               QObject *parent)
    : QObject(parent), m_context(std::move(context)), m_enteredIdleAt(std::move(enteredIdleAt))
{
}

void CodexNotificationFlush::schedule(std::chrono::milliseconds delay)
{
    if (!m_context.connection.isConnected())
        return;
    CancellationToken token = m_context.tasks.codexFlush.replace();
    // The task is not awaited: QCoro starts it at once and it carries on alone. The generation is
    // read now, so a change during the delay closes the gate for this run.
    runTimer(QPointer<CodexNotificationFlush>(this), delay, m_context.generation.value(), std::move(token));
}

QCoro::Task<> CodexNotificationFlush::runTimer(QPointer<CodexNotificationFlush> self, std::chrono::milliseconds delay,
                                               int64_t generation, CancellationToken token)
{
    QCoro::Task<Outcome<>> sleeping = awaitOutcome(sleepFor(delay, token));
    Outcome<> slept = co_await std::move(sleeping);
    // self is tested before anything touches the object, and the token is tested again because a
    // cancel can arrive after the sleep has already ended well.
    if (!slept || !self || token.isCancelled())
        co_return;
    QCoro::Task<> flushing = flush(self, generation, token);
    co_await std::move(flushing);
}

bool CodexNotificationFlush::gateOpen(int64_t generation) const
{
    return m_context.connection.isConnected() && generation == m_context.generation.value() &&
        m_context.activity.activity() == Activity::idle();
}

// Splits every line at its breaks, trims the pieces and drops blank ones. For example, "a\r\n b "
// and "" give the pieces "a" and "b", joined by a newline between the opening and the closing
// text. With no piece left the result is empty, without opening or closing.
std::string CodexNotificationFlush::notificationText(const std::vector<std::string> &lines)
{
    std::vector<std::string> pieces;
    for (const std::string &line : lines) {
        // UTF-32 makes each element a whole code point, so it can be compared directly with the
        // line breaks.
        const std::u32string text = QString::fromStdString(line).toStdU32String();
        std::u32string piece;
        auto take = [&] {
            const std::string trimmed = QString::fromStdU32String(piece).trimmed().toStdString();
            if (!trimmed.empty())
                pieces.push_back(trimmed);
            piece.clear();
        };
        for (char32_t c : text) {
            if (isLineBreak(c))
                take();
            else
                piece.push_back(c);
        }
        // The last piece has no break after it and would be lost without this call.
        take();
    }
    if (pieces.empty())
        return {};
    std::string joined(kOpening);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            joined += "\n";
        joined += pieces[i];
    }
    joined += kClosing;
    return joined;
}

QCoro::Task<> CodexNotificationFlush::flush(QPointer<CodexNotificationFlush> self, int64_t generation,
                                            CancellationToken token)
{
    // self is still alive here, since runTimer tested it and nothing has suspended since. After
    // the first co_await this reference may dangle, so later code goes through self again.
    LiveRoadContext &c = self->m_context;
    if (!self->gateOpen(generation)) {
        // schedule reads the generation afresh and does nothing while disconnected, so the retries
        // end with the connection. It also replaces the token slot this run was started under,
        // hence the return right after.
        self->schedule(kRetryDelay);
        co_return;
    }
    const auto idleFor = std::chrono::system_clock::now() - self->m_enteredIdleAt();
    if (idleFor < kIdleThreshold) {
        // Rounded up so the timer does not fire early: with 0.4 ms left it waits 1 ms, where
        // truncation would give 0 and wake too soon.
        self->schedule(std::chrono::ceil<std::chrono::milliseconds>(kIdleThreshold - idleFor));
        co_return;
    }
    if (!c.codexService)
        co_return;
    const std::optional<std::string> sessionId = c.codexService->state().activeSessionId();
    if (!sessionId)
        co_return;
    const std::shared_ptr<CodexSessionEventBuffer> buffer = c.codexService->buffer();
    // The events stay in the buffer until drop is called, so a failed send does not lose them.
    const CodexSessionEventBuffer::Snapshot snapshot = buffer->peek(*sessionId, kLinesPerFlush);
    if (snapshot.eventCount <= 0)
        co_return;
    std::string text = notificationText(snapshot.lines);
    if (text.empty()) {
        // Events with only blank text are dropped unsent, otherwise the next flush would meet the
        // same ones again and never get past them.
        buffer->drop(*sessionId, snapshot.eventCount);
        co_return;
    }
    if (!self->gateOpen(generation)) {
        self->schedule(kRetryDelay);
        co_return;
    }
    QCoro::Task<LiveRoadContext::Session> lookup = c.sender.liveSessionForSending("flush Codex notification");
    LiveRoadContext::Session session = co_await std::move(lookup);
    // The wait may have outlived this object, the run or the session, so all are checked before
    // the activity changes or anything is sent.
    if (!self || !session || token.isCancelled() || !self->m_context.isCurrent(session.get(), generation))
        co_return;
    self->m_context.activityMachine.apply(ActivityEvent::of(ActivityEvent::Kind::thinking));
    QCoro::Task<Outcome<>> sending = awaitOutcome(LiveSender::sendClientText(session, std::move(text)));
    Outcome<> sent = co_await std::move(sending);
    if (sent) {
        // The buffer outlives the store's collaborators; the lines were sent either way.
        buffer->drop(*sessionId, snapshot.eventCount);
        if (self)
            emit self->flushed(int(snapshot.eventCount));
        co_return;
    }
    // A send that failed on a session no longer current must not bring down the one that replaced
    // it.
    if (!self || !self->m_context.isCurrent(session.get(), generation))
        co_return;
    const std::string detail = redactedErrorDescription(sent.error());
    self->m_context.traceRecord(LiveTraceLevel::error, "codex", "Codex notification inject failed",
                                {{"error", detail}});
    QCoro::Task<> failing = self->m_context.failLiveSession("Codex notification failed", detail);
    co_await std::move(failing);
}
