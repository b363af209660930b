#include "Backend/Tools/CodexAppToolService.h"

#include "Backend/Tools/CodexToolArguments.h"
#include "Backend/Tools/CodexToolResultText.h"
#include "Backend/Tools/CodexToolResults.h"
#include "Backend/Tools/ToolTextSupport.h"
#include "Codex/CodexText.h"
#include "Trace/GraphemeText.h"

#include <algorithm>
#include <array>
#include <utility>

using CodexToolResults::mergeInto;
using CodexToolResults::objectCopy;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kToolTable{{
    {"list_session", "codex_list_session"},
    {"new_session", "codex_new_session"},
    {"open_session", "codex_open_session"},
    {"send_message", "codex_send_message"},
    {"interrupt", "codex_interrupt"},
    {"get_history", "codex_get_history"},
    {"respond_approval", "codex_respond_approval"},
    {"set_permission", "codex_set_permission"},
    {"set_model", "codex_set_model"},
}};

std::optional<std::string> actionForTool(std::string_view tool)
{
    for (const auto &[action, name] : kToolTable)
        if (name == tool)
            return std::string(action);
    return std::nullopt;
}

std::string encodedOrEmptyObject(const JSONValue &value)
{
    try {
        return value.jsonString(true);
    } catch (...) {
        return "{}";
    }
}

JSONValue valueOrNull(const JSONValue &object, std::string_view key)
{
    const JSONValue *v = object[key];
    return v ? *v : JSONValue();
}

// The pump of one session: runs beside the service, holding only what it was given.
QCoro::Task<> runEventPump(std::shared_ptr<CodexControlClientProtocol> client, std::string sessionId,
                           std::shared_ptr<CodexSessionEventBuffer> buffer, AsyncStream<CodexSessionEvent> progress,
                           LiveTraceRecorderPtr trace, std::shared_ptr<CodexPumpHolds> holds, CancellationToken token)
{
    AsyncStream<CodexSessionEvent> events = client->events(sessionId);
    while (true) {
        std::optional<CodexSessionEvent> event;
        try {
            event = co_await events.next(token);
        } catch (...) {
            co_return;  // cancelled, or the stream failed
        }
        if (!event || token.isCancelled())
            co_return;
        if (event->kind == codexDirtyEventKind) {
            if (holds->skip(sessionId))
                continue;  // a send is gathering these lines itself
            std::optional<CodexSessionEvent> unread;
            try {
                unread = co_await client->unreadProgress(sessionId);
            } catch (const std::exception &e) {
                trace->record(LiveTraceLevel::debug, "codex", LiveTraceDirection::internalEvent,
                              "Skipped Codex dirty notification refresh", std::nullopt, std::nullopt,
                              {{"session_id", sessionId}, {"error", e.what()}});
                continue;
            }
            if (!unread)
                continue;
            if (token.isCancelled())
                co_return;
            event = std::move(unread);
        }
        buffer->append(*event);
        progress.yield(*event);
    }
}

}  // namespace

// MARK: - Nested types

std::optional<CodexAppToolService::SessionLifecycle>
CodexAppToolService::SessionLifecycle::fromStateText(const std::optional<std::string> &text)
{
    if (!text)
        return std::nullopt;
    if (*text == "idle")
        return idle();
    if (*text == "running" || *text == "active")
        return running();
    if (*text == "waitingOnApproval")
        return waitingOnApproval();
    return other(*text);
}

std::string CodexAppToolService::SessionLifecycle::text() const
{
    switch (kind) {
    case Kind::idle:
        return "idle";
    case Kind::running:
        return "running";
    case Kind::waitingOnApproval:
        return "waitingOnApproval";
    case Kind::other:
        break;
    }
    return otherText;
}

std::optional<std::string> CodexAppToolService::State::activeSessionId() const
{
    return active ? std::optional(active->id) : std::nullopt;
}

std::optional<std::string> CodexAppToolService::State::activePermission() const
{
    return active ? std::optional(active->permission) : std::nullopt;
}

