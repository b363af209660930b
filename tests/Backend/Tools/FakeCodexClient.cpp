/*
 * Plays the Codex client in memory for tests, answering from containers they fill and recording
 * what was asked. The coroutine methods first await enter(), which logs the call as text, parks it
 * while a matching gate is held and throws a scripted failure; only then does the body read or
 * change the scripted state. That order lets a test hold a call, alter the data, and have the
 * released call see the new data. Live events take another path: events() hands out a stream and
 * emitEvent() feeds it until closeSession() finishes it.
 */
#include "FakeCodexClient.h"

#include "Async/TimeoutRace.h"

// QCoro's return_value moves from a non-const lvalue: co_return copies of scripted data, never the data itself.
template <typename T> T copyOf(const T &value)
{
    return value;
}

// Absent options give "-", while options with no fields set give "-/-/-", so the call log tells
// the two apart. A model with only an effort reads like "gpt-5.5/low/-".
std::string describeRunOptions(const std::optional<CodexRunOptions> &options)
{
    if (!options)
        return "-";
    return options->model.value_or("-") + "/" + options->reasoningEffort.value_or("-") + "/" +
        options->serviceTier.value_or("-");
}

namespace {
// The key is the start of a logged call, so "sendMessage(s1" also matches a call for session s10.
// The parenthesis keeps a gate on "history" from catching "historyCount(...)".
std::string gateKey(const std::string &operation, const std::string &prefix)
{
    return operation + "(" + prefix;
}
}  // namespace

void FakeCodexClient::hold(const std::string &operation, const std::string &argumentsPrefix)
{
    // Holding the same key twice keeps the existing gate, so calls already waiting on it can still
    // be released.
    m_gates.try_emplace(gateKey(operation, argumentsPrefix));
}

void FakeCodexClient::release(const std::string &operation, const std::string &argumentsPrefix)
{
    auto it = m_gates.find(gateKey(operation, argumentsPrefix));
    if (it == m_gates.end())
        return;
    // Copied out because the erase destroys the map's entry. Erasing before the gate opens means a
    // call made by a resumed waiter is not matched to this gate again.
    OneShot<> gate = it->second;
    m_gates.erase(it);
    gate.trySet();
}

// Counts calls parked under exactly this key, so pass the same arguments as to hold().
int FakeCodexClient::waitingCount(const std::string &operation, const std::string &argumentsPrefix) const
{
    auto it = m_waiting.find(gateKey(operation, argumentsPrefix));
    return it == m_waiting.end() ? 0 : it->second;
}

// The error stays in force for each later call of the operation until it is cleared with a null
// pointer.
void FakeCodexClient::fail(const std::string &operation, std::exception_ptr error)
{
    if (error)
        m_failures[operation] = error;
    else
        m_failures.erase(operation);
}

std::vector<std::string> FakeCodexClient::callsStartingWith(const std::string &prefix) const
{
    std::vector<std::string> out;
    for (const auto &call : calls)
        if (call.rfind(prefix, 0) == 0)
            out.push_back(call);
    return out;
}

void FakeCodexClient::emitEvent(const CodexSessionEvent &event)
{
    for (auto &stream : m_streams[event.sessionId])
        stream.yield(event);
}

int FakeCodexClient::subscriptionCount(const std::string &sessionId) const
{
    // Looked up with find so that asking about an unknown session adds no entry. Finished streams
    // stay in the list until closeSession(), hence the check of each one.
    auto it = m_streams.find(sessionId);
    if (it == m_streams.end())
        return 0;
    int open = 0;
    for (const auto &stream : it->second)
        open += stream.isFinished() ? 0 : 1;
    return open;
}

QCoro::Task<> FakeCodexClient::enter(std::string operation, std::string arguments)
{
    const std::string call = operation + "(" + arguments + ")";
    calls.push_back(call);
    for (auto it = m_gates.begin(); it != m_gates.end(); ++it) {
        if (call.rfind(it->first, 0) != 0)
            continue;
        // release() erases the map entry while this call is suspended, so the key and gate are
        // copied first and the loop is left without touching the iterator again.
        const std::string key = it->first;
        OneShot<> gate = it->second;
        ++m_waiting[key];
        co_await gate.wait();
        --m_waiting[key];
        break;
    }
    // Checked after the gate, so a failure set while the call is parked still hits it.
    if (auto it = m_failures.find(operation); it != m_failures.end())
        std::rethrow_exception(it->second);
}

