// Sessions and turns: start, name, resume, send (new or steered turn),
// interrupt, the cached summary and the model list.
#include "Codex/CodexAppServerClient.h"

#include "Codex/CodexAppServerMethods.h"
#include "Codex/CodexText.h"

using namespace CodexText;

namespace {

// On equal keys the value from extra wins, so the order of merges decides which setting is sent.
void mergeInto(JSONValue::Object &target, const JSONValue::Object &extra)
{
    for (const auto &[k, v] : extra)
        target[k] = v;
}

}  // namespace

// A missing permission, "default" and an unknown value all end in the empty object, so the request
// then carries no override and the server's own setting stands. Comparing an empty optional with a
// literal is simply false, so no separate check is needed.
JSONValue::Object CodexAppServerClient::permissionParams(const std::optional<std::string> &permission)
{
    if (permission == "auto_review")
        return {{"approvalsReviewer", JSONValue("auto_review")}};
    if (permission == "full_access")
        return {{"sandbox", JSONValue("danger-full-access")}};
    return {};
}

// Only options that are set become keys. An absent key leaves the choice to the server.
JSONValue::Object CodexAppServerClient::threadRunParams(const std::optional<CodexRunOptions> &options)
{
    JSONValue::Object params;
    if (!options)
        return params;
    if (options->model)
        params["model"] = *options->model;
    if (options->serviceTier)
        params["serviceTier"] = *options->serviceTier;
    return params;
}

// Adds the effort to the model and the service tier. Thread start and resume use threadRunParams
// alone, so a reasoning effort passed to startSession or resumeSession does not appear in their
// requests.
JSONValue::Object CodexAppServerClient::turnRunParams(const std::optional<CodexRunOptions> &options)
{
    JSONValue::Object params = threadRunParams(options);
    if (options && options->reasoningEffort)
        params["effort"] = *options->reasoningEffort;
    return params;
}

// Wraps the text as a list with a single text item, the shape that turn/start and turn/steer both
// receive here. text_elements is sent as an explicit empty array.
JSONValue CodexAppServerClient::turnInput(const std::string &text)
{
    return JSONValue::array(
        {JSONValue::object({{"type", "text"}, {"text", text}, {"text_elements", JSONValue(JSONValue::Array{})}})});
}

QCoro::Task<CodexSessionSummary> CodexAppServerClient::startSession(std::string cwd, std::optional<std::string> name,
                                                                    std::optional<std::string> permission,
                                                                    std::optional<CodexRunOptions> runOptions)
{
    // Keeps the client alive while the coroutine is suspended in a request; the caller may drop
    // its own reference meanwhile.
    auto self = shared_from_this();
    JSONValue::Object params{{"cwd", JSONValue(cwd)}, {"sessionStartSource", JSONValue("startup")}};
    mergeInto(params, permissionParams(permission));
    mergeInto(params, threadRunParams(runOptions));
    const JSONValue result = co_await request(std::string(CodexMethod::threadStart), JSONValue(std::move(params)));
    const JSONValue *thread = result["thread"];
    if (!thread)
        throw CodexToolError::appServerUnavailable("thread/start returned no thread.");
    CodexSessionSummary summary = threadSummary(*thread);
    // The permission is filled in from the argument, since threadSummary reads none from the
    // thread object. No argument is recorded as "default".
    summary.permission = permission.value_or("default");

    // Naming is a second request because it needs the id from the thread/start reply. An empty
    // name is treated like none and leaves the title that threadSummary chose.
    if (name && !name->empty()) {
        try {
            const JSONValue nameParams = JSONValue::object({{"threadId", summary.sessionId}, {"name", *name}});
            co_await request(std::string(CodexMethod::threadNameSet), nameParams);
        } catch (...) {
            // The session exists either way; only its title on the server is missing.
        }
        summary.title = *name;
    }
    {
        // Locked only after the last request. Holding m_lock across a co_await would block other
        // users of the lock for as long as the server takes to answer.
        std::lock_guard lock(m_lock);
        cacheSummary(summary);
    }
    co_return summary;
}

