/*
 * Turns the live session's events into changes of the conversation, activity and playback, and the
 * stream's end into a session failure. startLiveEventLoop() starts a coroutine that waits for one
 * event at a time and hands it to handleLiveEvent(), so events take effect in stream order. The
 * event and end handlers first compare session and generation with the store's current ones, so
 * leftovers of a torn-down session change nothing. Coroutines that suspend reach the router
 * afterwards through a QPointer, because it may have been destroyed meanwhile. Finished replies
 * and Codex progress lines also schedule a flush.
 */
#include "Backend/Store/LiveEventRouter.h"

#include "Backend/Store/ActivityStateMachine.h"
#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationLog.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Backend/Store/LiveGeneration.h"
#include "Backend/Store/LiveToolCalls.h"
#include "Backend/Store/StoreTasks.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Backend/Voice/MediaController.h"
#include "Async/Outcome.h"

using namespace std::chrono_literals;

namespace {

// The stream handle and token are taken by value, so they live in this coroutine's frame for as
// long as the wait lasts. An empty optional means that the stream has finished.
QCoro::Task<std::optional<LiveEvent>> nextEvent(AsyncStream<LiveEvent> events, CancellationToken stop)
{
    std::optional<LiveEvent> event = co_await events.next(stop);
    co_return event;
}

// Merges several lambdas into one visitor for std::visit. Overload resolution prefers an exact
// event type over the generic lambda, so the latter catches just the event types without a handler
// of their own.
template <class... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

LiveEventRouter::LiveEventRouter(LiveRoadContext context, LiveToolCalls &toolCalls, ScheduleFlush scheduleFlush,
                                 QObject *parent)
    : QObject(parent), m_context(std::move(context)), m_toolCalls(toolCalls), m_scheduleFlush(std::move(scheduleFlush))
{
}

// The returned task is dropped on purpose of design: a QCoro task starts at once and keeps running
// without its handle. The loop is stopped through the token, which sessionEvents.cancel() in the
// teardown triggers.
void LiveEventRouter::startLiveEventLoop(std::shared_ptr<GeminiLiveSession> session, int64_t generation)
{
    CancellationToken stop = m_context.tasks.sessionEvents.replace();
    runLoop(QPointer<LiveEventRouter>(this), std::move(session), generation, std::move(stop));
}

// Static, with the router passed as a QPointer, so the coroutine can outlive the router and notice
// it. It ends when the router is gone, the wait fails or is cancelled, or the stream finishes.
QCoro::Task<> LiveEventRouter::runLoop(QPointer<LiveEventRouter> self, std::shared_ptr<GeminiLiveSession> session,
                                       int64_t generation, CancellationToken stop)
{
    // The stream must be fetched before the session reference is released below.
    AsyncStream<LiveEvent> events = session->events();
    // Only the identity is kept: the loop must not keep a torn-down session alive.
    const GeminiLiveSession *identity = session.get();
    // From here on the pointer is compared and never dereferenced, since the session may already
    // be destroyed.
    session.reset();
    for (;;) {
        QCoro::Task<Outcome<std::optional<LiveEvent>>> next = awaitOutcome(nextEvent(events, stop));
        Outcome<std::optional<LiveEvent>> event = co_await std::move(next);
        // The router may have been destroyed during the wait, so this check comes before any use
        // of self.
        if (!self)
            co_return;
        if (!event) {
            // A cancelled wait is the loop's normal end after a teardown.
            std::exception_ptr error = event.failedWith<CancelledError>() ? nullptr : event.error();
            // For a cancelled wait the error is null, which would read as an unexpected end. The
            // teardown advances the generation before it cancels the loop, so the currency check
            // in handleLiveStreamEnd() drops the call and the user sees no message.
            self->handleLiveStreamEnd(error, generation, identity);
            co_return;
        }
        if (!event.value()) {
            self->handleLiveStreamEnd(nullptr, generation, identity);
            co_return;
        }
        self->handleLiveEvent(*event.value(), generation, identity);
    }
}

// Runs synchronously on the main thread. A failure it starts is not awaited here: the loop goes on
// to its next wait, which the teardown then cancels.
void LiveEventRouter::handleLiveEvent(const LiveEvent &event, int64_t generation, const GeminiLiveSession *session)
{
    LiveRoadContext &c = m_context;
    // An event that was already queued when the session was replaced or torn down stops here,
    // before it can reach the new conversation or start a tool call.
    if (!c.isCurrent(session, generation))
        return;
    using Kind = ActivityEvent::Kind;
    std::visit(Overloaded{
                   [&](const LiveEvent::Error &error) {
                       c.conversation.append(ChatMessage::Kind::toolError, error.message);
                       if (c.trace)
                           c.trace->record(LiveTraceLevel::error, "event", LiveTraceDirection::internalEvent,
                                           "Live event contained error", "error", std::nullopt,
                                           {{"error", error.message}});
                       c.failLiveSession("Gemini error", error.message);
                   },
                   [&](const LiveEvent::ResponseInterrupted &) {
                       // Playback stops first, so audio already queued from the interrupted reply
                       // does not play on while the log and activity are updated.
                       c.media.stop();
                       c.conversation.append(ChatMessage::Kind::notice, "User interrupted Gemini");
                       if (c.trace)
                           c.trace->record(LiveTraceLevel::info, "event", LiveTraceDirection::internalEvent,
                                           "User interrupted Gemini response", "response.interrupted");
                       c.activityMachine.apply(ActivityEvent::of(Kind::responseInterrupted));
                       c.conversation.finishStreaming();
                   },
                   [&](const LiveEvent::ResponseDone &) {
                       c.activityMachine.apply(ActivityEvent::of(Kind::responseDone));
                       c.conversation.finishStreaming();
                       // Calling an empty std::function would throw, hence the test. A finished
                       // reply asks for a flush after 200 ms, against 2000 ms after a Codex
                       // progress line.
                       if (m_scheduleFlush)
                           m_scheduleFlush(200ms);
                   },
                   [&](const LiveEvent::InputTranscriptDelta &delta) {
                       ConversationLog::appendUserTranscriptDelta(c.conversation, delta.text);
                   },
                   [&](const LiveEvent::InputTranscriptDone &done) {
                       // An empty final transcript is ignored, so the text gathered from the
                       // deltas is not replaced by nothing.
                       if (!done.text.empty())
                           ConversationLog::finishUserTranscript(c.conversation, done.text);
                   },
                   [&](const LiveEvent::OutputTextDelta &delta) {
                       ConversationLog::appendGeminiDelta(c.conversation, delta.delta);
                       c.activityMachine.apply(ActivityEvent::of(Kind::responding));
                   },
                   [&](const LiveEvent::OutputAudioDelta &audio) {
                       c.media.enqueue(audio.data);
                       c.activityMachine.apply(ActivityEvent::of(Kind::responding));
                   },
                   [&](const LiveEvent::AudioTranscriptDelta &delta) {
                       // The transcript of spoken output takes the same path as text output, so
                       // both appear as Gemini's streamed message.
                       ConversationLog::appendGeminiDelta(c.conversation, delta.delta);
                       c.activityMachine.apply(ActivityEvent::of(Kind::responding));
                   },
                   [&](const LiveEvent::FunctionCall &call) { m_toolCalls.handleToolCall(call.call, generation); },
                   [&](const auto &) {},
               },
               event.value());
}

// Any end of a stream that is still current counts as a lost connection, with or without an error.
// A deliberate teardown does not get past the currency check.
void LiveEventRouter::handleLiveStreamEnd(std::exception_ptr error, int64_t generation,
                                          const GeminiLiveSession *session)
{
    LiveRoadContext &c = m_context;
    if (!c.isCurrent(session, generation))
        return;
    // With an error, its redacted description goes to the log, the trace and the failure detail
    // alike; without one, a fixed text is used.
    if (error) {
        const std::string text = redactedErrorDescription(error);
        c.conversation.append(ChatMessage::Kind::toolError, "Gemini session error: " + text);
        c.traceRecord(LiveTraceLevel::error, "connection", "Live session stream ended with error", {{"error", text}});
        c.failLiveSession("Connection lost", text);
        return;
    }
    c.conversation.append(ChatMessage::Kind::toolError, "Gemini live session ended unexpectedly");
    c.traceRecord(LiveTraceLevel::warning, "connection", "Live session stream ended unexpectedly");
    c.failLiveSession("Connection lost", "Gemini live session ended unexpectedly");
}

// Sends the activity start and then the pre-roll, and fails the session if either send fails. The
// session is held by value, so it stays alive across both sends even when the store lets go of it.
QCoro::Task<> LiveEventRouter::beginLiveAudioActivity(std::shared_ptr<GeminiLiveSession> session, int64_t generation,
                                                      std::string mode, QByteArray preroll, std::string shortTitle)
{
    QPointer<LiveEventRouter> self(this);
    // Everything up to the first co_await runs within the call, so playback is silenced and the
    // activity shows speech before the network is involved. The pre-roll size is also read here,
    // before the buffer is moved away.
    m_context.media.stop();
    m_context.activityMachine.apply(ActivityEvent::userSpeaking(0.0f));
    m_context.traceWithThread(LiveTraceLevel::info, "audio", "Speech segment started",
                              {{"mode", mode}, {"preroll_bytes", std::to_string(preroll.size())}});
    QCoro::Task<Outcome<>> beginning = awaitOutcome(LiveSender::beginInputAudio(session));
    Outcome<> result = co_await std::move(beginning);
    // The pre-roll follows a successful start and is skipped when empty. Its outcome replaces the
    // first one, so a single check below covers both sends.
    if (result && !preroll.isEmpty()) {
        QCoro::Task<Outcome<>> sending = awaitOutcome(LiveSender::appendLiveAudio(session, std::move(preroll)));
        result = co_await std::move(sending);
    }
    // A failed send on a session that is no longer current is dropped silently; reporting it would
    // blame the new session for the old one's error.
    if (result || !self || !self->m_context.isCurrent(session.get(), generation))
        co_return;
    const std::string text = redactedErrorDescription(result.error());
    self->m_context.conversation.append(ChatMessage::Kind::toolError, "Audio activity start failed: " + text);
    QCoro::Task<> failing = self->m_context.failLiveSession(std::move(shortTitle), text);
    co_await std::move(failing);
}

// Does locally what a ResponseInterrupted event does, without waiting for the server to report the
// interruption.
void LiveEventRouter::interruptResponseForClientContent(const std::string &reason)
{
    LiveRoadContext &c = m_context;
    const ActivityPhase phase = c.activity.activity().phase;
    // In any other phase there is no reply to cut off, so playback, activity and log are left
    // alone.
    if (phase != ActivityPhase::thinking && phase != ActivityPhase::responding && phase != ActivityPhase::playingAudio)
        return;
    c.traceRecord(LiveTraceLevel::info, "audio", "Interrupting Gemini response with client content",
                  {{"phase", std::string(caseName(phase))}, {"reason", reason}});
    c.media.stop();
    c.activityMachine.apply(ActivityEvent::of(ActivityEvent::Kind::responseInterrupted));
    c.conversation.finishStreaming();
}

// Contains no co_await, so it runs to its end within the call and the references it takes cannot
// go stale midway.
QCoro::Task<> LiveEventRouter::handleCodexProgressEvent(CodexSessionEvent event)
{
    LiveRoadContext &c = m_context;
    if (!c.connection.isConnected() || !c.codexService)
        co_return;
    const std::optional<std::string> active = c.codexService->state().activeSessionId();
    // Progress is shown for the active Codex session alone. With "b" active, a line from "a" is
    // just traced; with no active session, every line is treated as stale and traced with an empty
    // active id.
    if (active && *active == event.sessionId) {
        c.conversation.append(ChatMessage::Kind::tool, "Codex session update:\n" + event.line);
        if (applyProgressLineToPanel)
            applyProgressLineToPanel(event);
        // Waits longer than after a finished reply.
        if (m_scheduleFlush)
            m_scheduleFlush(2000ms);
        co_return;
    }
    c.traceRecord(LiveTraceLevel::debug, "codex", "Ignored stale Codex progress event",
                  {{"event_session_id", event.sessionId}, {"active_session_id", active.value_or(std::string())}});
}
