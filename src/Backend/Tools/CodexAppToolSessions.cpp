// The active session's lifecycle: open, new, the lazy default session, staging,
// reset and the close of a replaced session.
#include "Backend/Tools/CodexAppToolService.h"

#include "Backend/Tools/CodexToolResults.h"
#include "Backend/Tools/ToolTextSupport.h"
#include "Async/Outcome.h"

#include <filesystem>
#include <system_error>

using CodexToolResults::mergeInto;
using CodexToolResults::objectCopy;

namespace {

// The session's folder, expanded and created with its parents. The path is only ever a folder for the
// session; it is never run or put into a command line.
std::string expandAndCreateFolder(const std::string &path)
{
    const std::string expanded = ToolText::expandTilde(path, ToolText::homeDirectory());
    // The file system would silently cut the name at a NUL byte, creating another folder than the one asked for.
    if (expanded.find('\0') != std::string::npos)
        throw std::filesystem::filesystem_error("cannot create directory",
                                                std::filesystem::path(ToolText::quotedInput(expanded)),
                                                std::make_error_code(std::errc::invalid_argument));
    std::error_code error;
    std::filesystem::create_directories(expanded, error);
    // The error names the path: quote at most the start of it, the model gets this text back.
    if (error)
        throw std::filesystem::filesystem_error("cannot create directories",
                                                std::filesystem::path(ToolText::quotedInput(expanded)), error);
    return expanded;
}

// A session just started has no first message yet, so the app-server's preview (its title) is empty.
void withFallbackTitle(CodexSessionSummary &summary)
{
    if (ToolText::trimmed(summary.title).empty())
        summary.title = "Untitled";
}

}  // namespace

// Raised when the session being opened was replaced while it was being resumed.
class CodexSessionReplacedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void CodexAppToolService::activate(const CodexSessionSummary &summary)
{
    m_state.active = ActiveSession{
        summary.sessionId,
        summary.path,
        summary.title,
        SessionLifecycle::fromStateText(summary.state).value_or(SessionLifecycle::other(summary.state)),
        summary.activeTurnId,
        summary.permission.value_or(m_defaultPermission),
    };
}

bool CodexAppToolService::isActiveSession(const std::string &sessionId) const
{
    return m_state.active && m_state.active->id == sessionId;
}

std::optional<CodexRunOptions> CodexAppToolService::runOptionsArgument() const
{
    return m_runOptions.isEmpty() ? std::nullopt : std::optional(m_runOptions);
}

std::string CodexAppToolService::startPermission() const
{
    return m_pendingPermission.value_or(m_defaultPermission);
}

void CodexAppToolService::promotePendingPermission(const std::optional<std::string> &passed)
{
    // A pending permission chosen again while the call waited stays pending.
    if (m_pendingPermission && passed && *m_pendingPermission == *passed) {
        m_defaultPermission = *m_pendingPermission;
        m_pendingPermission.reset();
    }
}

QCoro::Task<JSONValue> CodexAppToolService::openSession(std::string sessionId, CancellationToken token)
{
    auto self = shared_from_this();
    const std::optional<std::string> previous = m_state.activeSessionId();
    CodexSessionSummary summary = co_await m_client->resumeSession(sessionId, m_defaultPermission, std::nullopt);

    // A cancelled call (the live session was torn down) opens nothing.
    if (token.isCancelled()) {
        co_await closeStaleSession(summary.sessionId, "Switching to an existing Codex Session");
        throw CancelledError();
    }
    // Re-opening the active session must not bring it back when it was replaced (or reset) during the resume.
    if (previous == summary.sessionId && m_state.activeSessionId() != previous) {
        co_await closeStaleSession(summary.sessionId, "Switching to an existing Codex Session");
        throw CodexSessionReplacedError("Codex session " + ToolText::quotedInput(summary.sessionId) +
                                        " was replaced by another session while it was being opened.");
    }
    // The session active now is the one displaced: another call may have activated one during the resume.
    const std::optional<std::string> displaced = m_state.activeSessionId();
    activate(summary);
    startEventPump(summary.sessionId);
    if (displaced && *displaced != summary.sessionId)
        co_await closeStaleSession(*displaced, "Switching to an existing Codex Session");

    JSONValue::Object result = objectCopy(baseResult("completed"));
    result["opened_session"] = summary.jsonValue();
    const CodexSessionHistory history = co_await m_client->history(summary.sessionId, 10, 0);
    mergeInto(result, history.jsonValue());
    const auto returned = int64_t(history.entries.size());
    result["offset"] = int64_t(0);
    result["returned_count"] = returned;
    result["total_count"] = std::max(returned, history.seenCount.value_or(returned));
    co_await m_client->markAllHistoryRead(summary.sessionId);
    co_return JSONValue(std::move(result));
}

QCoro::Task<JSONValue> CodexAppToolService::newSession(std::string path, std::string message, CancellationToken token)
{
    auto self = shared_from_this();
    const std::string folder = expandAndCreateFolder(path);
    const std::optional<CodexRunOptions> runOptions = runOptionsArgument();
    const std::string permission = startPermission();
    const bool hadPendingPermission = m_pendingPermission.has_value();

    CodexSessionSummary summary = co_await m_client->startSession(folder, std::nullopt, permission, runOptions);
    withFallbackTitle(summary);
    promotePendingPermission(permission);
    // Whatever is active by now is reset, also a session that another call activated during the start;
    // each reset waits, so look again until none is left.
    while (const std::optional<std::string> active = m_state.activeSessionId()) {
        if (*active == summary.sessionId)
            break;
        co_await resetActiveSession(active, "Switching to a new Codex Session");
    }
    activate(summary);
    startEventPump(summary.sessionId);
    co_return co_await finishMessageSession(std::move(summary), hadPendingPermission, permission, runOptions,
                                            std::move(message), false, std::move(token));
}