QCoro::Task<CodexSessionSummary> CodexAppServerClient::resumeSession(std::string sessionId,
                                                                     std::optional<std::string> permission,
                                                                     std::optional<CodexRunOptions> runOptions)
{
    auto self = shared_from_this();
    JSONValue::Object params{{"threadId", JSONValue(sessionId)}};
    mergeInto(params, permissionParams(permission));
    mergeInto(params, threadRunParams(runOptions));
    const JSONValue result = co_await request(std::string(CodexMethod::threadResume), JSONValue(std::move(params)));
    const JSONValue *thread = result["thread"];
    if (!thread)
        throw CodexToolError::appServerUnavailable("thread/resume returned no thread.");
    CodexSessionSummary summary = threadSummary(*thread);
    summary.permission = permission.value_or("default");

    // Stays empty when the reply has no turns array, and the history cached earlier is then left
    // alone. A turns array without any showable item does replace it, with an empty list.
    std::optional<std::vector<HistoryEntry>> seeded;
    if (arrayMember(*thread, "turns"))
        seeded = threadHistoryEntries(*thread);
    {
        // History and summary are stored under one lock, so a reader that takes m_lock sees both
        // from the same reply.
        std::lock_guard lock(m_lock);
        if (seeded)
            m_resumeHistoryCache[summary.sessionId] = std::move(*seeded);
        cacheSummary(summary);
    }
    co_return summary;
}

// Steers the turn that is already running, or starts a new one when none is known. The ack's mode
// tells the caller which of the two happened.
QCoro::Task<CodexMessageAck> CodexAppServerClient::sendMessage(std::string sessionId, std::string text,
                                                               std::optional<CodexRunOptions> runOptions)
{
    auto self = shared_from_this();
    std::optional<std::string> runningTurn;
    {
        // Both conditions count: the summary must say running and a turn id must be known. After a
        // turn/start reply without an id the session is marked running with no id, so the next
        // message goes out as turn/start again.
        std::lock_guard lock(m_lock);
        if (auto it = m_summaries.find(sessionId); it != m_summaries.end() && it->second.isRunning())
            runningTurn = activeTurnId(sessionId);
    }

    if (runningTurn) {
        // expectedTurnId names the turn the text is meant for, as the cached id may be out of date
        // by the time the request arrives. The run options are not part of this request.
        const JSONValue steerParams =
            JSONValue::object({{"threadId", sessionId}, {"expectedTurnId", *runningTurn}, {"input", turnInput(text)}});
        // Steering leaves the cached state untouched, because the same turn goes on. If the reply
        // names no turn, the ack carries the id that was steered.
        const JSONValue result = co_await request(std::string(CodexMethod::turnSteer), steerParams);
        co_return CodexMessageAck{.sessionId = sessionId,
                                  .mode = "running_turn",
                                  .turnId = stringMember(result, "turnId").value_or(*runningTurn)};
    }

    JSONValue::Object params{{"threadId", JSONValue(sessionId)}, {"input", turnInput(text)}};
    mergeInto(params, turnRunParams(runOptions));
    const JSONValue result = co_await request(std::string(CodexMethod::turnStart), JSONValue(std::move(params)));
    std::optional<std::string> turnId;
    if (const JSONValue *turn = result["turn"])
        turnId = stringMember(*turn, "id");
    {
        // Runs after the reply, so a request that throws leaves the cached summary as it was.
        std::lock_guard lock(m_lock);
        markTurnStarted(sessionId, turnId);
    }
    co_return CodexMessageAck{.sessionId = sessionId, .mode = "turn_started", .turnId = turnId};
}

