// Sending, interrupting, history, listing, approvals, permission and run options.
//
// Lifecycle updates made after a wait on the client apply only while the session the
// operation worked on is still the active one: a session switched to meanwhile (by
// another tool call or in the window) keeps its own state.
#include "Backend/Tools/CodexAppToolService.h"

#include "Backend/Tools/CodexModelsCache.h"
#include "Backend/Tools/CodexToolArguments.h"
#include "Backend/Tools/CodexToolResults.h"
#include "Backend/Tools/ToolTextSupport.h"
#include "Async/Outcome.h"
#include "Codex/CodexText.h"

#include <algorithm>
#include <array>

using CodexToolResults::mergeInto;
using CodexToolResults::objectCopy;
using CodexToolResults::progressEventObject;

namespace {

// Both the check in setModel() and the options it lists come from this array, so a new effort is
// added here alone. Entries must be lower case, because the input is lowercased before the
// comparison.
const std::array<std::string_view, 4> kReasoningEfforts{"low", "medium", "high", "xhigh"};

JSONValue reasoningOptions()
{
    JSONValue::Array options;
    for (auto effort : kReasoningEfforts)
        options.emplace_back(effort);
    return JSONValue(std::move(options));
}

JSONValue fastModeDescriptions()
{
    return JSONValue::object(
        {{"false", "default speed"}, {"true", "Codex Fast mode when the selected model supports it"}});
}

}  // namespace

// Optional parts are left out rather than written as null: a reader finds "aborted" only when a
// turn was really interrupted, and "initial_notification" only when progress arrived in time.
JSONValue CodexAppToolService::messageStartObject(const MessageStartResult &start)
{
    JSONValue::Object object{{"message", start.ack.jsonValue()}};
    if (start.initialNotification)
        object["initial_notification"] = progressEventObject(*start.initialNotification);
    if (start.aborted)
        object["aborted"] = true;
    return JSONValue(std::move(object));
}

// MARK: - Sending

QCoro::Task<JSONValue> CodexAppToolService::sendMessage(std::string text, bool abort, CancellationToken token)
{
    // Keeps the service alive until the coroutine ends, even if its owner lets go during a wait.
    // The other coroutines below do the same.
    auto self = shared_from_this();
    // Without a session there is no turn to interrupt or steer, so abort is not passed on; the
    // text becomes the first message of a new default session.
    if (!m_state.active)
        co_return co_await startLazyDefaultSession(std::move(text), std::move(token));

    // Read before anything is sent, so that the result can tell news from before this message from
    // the new turn's first lines.
    const std::optional<CodexSessionEvent> preAction =
        m_pumpHolds->withoutEchoes(co_await m_client->unreadProgress(m_state.active->id));

    // A running turn without abort is steered: no run options, no permission.
    std::optional<CodexRunOptions> runOptions;
    std::optional<std::string> permission;
    // An idle session and a running one with abort both lead to a new turn, so both carry the
    // settings. They are copied now: a setPermission() or setModel() call during the waits below
    // then counts for a later message and does not alter what is reported as applied to this one.
    if (!(m_state.isRunning() && !abort)) {
        runOptions = runOptionsArgument();
        permission = m_pendingPermission;
    }
    const MessageStartResult start = co_await startMessage(std::move(text), abort, runOptions, permission, token);

    JSONValue::Object result = objectCopy(baseResult("completed"));
    if (preAction)
        result["pre_action_notification"] = progressEventObject(*preAction);
    // A permission is in force only with a turn that started with it, not with a steered one.
    if (permission && start.ack.mode == "turn_started")
        result["applied_permission"] = *permission;
    if (runOptions)
        result["applied_run_options"] = runOptions->jsonValue();
    mergeInto(result, messageStartObject(start));
    co_return JSONValue(std::move(result));
}