QCoro::Task<JSONValue> CodexAppToolService::startLazyDefaultSession(std::string message, CancellationToken token)
{
    auto self = shared_from_this();
    const std::string folder = expandAndCreateFolder(m_lazySessionPath);
    const std::optional<CodexRunOptions> runOptions = runOptionsArgument();
    const std::string permission = startPermission();
    const bool hadPendingPermission = m_pendingPermission.has_value();

    CodexSessionSummary summary = co_await m_client->startSession(folder, std::nullopt, permission, runOptions);
    withFallbackTitle(summary);
    if (m_state.isActive()) {
        // Another call made a session active meanwhile (two first messages at once): the message goes
        // to that session, and the one just started is not kept.
        co_await closeStaleSession(summary.sessionId, "Another Codex Session became active");
        co_return co_await sendMessage(std::move(message), false, std::move(token));
    }
    promotePendingPermission(permission);
    activate(summary);
    startEventPump(summary.sessionId);
    co_return co_await finishMessageSession(std::move(summary), hadPendingPermission, permission, runOptions,
                                            std::move(message), true, std::move(token));
}

// Sends the first message of a session just started; a failure resets that session.
QCoro::Task<JSONValue> CodexAppToolService::finishMessageSession(CodexSessionSummary summary, bool hadPendingPermission,
                                                                 std::string startedPermission,
                                                                 std::optional<CodexRunOptions> runOptions,
                                                                 std::string message, bool lazy,
                                                                 CancellationToken token)
{
    auto self = shared_from_this();
    Outcome<MessageStartResult> sent =
        co_await awaitOutcome(startMessage(std::move(message), false, runOptions, std::nullopt, token));
    if (!sent) {
        co_await resetActiveSession(summary.sessionId,
                                    "Codex initial message failed: " + CodexToolResults::errorMessage(sent.error()));
        sent.rethrowIfFailed();
    }
    const MessageStartResult &start = sent.value();

    JSONValue::Object result = objectCopy(baseResult("completed"));
    result["created_session"] = summary.jsonValue();
    if (lazy)
        result["lazy_created_default_session"] = true;
    if (hadPendingPermission)
        result["applied_permission"] = startedPermission;
    if (runOptions)
        result["applied_run_options"] = runOptions->jsonValue();
    mergeInto(result, messageStartObject(start));
    co_return JSONValue(std::move(result));
}

QCoro::Task<> CodexAppToolService::stageSession(std::string path)
{
    auto self = shared_from_this();
    const std::string folder = expandAndCreateFolder(path);
    // Each reset waits: a session activated meanwhile is reset as well, never left open behind the stage.
    while (const std::optional<std::string> active = m_state.activeSessionId())
        co_await resetActiveSession(active, "Switching to a staged Codex Session");
    m_lazySessionPath = folder;
    stopEventPump();
}

QCoro::Task<> CodexAppToolService::resetActiveSession(std::optional<std::string> expectedSessionId, std::string reason)
{
    auto self = shared_from_this();
    if (!m_state.active) {
        stopEventPump();
        co_return;
    }
    const ActiveSession session = *m_state.active;
    if (expectedSessionId && *expectedSessionId != session.id) {
        traceSession(
            LiveTraceLevel::debug, "Skipped stale Codex reset",
            {{"expected_session_id", *expectedSessionId}, {"active_session_id", session.id}, {"reason", reason}});
        co_return;
    }
    stopEventPump();
    traceSession(LiveTraceLevel::info, "Stopping active Codex session",
                 {{"session_id", session.id}, {"reason", reason}}, activeSessionPayload());

    Outcome<CodexInterruptResult> interrupted = co_await awaitOutcome(m_client->interrupt(session.id));
    if (!interrupted && !CodexToolResults::isSessionNotRunning(interrupted.error()))
        traceSession(LiveTraceLevel::debug, "Codex interrupt during reset failed",
                     {{"session_id", session.id}, {"error", CodexToolResults::errorMessage(interrupted.error())}});
    // Closing reports nothing; a reset never fails.
    co_await awaitOutcome(m_client->closeSession(session.id));
    m_buffer->clear(session.id);
    m_pumpHolds->forget(session.id);
    if (isActiveSession(session.id))
        m_state.active.reset();
}

QCoro::Task<> CodexAppToolService::closeStaleSession(std::string sessionId, std::string reason)
{
    auto self = shared_from_this();
    if (isActiveSession(sessionId)) {
        traceSession(LiveTraceLevel::debug, "Skipped stale Codex close for active session",
                     {{"session_id", sessionId}, {"reason", reason}});
        co_return;
    }
    traceSession(LiveTraceLevel::info, "Closing stale Codex session", {{"session_id", sessionId}, {"reason", reason}});
    co_await awaitOutcome(m_client->closeSession(sessionId));
    m_buffer->clear(sessionId);
    m_pumpHolds->forget(sessionId);
}