// Needs a known turn id and throws sessionNotRunning without one; unlike sendMessage it does not
// ask whether the summary says running. The cache, the history and the event change only after the
// server has accepted the request.
QCoro::Task<CodexInterruptResult> CodexAppServerClient::interrupt(std::string sessionId)
{
    auto self = shared_from_this();
    std::optional<std::string> turnId;
    {
        std::lock_guard lock(m_lock);
        turnId = activeTurnId(sessionId);
    }
    if (!turnId)
        throw CodexToolError::sessionNotRunning();
    const JSONValue interruptParams = JSONValue::object({{"threadId", sessionId}, {"turnId", *turnId}});
    co_await request(std::string(CodexMethod::turnInterrupt), interruptParams);
    const std::string line = "Interrupted session";
    {
        // The turn is closed and the history line added in one step under the lock. The fresh UUID
        // gives each interrupt its own history id, so a second one does not share the entry of the
        // first.
        std::lock_guard lock(m_lock);
        markTurnFinished(sessionId);
        recordHistoryLine(sessionId, "interrupt:" + makeUUIDString(), line);
    }
    // Sent after the lock is released, so no work done for the event runs under m_lock.
    emitEvent(CodexSessionEvent{
        .sessionId = sessionId, .line = line, .isImportant = true, .kind = std::string(codexProgressEventKind)});
    co_return CodexInterruptResult{.sessionId = sessionId, .interrupted = true};
}

// Answers from memory without a request; a session that was not cached gives nullopt. Nothing is
// awaited here, so the client needs no extra reference to itself.
QCoro::Task<std::optional<CodexSessionSummary>> CodexAppServerClient::cachedSummary(std::string sessionId)
{
    // A copy: QCoro's co_return moves from any lvalue of another type than the result.
    std::optional<CodexSessionSummary> summary;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_summaries.find(sessionId); it != m_summaries.end())
            summary = it->second;
    }
    co_return summary;
}

// Collects the pages in the order the server sends them. With full pages of 100, a list of 250
// models takes three requests.
QCoro::Task<CodexModelList> CodexAppServerClient::listModels(bool includeHidden)
{
    auto self = shared_from_this();
    CodexModelList list;
    std::optional<std::string> cursor;
    for (;;) {
        JSONValue::Object params{{"includeHidden", JSONValue(includeHidden)}, {"limit", JSONValue(100)}};
        if (cursor)
            params["cursor"] = *cursor;
        const JSONValue page = co_await request(std::string(CodexMethod::modelList), JSONValue(std::move(params)));
        if (const auto *data = arrayMember(page, "data"))
            list.models.insert(list.models.end(), data->begin(), data->end());
        // A missing or null nextCursor reads as no cursor and ends the loop. An error in a later
        // page leaves through the exception, and the pages read so far are dropped.
        cursor = stringMember(page, "nextCursor");
        if (!cursor)
            break;
    }
    co_return list;
}

// Takes no lock, so callers must hold m_lock. The id map comes first; the summary is the fallback
// for a turn that was found in progress in a thread object, for example on resume.
std::optional<std::string> CodexAppServerClient::activeTurnId(const std::string &sessionId) const
{
    if (auto it = m_activeTurnIDs.find(sessionId); it != m_activeTurnIDs.end())
        return it->second;
    if (auto it = m_summaries.find(sessionId); it != m_summaries.end())
        return it->second.activeTurnId;
    return std::nullopt;
}

// Caller holds m_lock. Without an id the old entry is erased, otherwise a later steer or interrupt
// would name a turn that is over. For a session without a summary only the map changes.
void CodexAppServerClient::markTurnStarted(const std::string &sessionId, const std::optional<std::string> &turnId)
{
    if (turnId)
        m_activeTurnIDs[sessionId] = *turnId;
    else
        m_activeTurnIDs.erase(sessionId);
    if (auto it = m_summaries.find(sessionId); it != m_summaries.end()) {
        it->second.state = "running";
        it->second.activeTurnId = turnId;
    }
}

// Caller holds m_lock. The id must go from both places, because activeTurnId falls back to the
// summary when the map has no entry.
void CodexAppServerClient::markTurnFinished(const std::string &sessionId)
{
    m_activeTurnIDs.erase(sessionId);
    if (auto it = m_summaries.find(sessionId); it != m_summaries.end()) {
        it->second.state = "idle";
        it->second.activeTurnId.reset();
    }
}