// Sends to the active session in a fixed order: interrupt and await the old turn's end if asked,
// tell the client the permission, note the history position, then send while the pump holds back.
// Each step may suspend, so the state is changed only after checking that the session is still the
// active one.
QCoro::Task<CodexAppToolService::MessageStartResult>
CodexAppToolService::startMessage(std::string text, bool abort, std::optional<CodexRunOptions> runOptions,
                                  std::optional<std::string> permission, CancellationToken token)
{
    auto self = shared_from_this();
    if (!m_state.active)
        throw CodexToolError::noActiveSession();
    // A copy, because m_state.active may be replaced or emptied during any wait below; the
    // operation stays with the session it began on.
    const std::string sessionId = m_state.active->id;
    token.throwIfCancelled();

    bool aborted = false;
    if (abort) {
        // Counted before the interrupt, so that the closing lines of the interrupted turn lie
        // after this position and the wait below can find them.
        const int64_t beforeInterrupt = co_await m_client->historyCount(sessionId);
        Outcome<CodexInterruptResult> interrupted = co_await awaitOutcome(m_client->interrupt(sessionId));
        // A session that was not running had nothing to interrupt: the message is still sent and
        // aborted stays false. Other errors end the operation before anything is sent.
        if (!interrupted && !CodexToolResults::isSessionNotRunning(interrupted.error()))
            interrupted.rethrowIfFailed();
        aborted = interrupted && interrupted.value().interrupted;
        if (aborted && isActiveSession(sessionId)) {
            m_state.active->lifecycle = SessionLifecycle::idle();
            m_state.active->activeTurnId.reset();
        }
        // The interrupted turn ends after the interrupt was answered. Its end is awaited here, before the
        // new turn starts, so that it is never taken for the new turn's outcome.
        if (aborted)
            co_await gatherProgress(sessionId, beforeInterrupt, m_timing.initialNotificationWait, ToolText::endsTurn,
                                    token);
    }

    token.throwIfCancelled();
    if (permission) {
        // Tells the client the session's permission, which it carries on every turn it starts.
        const CodexSessionSummary summary = co_await m_client->resumeSession(sessionId, permission, std::nullopt);
        // Only refresh the session while it is still the active one; a newer choice stays. Its permission
        // changes once a turn started with the new one.
        if (isActiveSession(sessionId)) {
            // Saved because activate() takes over the summary, which was made with the new
            // permission; until a turn starts with it, the session goes on showing the old one.
            const std::string inForce = m_state.active->permission;
            activate(summary);
            m_state.active->permission = inForce;
        }
    }

    // The last check before the message goes out. The client's send does not get the token, so a
    // later cancel can only end the wait for progress, not take the message back.
    token.throwIfCancelled();
    // The position before the send: progress is awaited from here, so older entries are not
    // mistaken for the new turn's.
    const int64_t after = co_await m_client->historyCount(sessionId);

    // From the send to the end of the initial wait the new turn's lines are ours, not the pump's.
    m_pumpHolds->begin(sessionId);
    // The error is kept as a value because end() must follow begin() on failure too, and because
    // C++ allows no co_await inside a catch block, where the skipped lines would otherwise have to
    // be fetched.
    Outcome<MessageStartResult> sent =
        co_await awaitOutcome(sendAndGatherFirstProgress(sessionId, std::move(text), runOptions, after, token));
    const bool pumpSkipped = m_pumpHolds->end(sessionId);
    if (!sent) {
        // The send failed, but the lines the pump left to it are news all the same.
        if (pumpSkipped)
            co_await fetchSkippedProgress(sessionId);
        sent.rethrowIfFailed();
    }
    MessageStartResult start = sent.take();
    start.aborted = aborted;

    // A steered message leaves the permission pending, so it is offered again with the next turn.
    // Only a started turn promotes it and changes what the session shows.
    if (permission && start.ack.mode == "turn_started") {
        promotePendingPermission(permission);
        if (isActiveSession(sessionId))
            m_state.active->permission = *permission;
    }
    if (start.initialNotification) {
        m_buffer->append(*start.initialNotification);
        // A short turn may end within the initial wait. The session was marked running when the
        // turn was acknowledged, so it has to be settled here or it would go on showing as
        // running.
        if (ToolText::isTerminalProgressText(start.initialNotification->line))
            co_await settleEndedTurn(sessionId);
    }
    if (pumpSkipped)
        co_await fetchSkippedProgress(sessionId);
    co_return start;
}