std::optional<std::string> CodexAppToolService::State::stateText() const
{
    return active ? std::optional(active->lifecycle.text()) : std::nullopt;
}

bool CodexAppToolService::State::isRunning() const
{
    return active && active->lifecycle.kind == SessionLifecycle::Kind::running;
}

void CodexAppToolService::State::markRunning(const std::optional<std::string> &turnId)
{
    if (!active)
        return;
    active->lifecycle = SessionLifecycle::running();
    if (turnId)
        active->activeTurnId = turnId;
}

// MARK: - Construction

std::shared_ptr<CodexAppToolService> CodexAppToolService::create(std::shared_ptr<CodexControlClientProtocol> client,
                                                                 std::string defaultSessionPath,
                                                                 LiveTraceRecorderPtr trace, Timing timing)
{
    if (!trace)
        trace = AppTrace::recorder("codex-tool");
    return std::make_shared<CodexAppToolService>(PrivateTag{}, std::move(client), std::move(defaultSessionPath),
                                                 std::move(trace), timing);
}

CodexAppToolService::CodexAppToolService(PrivateTag, std::shared_ptr<CodexControlClientProtocol> client,
                                         std::string defaultSessionPath, LiveTraceRecorderPtr trace, Timing timing)
    : m_client(std::move(client)), m_buffer(std::make_shared<CodexSessionEventBuffer>()), m_trace(std::move(trace)),
      m_timing(timing)
{
    m_defaultSessionPath = ToolText::expandTilde(defaultSessionPath, ToolText::homeDirectory());
    m_lazySessionPath = m_defaultSessionPath;
}

CodexAppToolService::~CodexAppToolService()
{
    m_eventTask.cancel();
    m_progressEvents.finish();
}

// MARK: - Tool entries

QCoro::Task<std::string> CodexAppToolService::runTool(std::string name, std::string arguments, CancellationToken token)
{
    auto self = shared_from_this();
    if (name == kRawToolName)
        co_return co_await runCodexApp(std::move(arguments), std::move(token));

    JSONValue::Object invoked{{"tool", name}, {"arguments_bytes", int64_t(arguments.size())}};
    try {
        const JSONValue parsed = CodexToolArguments::parse(arguments);
        if (const auto *object = parsed.objectValue()) {
            JSONValue::Array keys;
            for (const auto &entry : *object)
                keys.emplace_back(entry.first);  // the map keeps them sorted
            invoked["argument_keys"] = JSONValue(std::move(keys));
            for (const char *key : {"session_id", "path"})
                if (auto text = ToolText::stringAt(&parsed, key))
                    invoked[key] = *text;
            if (auto message = ToolText::stringAt(&parsed, "message"))
                invoked["message_chars"] = int64_t(graphemeCount(*message));
        }
    } catch (...) {
    }
    m_trace->record(LiveTraceLevel::info, "tool", LiveTraceDirection::internalEvent, "Codex tool invoked", name,
                    JSONValue(std::move(invoked)));

    const std::optional<std::string> action = actionForTool(name);
    std::exception_ptr failure;
    JSONValue result;
    try {
        if (!action)
            throw CodexToolError::invalidArguments("unsupported Codex tool `" + name + "`.");
        const JSONValue parsed = CodexToolArguments::parse(arguments);
        CodexToolArguments::requireObject(parsed);
        JSONValue::Object withAction = objectCopy(parsed);
        withAction.insert_or_assign("action", *action);
        result = co_await perform(JSONValue(std::move(withAction)), token);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        JSONValue error = errorResult(failure);
        m_trace->record(LiveTraceLevel::error, "tool", LiveTraceDirection::internalEvent, "Codex tool failed", name,
                        error);
        co_return CodexToolText::renderToolResult(action, error);
    }
    m_trace->record(LiveTraceLevel::info, "tool", LiveTraceDirection::internalEvent, "Codex tool completed", name,
                    toolCompletedPayload(result));
    co_return CodexToolText::renderToolResult(action, result);
}

QCoro::Task<std::string> CodexAppToolService::runCodexApp(std::string arguments, CancellationToken token)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    JSONValue result;
    try {
        result = co_await perform(CodexToolArguments::parse(arguments), token);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return encodedOrEmptyObject(failure ? errorResult(failure) : result);
}