QCoro::Task<std::vector<CodexFolderSearchResult>> FakeCodexClient::listRecentFolders()
{
    co_await enter("listRecentFolders", "");
    co_return copyOf(folders);
}

QCoro::Task<std::vector<CodexFolderSearchResult>> FakeCodexClient::searchFolders(std::optional<std::string> query)
{
    co_await enter("searchFolders", query.value_or("-"));
    co_return copyOf(folders);
}

QCoro::Task<CodexSessionSummary> FakeCodexClient::startSession(std::string cwd, std::optional<std::string> name,
                                                               std::optional<std::string> permission,
                                                               std::optional<CodexRunOptions> runOptions)
{
    co_await enter("startSession",
                   cwd + "," + name.value_or("-") + "," + permission.value_or("-") + "," +
                       describeRunOptions(runOptions));
    CodexSessionSummary summary;
    summary.sessionId = "new-" + std::to_string(++startedSessions);
    summary.title = "New session";
    summary.path = cwd;
    summary.state = "idle";
    summary.permission = permission.value_or("default");
    // Stored so that resumeSession() and cachedSummary() find the session later.
    sessions[summary.sessionId] = summary;
    co_return summary;
}

QCoro::Task<CodexSessionSummary> FakeCodexClient::resumeSession(std::string sessionId,
                                                                std::optional<std::string> permission,
                                                                std::optional<CodexRunOptions> runOptions)
{
    // An unknown id gets a made-up summary that is not stored, so cachedSummary() still returns
    // nothing for it. The permission is set on the returned copy only.
    co_await enter("resumeSession", sessionId + "," + permission.value_or("-") + "," + describeRunOptions(runOptions));
    CodexSessionSummary summary;
    if (auto it = sessions.find(sessionId); it != sessions.end()) {
        summary = it->second;
    } else {
        summary.sessionId = sessionId;
        summary.title = "Session " + sessionId;
        summary.path = "/work/" + sessionId;
        summary.state = "idle";
    }
    summary.permission = permission.value_or("default");
    co_return summary;
}

QCoro::Task<CodexMessageAck> FakeCodexClient::sendMessage(std::string sessionId, std::string text,
                                                          std::optional<CodexRunOptions> runOptions)
{
    co_await enter("sendMessage", sessionId + "," + text + "," + describeRunOptions(runOptions));
    // A session stays running after its first message until its id leaves the set, as interrupt()
    // does. Further messages join that turn and carry no turn id.
    if (runningSessions.count(sessionId))
        co_return CodexMessageAck{sessionId, "running_turn", std::nullopt};
    runningSessions.insert(sessionId);
    co_return CodexMessageAck{sessionId, "turn_started", nextTurnId};
}

QCoro::Task<CodexModelList> FakeCodexClient::listModels(bool includeHidden)
{
    co_await enter("listModels", includeHidden ? "hidden" : "visible");
    co_return CodexModelList{models};
}

QCoro::Task<CodexInterruptResult> FakeCodexClient::interrupt(std::string sessionId)
{
    co_await enter("interrupt", sessionId);
    if (!runningSessions.erase(sessionId))
        throw CodexToolError::sessionNotRunning();
    co_return CodexInterruptResult{sessionId, true};
}

QCoro::Task<CodexSessionHistory> FakeCodexClient::history(std::string sessionId, int64_t last, int64_t offset)
{
    co_await enter("history", sessionId + "," + std::to_string(last) + "," + std::to_string(offset));
    const auto &lines = histories[sessionId];
    const int64_t count = int64_t(lines.size());
    // The offset skips the newest lines. With 10 lines, last 3 and offset 2, end is 8 and begin is
    // 5, giving indexes 5 to 7 and a seenCount of 8. A negative offset counts as 0 and a last
    // below 1 as 1.
    const int64_t end = count - std::max<int64_t>(offset, 0);
    CodexSessionHistory history;
    if (end <= 0) {
        history.seenCount = 0;
        co_return history;
    }
    const int64_t begin = std::max<int64_t>(end - std::max<int64_t>(last, 1), 0);
    history.entries.assign(lines.begin() + begin, lines.begin() + end);
    history.seenCount = end;
    co_return history;
}