// Runs between begin() and end() of the pump hold in startMessage(). A message that steers a
// running turn returns at once with the acknowledgement alone; only a started turn is waited on
// for its first progress.
QCoro::Task<CodexAppToolService::MessageStartResult>
CodexAppToolService::sendAndGatherFirstProgress(std::string sessionId, std::string text,
                                                std::optional<CodexRunOptions> runOptions, int64_t after,
                                                CancellationToken token)
{
    auto self = shared_from_this();
    MessageStartResult start;
    start.ack = co_await m_client->sendMessage(sessionId, std::move(text), runOptions);
    if (start.ack.mode == "turn_started") {
        // The user may have switched sessions while the send was under way; the turn is then still
        // followed for the reply, but the other session's state stays untouched.
        if (isActiveSession(sessionId)) {
            m_state.markRunning(start.ack.turnId);
            // Lets settleEndedTurn() notice that a newer turn began while it was waiting.
            ++m_turnGeneration;
        }
        start.initialNotification =
            co_await waitForInitialNotification(sessionId, after, m_timing.initialNotificationWait, token);
    }
    co_return start;
}

QCoro::Task<> CodexAppToolService::fetchSkippedProgress(std::string sessionId)
{
    auto self = shared_from_this();
    // Only the session's own pump passes its lines on; with the pump gone they stay unread.
    if (!m_pump || m_pump->sessionId() != sessionId || !isActiveSession(sessionId))
        co_return;
    // A second owner for the length of the call: m_pump may be replaced or reset while the
    // coroutine is suspended.
    std::shared_ptr<CodexProgressPump> pump = m_pump;
    co_await pump->passUnreadProgress();
}

// Folds the lines of the first wait into one event. Running out of time without a line is no
// error: it gives nullopt, and the caller leaves the notification out.
QCoro::Task<std::optional<CodexSessionEvent>>
CodexAppToolService::waitForInitialNotification(std::string sessionId, int64_t after,
                                                std::chrono::duration<double> timeout, CancellationToken token)
{
    auto self = shared_from_this();
    const std::vector<std::string> collected =
        co_await gatherProgress(sessionId, after, timeout, ToolText::endsInitialWait, token);
    if (collected.empty())
        co_return std::nullopt;
    co_return CodexSessionEvent{sessionId, CodexText::join(ToolText::uniqueLines(collected), "\n"), true,
                                std::string(codexProgressEventKind)};
}

// Collects progress lines that come after a history position until stop() accepts one or the time
// is up, and returns what it has in either case, so a caller cannot tell a timeout from a finished
// wait by the return alone. Cancellation throws and discards the collected lines.
QCoro::Task<std::vector<std::string>> CodexAppToolService::gatherProgress(std::string sessionId, int64_t after,
                                                                          std::chrono::duration<double> timeout,
                                                                          bool (*stop)(std::string_view line),
                                                                          CancellationToken token)
{
    using Clock = std::chrono::steady_clock;
    using Seconds = std::chrono::duration<double>;
    auto self = shared_from_this();
    // A negative timeout is raised to zero. The loop is then not entered, and the result is empty
    // without asking the client.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::max(timeout, Seconds(0)));
    std::vector<std::string> collected;
    while (Clock::now() < deadline) {
        token.throwIfCancelled();
        // Waits in slices, so that the token is looked at between them: 12 s are asked for as
        // about 5, 5 and 2. The lower bound avoids a spin of tiny waits near the end, at the price
        // of overrunning the deadline by up to about 0.1 s.
        const Seconds left = std::clamp(Seconds(deadline - Clock::now()), Seconds(0.1), Seconds(5.0));
        const std::optional<CodexSessionEvent> event = co_await m_client->waitForProgress(sessionId, after, left);
        // A slice passed without news; the loop condition decides whether time is left for
        // another.
        if (!event)
            continue;
        const auto lines = ToolText::progressLines(event->line);
        collected.insert(collected.end(), lines.begin(), lines.end());
        // Moves the position past the lines just taken, so that the next slice does not deliver
        // them again.
        after = co_await m_client->historyCount(sessionId);
        // Tested after the whole event was added: lines that follow the stopping one in the same
        // event are kept as well.
        if (std::any_of(lines.begin(), lines.end(), [stop](const std::string &line) { return stop(line); }))
            break;
    }
    co_return collected;
}