QCoro::Task<JSONValue> CodexAppToolService::perform(JSONValue arguments, CancellationToken token)
{
    auto self = shared_from_this();
    CodexToolArguments::requireObject(arguments);
    std::string action = CodexToolArguments::requiredString(arguments, "action");
    co_return co_await dispatch(std::move(action), std::move(arguments), std::move(token));
}

QCoro::Task<JSONValue> CodexAppToolService::dispatch(std::string action, JSONValue arguments, CancellationToken token)
{
    using namespace CodexToolArguments;
    auto self = shared_from_this();
    if (action == "list_session")
        co_return co_await listSessions();
    if (action == "new_session") {
        std::string path = requiredString(arguments, "path");
        std::string message = requiredString(arguments, "message");
        co_return co_await newSession(std::move(path), std::move(message), std::move(token));
    }
    if (action == "open_session")
        co_return co_await openSession(requiredString(arguments, "session_id"), std::move(token));
    if (action == "current_session")
        co_return baseResult("completed");
    if (action == "send_message") {
        std::string message = requiredString(arguments, "message");
        const bool abort = boolOr(arguments, "abort", false);
        co_return co_await sendMessage(std::move(message), abort, std::move(token));
    }
    if (action == "interrupt")
        co_return co_await interrupt();
    if (action == "get_history") {
        const int64_t last = optionalInteger(arguments, "last").value_or(100);
        const int64_t offset = optionalInteger(arguments, "offset").value_or(0);
        co_return co_await getHistory(last, offset);
    }
    if (action == "respond_approval") {
        std::string decision = approvalDecision(arguments);
        co_return co_await respondToApproval(std::move(decision), optionalString(arguments, "approval_id"));
    }
    if (action == "set_permission")
        co_return setPermission(permissionProfile(arguments));
    if (action == "set_model")
        co_return co_await setModel(std::move(arguments));
    throw CodexToolError::invalidArguments("codex_app: unsupported action `" + action + "`. ");
}

QCoro::Task<std::vector<CodexFolderSearchResult>> CodexAppToolService::searchFolders(std::optional<std::string> query)
{
    auto self = shared_from_this();
    co_return co_await m_client->searchFolders(std::move(query));
}

// MARK: - Result objects

JSONValue CodexAppToolService::activeSessionPayload() const
{
    if (!m_state.active)
        return JSONValue::object({{"session_id", kLazySessionId},
                                  {"path", m_lazySessionPath},
                                  {"title", kLazySessionTitle},
                                  {"state", "lazy"},
                                  {"permission", m_defaultPermission},
                                  {"is_lazy", true}});
    const ActiveSession &session = *m_state.active;
    JSONValue::Object payload{{"session_id", session.id},
                              {"path", session.path},
                              {"title", session.title},
                              {"state", session.lifecycle.text()},
                              {"permission", session.permission}};
    if (session.activeTurnId)
        payload["active_turn_id"] = *session.activeTurnId;
    return JSONValue(std::move(payload));
}

JSONValue CodexAppToolService::baseResult(const std::string &status) const
{
    const JSONValue runOptions = m_runOptions.jsonValue();
    return JSONValue::object({
        {"status", status},
        {"active_session", activeSessionPayload()},
        {"default_permission", m_defaultPermission},
        {"pending_permission", m_pendingPermission ? JSONValue(*m_pendingPermission) : JSONValue()},
        {"default_session_path", m_lazySessionPath},
        {"run_options", runOptions},
        {"pending_run_options", runOptions},
    });
}

JSONValue CodexAppToolService::errorResult(std::exception_ptr error) const
{
    JSONValue::Object result = objectCopy(baseResult("error"));
    result["message"] = CodexToolResults::errorMessage(error);
    result["error_type"] = CodexToolResults::errorType(error);
    result["fatal"] = CodexToolResults::isFatal(error);
    return JSONValue(std::move(result));
}