QCoro::Task<CodexPendingApproval> FakeCodexClient::respondToApproval(std::string sessionId, std::string decision,
                                                                     std::optional<std::string> approvalId)
{
    co_await enter("respondToApproval", sessionId + "," + decision + "," + approvalId.value_or("-"));
    auto &pending = approvals[sessionId];
    // Without an id the answer is accepted only if exactly one approval is pending; with none or
    // several, match stays at the end and the call throws.
    auto match = pending.end();
    if (approvalId) {
        match = std::find_if(pending.begin(), pending.end(),
                             [&](const CodexPendingApproval &a) { return a.approvalId == *approvalId; });
    } else if (pending.size() == 1) {
        match = pending.begin();
    }
    if (match == pending.end())
        throw CodexToolError::noMatchingApproval();
    // Copied before the erase, which invalidates the iterator.
    CodexPendingApproval answered = *match;
    pending.erase(match);
    co_return answered;
}

QCoro::Task<std::vector<CodexPendingApproval>> FakeCodexClient::pendingApprovals(std::string sessionId)
{
    co_await enter("pendingApprovals", sessionId);
    co_return copyOf(approvals[sessionId]);
}

AsyncStream<CodexSessionEvent> FakeCodexClient::events(std::string sessionId)
{
    // Logged by hand since this is no coroutine and does not pass through enter(); hold() and
    // fail() have no effect on it.
    calls.push_back("events(" + sessionId + ")");
    AsyncStream<CodexSessionEvent> stream;
    m_streams[sessionId].push_back(stream);
    return stream;
}

QCoro::Task<> FakeCodexClient::closeSession(std::string sessionId)
{
    co_await enter("closeSession", sessionId);
    // Finished before being dropped, so readers holding a stream see its end.
    for (auto &stream : m_streams[sessionId])
        stream.finish();
    m_streams.erase(sessionId);
}

QCoro::Task<std::optional<CodexSessionEvent>> FakeCodexClient::unreadProgress(std::string sessionId)
{
    co_await enter("unreadProgress", sessionId);
    auto &queue = unread[sessionId];
    if (queue.empty())
        co_return std::nullopt;
    CodexSessionEvent event = queue.front();
    queue.pop_front();
    co_return event;
}

QCoro::Task<> FakeCodexClient::markAllHistoryRead(std::string sessionId)
{
    co_await enter("markAllHistoryRead", sessionId);
}

QCoro::Task<> FakeCodexClient::markHistoryRead(std::string sessionId, int64_t count)
{
    co_await enter("markHistoryRead", sessionId + "," + std::to_string(count));
}

QCoro::Task<int64_t> FakeCodexClient::historyCount(std::string sessionId)
{
    co_await enter("historyCount", sessionId);
    co_return int64_t(histories[sessionId].size());
}

// The after value is only logged. An event taken here also joins the session's history, so
// historyCount() grows by one, which unreadProgress() does not do.
QCoro::Task<std::optional<CodexSessionEvent>> FakeCodexClient::waitForProgress(std::string sessionId, int64_t after,
                                                                               std::chrono::duration<double> timeout)
{
    co_await enter("waitForProgress", sessionId + "," + std::to_string(after));
    auto &queue = progress[sessionId];
    if (queue.empty()) {
        // Sleeps out the whole timeout; an event queued meanwhile is left for the next call.
        co_await sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
        co_return std::nullopt;
    }
    CodexSessionEvent event = queue.front();
    queue.pop_front();
    histories[sessionId].push_back(event.line);
    co_return event;
}

QCoro::Task<std::optional<CodexSessionSummary>> FakeCodexClient::cachedSummary(std::string sessionId)
{
    co_await enter("cachedSummary", sessionId);
    auto it = sessions.find(sessionId);
    if (it == sessions.end())
        co_return std::nullopt;
    co_return copyOf(it->second);
}

QCoro::Task<std::optional<std::string>> FakeCodexClient::gitStatusLine(std::optional<std::string> path)
{
    co_await enter("gitStatusLine", path.value_or("-"));
    auto it = gitLines.find(path.value_or(""));
    if (it == gitLines.end())
        co_return std::nullopt;
    co_return copyOf(it->second);
}