// Called once a line that ends a turn was seen. A line is only text, so the client's own view of
// the session is asked before the session is set to idle.
QCoro::Task<> CodexAppToolService::settleEndedTurn(std::string sessionId)
{
    auto self = shared_from_this();
    if (!isActiveSession(sessionId))
        co_return;
    // Taken before the wait and compared after it; a turn started in between raises the counter,
    // and its running state must not be overwritten.
    const uint64_t generation = m_turnGeneration;
    Outcome<std::optional<CodexSessionSummary>> cached = co_await awaitOutcome(m_client->cachedSummary(sessionId));
    // A turn started meanwhile is not the one whose end was seen.
    if (!isActiveSession(sessionId) || generation != m_turnGeneration)
        co_return;
    // A failed lookup counts like a missing summary: nothing contradicts the line then, and the
    // session goes idle below.
    const std::optional<CodexSessionSummary> summary = cached ? cached.take() : std::nullopt;
    ActiveSession &session = *m_state.active;
    if (summary && summary->isRunning()) {
        // The client still sees a turn running: the line told of another turn's end (or only quoted
        // such words). Follow the client's turn.
        if (summary->activeTurnId)
            session.activeTurnId = summary->activeTurnId;
        co_return;
    }
    session.lifecycle = SessionLifecycle::idle();
    session.activeTurnId.reset();
}

// MARK: - Interrupt, history, listing

QCoro::Task<JSONValue> CodexAppToolService::interrupt()
{
    auto self = shared_from_this();
    // Having no session is answered as a completed call that interrupted nothing, not as an error.
    if (!m_state.active) {
        JSONValue::Object result = objectCopy(baseResult("completed"));
        result["interrupt"] = JSONValue::object({{"session_id", kLazySessionId}, {"interrupted", false}});
        result["lazy_session"] = true;
        co_return JSONValue(std::move(result));
    }
    const std::string sessionId = m_state.active->id;
    const std::optional<CodexSessionEvent> preAction =
        m_pumpHolds->withoutEchoes(co_await m_client->unreadProgress(sessionId));
    // An error is passed to the caller here, even one saying that the session is not running;
    // startMessage() tolerates that one because it still has a message to send.
    const CodexInterruptResult interrupted = co_await m_client->interrupt(sessionId);
    // If the client reports that nothing was interrupted, the lifecycle is left as it was.
    if (interrupted.interrupted && isActiveSession(sessionId)) {
        m_state.active->lifecycle = SessionLifecycle::idle();
        m_state.active->activeTurnId.reset();
    }
    JSONValue::Object result = objectCopy(baseResult("completed"));
    if (preAction)
        result["pre_action_notification"] = progressEventObject(*preAction);
    result["interrupt"] = interrupted.jsonValue();
    co_return JSONValue(std::move(result));
}

// Returns a page of the session's history and marks it as read, so calling it also changes what
// later counts as unread.
QCoro::Task<JSONValue> CodexAppToolService::getHistory(int64_t last, int64_t offset)
{
    auto self = shared_from_this();
    if (!m_state.active) {
        JSONValue::Object result = objectCopy(baseResult("completed"));
        result["items"] = JSONValue(JSONValue::Array{});
        result["offset"] = offset;
        result["returned_count"] = int64_t(0);
        result["total_count"] = int64_t(0);
        result["lazy_session"] = true;
        co_return JSONValue(std::move(result));
    }
    const std::string sessionId = m_state.active->id;
    const CodexSessionHistory history = co_await m_client->history(sessionId, last, offset);

    JSONValue::Object result = objectCopy(baseResult("completed"));
    // Checked again because the session may have been closed during the wait. The git line is an
    // extra: without one the key is simply missing.
    if (m_state.active) {
        const std::optional<std::string> git = co_await currentSessionGitLine(m_state.active->path);
        if (git) {
            JSONValue::Object session = objectCopy(result["active_session"]);
            session["git"] = *git;
            result["active_session"] = JSONValue(std::move(session));
        }
    }
    mergeInto(result, history.jsonValue());
    const int64_t raisedOffset = std::max<int64_t>(offset, 0);
    const auto returned = int64_t(history.entries.size());
    // When the client gives no count of its own, the number of returned entries stands in.
    const int64_t seen = history.seenCount.value_or(returned);
    result["offset"] = raisedOffset;
    result["returned_count"] = returned;
    // At least as large as the page proves: with offset 20, 10 entries returned and 25 seen, the
    // total is 30. The saturating sum keeps a huge offset from overflowing.
    result["total_count"] = std::max(seen, ToolText::saturatingAdd(returned, raisedOffset));
    // Marked with the seen count and not with total_count, which may be raised by the requested
    // offset.
    co_await m_client->markHistoryRead(sessionId, seen);
    co_return JSONValue(std::move(result));
}