JSONValue CodexAppToolService::toolCompletedPayload(const JSONValue &result) const
{
    JSONValue::Object payload{{"status", valueOrNull(result, "status")},
                              {"default_permission", valueOrNull(result, "default_permission")}};
    for (const char *key : {"active_session", "opened_session", "created_session"}) {
        if (const JSONValue *session = result[key])
            payload[key] = JSONValue::object({{"session_id", valueOrNull(*session, "session_id")},
                                              {"path", valueOrNull(*session, "path")},
                                              {"state", valueOrNull(*session, "state")},
                                              {"permission", valueOrNull(*session, "permission")}});
    }
    if (const JSONValue *message = result["message"])
        payload["message"] = *message;
    if (const JSONValue *items = result["items"]; items && items->arrayValue())
        payload["history_count"] = int64_t(items->arrayValue()->size());
    if (const JSONValue *folders = result["folders"]; folders && folders->arrayValue())
        payload["folder_count"] = int64_t(folders->arrayValue()->size());
    return JSONValue(std::move(payload));
}

void CodexAppToolService::traceSession(LiveTraceLevel level, std::string_view message, TraceMetadata metadata,
                                       std::optional<JSONValue> payload) const
{
    m_trace->record(level, "codex", LiveTraceDirection::internalEvent, message, std::nullopt, std::move(payload),
                    std::move(metadata));
}

// MARK: - Buffered progress

std::vector<std::string> CodexAppToolService::drainProgress(int64_t limit)
{
    auto id = m_state.activeSessionId();
    return id ? m_buffer->drain(*id, limit) : std::vector<std::string>{};
}

std::optional<CodexAppToolService::PendingProgress> CodexAppToolService::pendingProgress(int64_t limit) const
{
    auto id = m_state.activeSessionId();
    if (!id)
        return std::nullopt;
    auto snapshot = m_buffer->peek(*id, limit);
    if (snapshot.eventCount == 0)
        return std::nullopt;
    return PendingProgress{*id, snapshot.eventCount, std::move(snapshot.lines)};
}

void CodexAppToolService::acknowledgeProgress(const std::string &sessionId, int64_t count)
{
    m_buffer->drop(sessionId, count);
}

// MARK: - Prompt context

QCoro::Task<std::string> CodexAppToolService::recentSessionsText()
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    JSONValue result;
    try {
        result = co_await listSessions();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return "Codex error: " + CodexToolResults::errorMessage(failure);
    co_return ToolText::trimmed(CodexToolText::renderToolResult(std::string("list_session"), result));
}

QCoro::Task<std::optional<std::string>> CodexAppToolService::currentSessionContext(bool includeInactive)
{
    auto self = shared_from_this();
    if (!includeInactive && !m_state.isActive())
        co_return std::nullopt;
    std::exception_ptr failure;
    JSONValue result;
    try {
        result = co_await getHistory(10, 0);
    } catch (...) {
        failure = std::current_exception();
    }
    const std::optional<std::string> action("get_history");
    if (!failure)
        co_return ToolText::trimmed(CodexToolText::renderToolResult(action, result));
    std::vector<std::string> parts{ToolText::trimmed(CodexToolText::renderToolResult(action, baseResult("completed"))),
                                   "Codex error: " + CodexToolResults::errorMessage(failure)};
    std::erase_if(parts, [](const std::string &p) { return p.empty(); });
    co_return CodexText::join(parts, "\n");
}

QCoro::Task<CodexAppToolService::LivePromptContext> CodexAppToolService::livePromptContext()
{
    auto self = shared_from_this();
    LivePromptContext context;
    context.recentSessions = co_await recentSessionsText();
    context.currentSession = co_await currentSessionContext(false);
    co_return context;
}

std::string CodexAppToolService::toolInstructions() const
{
    return codexToolInstructions();
}

// MARK: - Progress pump

void CodexAppToolService::startEventPump(const std::string &sessionId)
{
    m_eventTask.cancel();
    m_eventTask = CancellationSource();
    runEventPump(m_client, sessionId, m_buffer, m_progressEvents, m_trace, m_pumpHolds, m_eventTask.token());
}
