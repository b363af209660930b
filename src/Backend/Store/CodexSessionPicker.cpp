/*
 * Runs the picker's actions as coroutines against the Codex tool service and puts the results into
 * the panel. Each action takes its own shared pointer to the service, turns exceptions into an
 * Outcome, and checks a QPointer to the picker after every wait, because the picker may be
 * destroyed meanwhile. Staging a folder and opening a session both refresh the panel first and
 * then schedule the prompt for the voice model. That prompt runs detached, held in check by a
 * cancellation token and the connection generation.
 */
#include "Backend/Store/CodexSessionPicker.h"

#include "Backend/Store/AppStoreError.h"
#include "Backend/Store/CodexPanelRefresh.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Backend/Store/LiveGeneration.h"
#include "Backend/Store/ManualChangePrompt.h"
#include "Backend/Store/StoreTasks.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Async/OneShot.h"
#include "Async/Outcome.h"

namespace {

// Runs on its own: QCoro tasks start when called, and the caller drops the returned task. The
// OneShot is taken by value so that this frame keeps its own handle after the waiter has given up.
// Exceptions must be caught here, since nobody awaits this task to receive them.
template <typename T> QCoro::Task<> deliver(QCoro::Task<T> task, OneShot<T> result)
{
    try {
        T value = co_await std::move(task);
        result.trySet(std::move(value));
    } catch (...) {
        result.trySetError(std::current_exception());
    }
}

// The Codex client's calls take no token: past the limit the call is left to end on its own
// (its request has a timeout of its own) and cancelled, so that its late result changes
// nothing; the caller gets connectionTimedOut at once.
template <typename T>
QCoro::Task<T> withinLimit(std::chrono::milliseconds limit, QCoro::Task<T> task, CancellationSource onTimeout = {})
{
    // Races the task against the limit. With a limit of 8000 ms and a call that takes 9000 ms, the
    // wait ends empty at 8000, onTimeout is cancelled and connectionTimedOut is thrown; the value
    // delivered at 9000 finds no reader. The default onTimeout is a source to which no call is
    // attached.
    OneShot<T> result;
    deliver<T>(std::move(task), result);
    std::optional<T> value = co_await result.wait({}, limit);
    if (!value) {
        onTimeout.cancel();
        throw AppStoreError::connectionTimedOut();
    }
    T taken = std::move(*value);
    co_return taken;
}

// Cuts to whole milliseconds, so 1.9996 s after the epoch becomes 1999 ms. The result is in UTC;
// conversion to local time is left to the reader.
std::optional<QDateTime> toDateTime(const std::optional<std::chrono::system_clock::time_point> &date)
{
    if (!date)
        return std::nullopt;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Gives one panel folder per search result and keeps the order of folders and sessions.
std::vector<CodexSessionPanelState::RecentFolder> recentFolders(const std::vector<CodexFolderSearchResult> &results)
{
    std::vector<CodexSessionPanelState::RecentFolder> folders;
    folders.reserve(results.size());
    for (const CodexFolderSearchResult &result : results) {
        CodexSessionPanelState::RecentFolder folder{result.path, result.name, result.gitLine, {}};
        folder.sessions.reserve(result.sessions.size());
        for (const CodexSessionSummary &summary : result.sessions) {
            // An untitled session borrows its folder's name: in folder "app", a summary with an
            // empty title and the state "active" becomes a running session titled "app".
            folder.sessions.push_back({summary.sessionId, summary.title.empty() ? result.name : summary.title,
                                       summary.path, summary.state == "running" || summary.state == "active",
                                       toDateTime(summary.updatedAt)});
        }
        folders.push_back(std::move(folder));
    }
    return folders;
}

}  // namespace

CodexSessionPicker::CodexSessionPicker(LiveRoadContext context, CodexSessionPanelState &panel,
                                       CodexPanelRefresh &refresh, ManualChangePrompt &prompt, CodexPickerTiming timing,
                                       QObject *parent)
    : QObject(parent), m_context(std::move(context)), m_panel(panel), m_refresh(refresh), m_prompt(prompt),
      m_timing(timing)
{
}

void CodexSessionPicker::traceRecord(LiveTraceLevel level, std::string_view message, TraceMetadata metadata) const
{
    m_context.traceRecord(level, "codex-panel", message, std::move(metadata));
}

// Without a service it returns at once and leaves the list alone. A failed or late search is
// recorded as a warning in the trace, without a message in the conversation.
QCoro::Task<> CodexSessionPicker::refreshRecentSessions()
{
    QPointer<CodexSessionPicker> self(this);
    std::shared_ptr<CodexAppToolService> service = m_context.codexService;
    if (!service)
        co_return;
    QCoro::Task<Outcome<std::vector<CodexFolderSearchResult>>> searching =
        awaitOutcome(withinLimit(m_timing.recentSessions, service->client()->searchFolders(std::nullopt)));
    Outcome<std::vector<CodexFolderSearchResult>> results = co_await std::move(searching);
    // The picker may have been destroyed during the wait; m_panel and m_context must not be
    // touched before this check.
    if (!self)
        co_return;
    if (!results) {
        traceRecord(LiveTraceLevel::warning, "Recent sessions search failed", {{"error", redactedErrorDescription(results.error())}});
        co_return;
    }
    m_panel.setFolders(recentFolders(results.value()));
}

// The folder is taken by value so that the coroutine owns it: its path is still needed for the
// error message after the wait.
QCoro::Task<> CodexSessionPicker::createTemporaryCodexSession(CodexSessionPanelState::RecentFolder folder)
{
    QPointer<CodexSessionPicker> self(this);
    std::shared_ptr<CodexAppToolService> service = m_context.codexService;
    if (!service)
        co_return;
    QCoro::Task<Outcome<>> staging = awaitOutcome(service->stageSession(folder.path));
    Outcome<> staged = co_await std::move(staging);
    if (!self)
        co_return;
    if (!staged) {
        m_context.conversation.append(ChatMessage::Kind::toolError,
                                      "Failed to create Codex Session for " + folder.path + ": " +
                                          redactedErrorDescription(staged.error()));
        co_return;
    }
    // Set before the refresh, so that the refresh already runs with the newly staged session's
    // path.
    m_refresh.setLazyDefaultSessionPath(service->lazySessionPath());
    QCoro::Task<> refreshing = m_refresh.refreshCodexPanel();
    co_await std::move(refreshing);
    // Passes true, unlike a selection, because the session here is merely staged and its context
    // is requested with inactive ones included.
    if (self)
        scheduleManualSessionSwitchPrompt(true);
}

QCoro::Task<> CodexSessionPicker::selectCodexSession(CodexSessionPanelState::RecentSession session)
{
    QPointer<CodexSessionPicker> self(this);
    std::shared_ptr<CodexAppToolService> service = m_context.codexService;
    if (!service)
        co_return;
    // Read before opening, because opening changes the active session; the comparison at the end
    // needs the old id.
    const std::optional<std::string> previous = service->state().activeSessionId();
    traceRecord(LiveTraceLevel::info, "Codex session picker selection requested",
                {{"previous_session_id", previous.value_or("")},
                 {"selected_session_id", session.id},
                 {"selected_title", session.title}});
    // One source serves both sides: the service gets its token, and withinLimit cancels it on
    // timeout, so a late open is told to stop.
    CancellationSource openCancel;
    QCoro::Task<Outcome<JSONValue>> opening = awaitOutcome(
        withinLimit(m_timing.sessionOpen, service->openSession(session.id, openCancel.token()), openCancel));
    Outcome<JSONValue> opened = co_await std::move(opening);
    if (!self)
        co_return;
    if (!opened) {
        const std::string error = redactedErrorDescription(opened.error());
        traceRecord(
            LiveTraceLevel::warning, "Codex session picker selection failed",
            {{"previous_session_id", previous.value_or("")}, {"selected_session_id", session.id}, {"error", error}});
        m_context.conversation.append(ChatMessage::Kind::toolError,
                                      "Failed to open session " + session.title + ": " + error);
        co_return;
    }
    QCoro::Task<> refreshing = m_refresh.refreshCodexPanel();
    co_await std::move(refreshing);
    if (!self)
        co_return;
    traceRecord(LiveTraceLevel::info, "Codex session picker selection completed",
                {{"previous_session_id", previous.value_or("")}, {"selected_session_id", session.id}});
    // Picking the session that was already active still refreshes the panel but sends no prompt.
    // With no previous session the prompt is sent.
    if (previous && *previous == session.id)
        co_return;
    scheduleManualSessionSwitchPrompt(false);
}

void CodexSessionPicker::scheduleManualSessionSwitchPrompt(bool includeInactive)
{
    if (!m_context.connection.isConnected())
        return;
    // Replacing the token cancels the one of an earlier prompt: after two quick selections, the
    // first stops at its next token check and the second goes on.
    CancellationToken token = m_context.tasks.manualSessionSwitchPrompt.replace();
    // Progress waits for the next flush trigger, normally the end of the reply to this prompt.
    m_context.tasks.codexFlush.cancel();
    // The task is not awaited. The generation is read now, so that the prompt stays tied to the
    // connection on which the switch was made.
    notifyManualSessionSwitch(QPointer<CodexSessionPicker>(this), m_context.generation.value(), includeInactive,
                              std::move(token));
}

// Static, so that it reaches the picker solely through the QPointer and can outlast it. The
// conditions are checked before the service is asked for the context.
QCoro::Task<> CodexSessionPicker::notifyManualSessionSwitch(QPointer<CodexSessionPicker> self, int64_t generation,
                                                            bool includeInactive, CancellationToken token)
{
    if (!self || !self->m_context.connection.isConnected() || generation != self->m_context.generation.value() ||
        token.isCancelled() || !self->m_context.codexService)
        co_return;
    std::shared_ptr<CodexAppToolService> service = self->m_context.codexService;
    QCoro::Task<std::optional<std::string>> reading = service->currentSessionContext(includeInactive);
    const std::optional<std::string> context = co_await std::move(reading);
    // The wait may have outlived the picker or been overtaken by a newer switch. No context means
    // there is nothing to describe, so no prompt is sent.
    if (!self || !context || token.isCancelled())
        co_return;
    std::string text = std::string(kPromptOpening) + *context + kPromptClosing;
    // Generation and token travel on with the text, as sending is a further wait during which
    // either can go stale.
    QCoro::Task<> sending =
        self->m_prompt.send(ManualChangePrompt::Kind::sessionSwitch, std::move(text), generation, token);
    co_await std::move(sending);
}