// Needs no active session: the answer is the client's recent folders, and a failed listing is
// thrown to the caller.
QCoro::Task<JSONValue> CodexAppToolService::listSessions()
{
    auto self = shared_from_this();
    const std::vector<CodexFolderSearchResult> folders = co_await m_client->listRecentFolders();
    JSONValue::Array values;
    for (const auto &folder : folders)
        values.push_back(folder.jsonValue());
    JSONValue::Object result = objectCopy(baseResult("completed"));
    result["folders"] = JSONValue(std::move(values));
    co_return JSONValue(std::move(result));
}

// Turns a failure, such as a folder where git status cannot be read, into a debug trace and
// nullopt, so that the history it decorates is still returned.
QCoro::Task<std::optional<std::string>> CodexAppToolService::currentSessionGitLine(std::string path)
{
    auto self = shared_from_this();
    Outcome<std::optional<std::string>> line = co_await awaitOutcome(m_client->gitStatusLine(path));
    if (line)
        co_return line.take();
    m_trace->record(LiveTraceLevel::debug, "tool", LiveTraceDirection::internalEvent,
                    "Skipped current session git line", std::nullopt, std::nullopt,
                    {{"path", path}, {"error", CodexToolResults::errorMessage(line.error())}});
    co_return std::nullopt;
}

// For display, so it does not throw when the history request fails: no session and a failed
// request both give an empty list, and only the trace tells them apart.
QCoro::Task<std::vector<std::string>> CodexAppToolService::recentHistoryLines(int64_t count)
{
    auto self = shared_from_this();
    if (!m_state.active)
        co_return std::vector<std::string>{};
    const std::string sessionId = m_state.active->id;
    Outcome<CodexSessionHistory> history = co_await awaitOutcome(m_client->history(sessionId, count, 0));
    if (history)
        co_return history.take().entries;
    m_trace->record(LiveTraceLevel::debug, "codex-panel", LiveTraceDirection::internalEvent,
                    "Skipped Codex panel history refresh", std::nullopt, std::nullopt,
                    {{"session_id", sessionId}, {"error", CodexToolResults::errorMessage(history.error())}});
    co_return std::vector<std::string>{};
}

// MARK: - Approvals, permission, run options

QCoro::Task<JSONValue> CodexAppToolService::respondToApproval(std::string decision,
                                                              std::optional<std::string> approvalId)
{
    auto self = shared_from_this();
    if (!m_state.active)
        throw CodexToolError::noActiveSession();
    const std::string sessionId = m_state.active->id;
    const CodexPendingApproval answered = co_await m_client->respondToApproval(sessionId, decision, approvalId);
    // Asked after the answer was delivered, so that the list holds what is still open and can
    // decide the lifecycle below.
    const std::vector<CodexPendingApproval> remaining = co_await m_client->pendingApprovals(sessionId);
    const std::optional<CodexSessionSummary> cached = co_await m_client->cachedSummary(sessionId);

    // The answered session may have been replaced during these waits: leave the newer choice alone.
    if (cached && isActiveSession(cached->sessionId))
        activate(*cached);
    // Set after activate(), so that this lifecycle replaces the one from the cached summary. With
    // two approvals open, answering one leaves the session waiting; answering the last makes it
    // running, whatever the decision was.
    if (isActiveSession(sessionId))
        m_state.active->lifecycle =
            remaining.empty() ? SessionLifecycle::running() : SessionLifecycle::waitingOnApproval();

    JSONValue::Array remainingValues;
    for (const auto &approval : remaining)
        remainingValues.push_back(approval.jsonValue());
    const JSONValue answeredValue = answered.jsonValue();
    JSONValue::Object result = objectCopy(baseResult("completed"));
    result["approval_response"] = JSONValue::object({{"decision", decision},
                                                     {"approval", answeredValue},
                                                     {"handled_approval", answeredValue},
                                                     {"remaining_approvals", JSONValue(std::move(remainingValues))}});
    co_return JSONValue(std::move(result));
}

// Only notes the choice; nothing is sent to the client and the current turn keeps its permission,
// which is why applied_to_active_session is always false. sendMessage() hands the pending value to
// the next turn it starts.
JSONValue CodexAppToolService::setPermission(std::string permission)
{
    m_pendingPermission = permission;
    JSONValue::Object result = objectCopy(baseResult("completed"));
    result["permission"] = JSONValue::object({
        {"default_permission", m_defaultPermission},
        {"pending_permission", permission},
        {"active_session_permission", m_state.activePermission().value_or(m_defaultPermission)},
        {"applied_to_active_session", false},
        {"lazy_session", !m_state.isActive()},
        {"applies_to", "next codex_send_message that starts a new turn or codex_new_session initial message"},
    });
    return JSONValue(std::move(result));
}

QCoro::Task<JSONValue> CodexAppToolService::setModel(JSONValue arguments)
{
    auto self = shared_from_this();
    co_return co_await setModel(CodexToolArguments::SetModel::read(arguments));
}

// Changes the options for later messages, lists the models, or both. Fields that are absent keep
// their present value.
QCoro::Task<JSONValue> CodexAppToolService::setModel(CodexToolArguments::SetModel request)
{
    auto self = shared_from_this();
    // Comes first, so that the other fields of the same request apply on top of the defaults:
    // clear with reasoning "high" gives the default model, high effort and no service tier.
    if (request.clear)
        m_runOptions = CodexRunOptions{kDefaultModel, kDefaultReasoningEffort, std::nullopt};
    if (!request.model.empty())
        m_runOptions.model = request.model;
    if (request.reasoning) {
        // Accepts loose spelling: " High " is stored as "high".
        const std::string effort = ToolText::lowercased(ToolText::trimmed(*request.reasoning));
        if (std::find(kReasoningEfforts.begin(), kReasoningEfforts.end(), effort) == kReasoningEfforts.end())
            throw CodexToolError::invalidArguments("`reasoning` must be low, medium, high, or xhigh.");
        m_runOptions.reasoningEffort = effort;
    }
    // Three cases: absent keeps the tier, true sets the fast one, false removes it.
    if (request.fastMode)
        m_runOptions.serviceTier = *request.fastMode ? std::optional<std::string>(kFastServiceTier) : std::nullopt;

    JSONValue::Object result = objectCopy(baseResult("completed"));
    result["applies_to"] = "next codex_send_message or codex_new_session initial message";
    // A request that changes nothing is taken as a question and gets the list. A plain change
    // returns here without asking the client, so it cannot fail on the listing.
    if (!request.list && !request.changesNothing())
        co_return JSONValue(std::move(result));

    // The client's list is preferred and the cache stands in when the request fails. With neither,
    // the client's error is thrown, so models is set once this block is passed.
    Outcome<CodexModelList> listed = co_await awaitOutcome(m_client->listModels(request.includeHidden));
    std::optional<std::vector<JSONValue>> models;
    if (listed) {
        models = listed.take().models;
    } else {
        models = loadModelsCache(request.includeHidden);
        if (!models)
            listed.rethrowIfFailed();
    }
    result["models"] = JSONValue(std::move(*models));
    result["reasoning_options"] = reasoningOptions();
    result["fast_mode"] = fastModeDescriptions();
    co_return JSONValue(std::move(result));
}
