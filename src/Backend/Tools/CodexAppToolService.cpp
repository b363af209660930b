/*
 * Runs named Codex tool calls against a control client and turns each outcome, success or failure,
 * into text for the caller. A call's arguments are parsed into a typed action, performAction
 * dispatches it, and the JSON result is rendered as text, or encoded as JSON for the raw tool
 * name. The result objects built here draw on the shared session state, so a reply carries the
 * active session and the defaults along with its own data. Beside the calls, a progress pump fills
 * an event buffer per session, which callers drain, or peek at and later acknowledge.
 */
#include "Backend/Tools/CodexAppToolService.h"

#include "Backend/Tools/CodexToolArguments.h"
#include "Backend/Tools/CodexToolResultText.h"
#include "Backend/Tools/CodexToolResults.h"
#include "Backend/Tools/ToolTextSupport.h"
#include "Async/Outcome.h"
#include "Codex/CodexText.h"
#include "Trace/GraphemeText.h"

#include <algorithm>
#include <array>
#include <utility>

using CodexToolResults::mergeInto;
using CodexToolResults::objectCopy;

namespace {

// Encoding failures are swallowed and become an empty object, so the raw tool's caller still
// receives valid JSON instead of an exception.
std::string encodedOrEmptyObject(const JSONValue &value)
{
    try {
        return value.jsonString(true);
    } catch (...) {
        return "{}";
    }
}

// Turns a missing key into a JSON null, so trace payloads keep the same set of keys whether or not
// the result had the field.
JSONValue valueOrNull(const JSONValue &object, std::string_view key)
{
    const JSONValue *v = object[key];
    return v ? *v : JSONValue();
}

// The "Codex tool invoked" payload, from the parse the call itself goes on with.
JSONValue invokedPayload(const std::string &name, const std::string &arguments, const JSONValue *value)
{
    // For the arguments {"message":"hi"} the payload gets arguments_bytes 16, argument_keys
    // ["message"] and message_chars 2. The size is taken from the raw string, so it is present
    // even when parsing failed.
    JSONValue::Object invoked{{"tool", name}, {"arguments_bytes", int64_t(arguments.size())}};
    // A null value (failed parse) or a JSON value that is not an object skips this block, leaving
    // just the tool name and the byte count.
    if (const auto *object = value ? value->objectValue() : nullptr) {
        JSONValue::Array keys;
        for (const auto &entry : *object)
            keys.emplace_back(entry.first);  // the map keeps them sorted
        invoked["argument_keys"] = JSONValue(std::move(keys));
        for (const char *key : {"session_id", "path"})
            if (auto text = ToolText::stringAt(value, key))
                invoked[key] = *text;
        // The message is traced by its length in graphemes, not by its text, whereas session_id
        // and path above are copied as they are.
        if (auto message = ToolText::stringAt(value, "message"))
            invoked["message_chars"] = int64_t(graphemeCount(*message));
    }
    return JSONValue(std::move(invoked));
}

// Captures a parse exception as a value, so the caller can trace the call first and choose when to
// raise or report the error.
Outcome<JSONValue> parseArguments(const std::string &arguments)
{
    try {
        return Outcome<JSONValue>::success(CodexToolArguments::parse(arguments));
    } catch (...) {
        return Outcome<JSONValue>::failure(std::current_exception());
    }
}

}  // namespace

// MARK: - Nested types

std::optional<CodexAppToolService::SessionLifecycle>
CodexAppToolService::SessionLifecycle::fromStateText(const std::optional<std::string> &text)
{
    // No text gives no lifecycle at all, which differs from text that is not recognised: that is
    // kept verbatim through other().
    if (!text)
        return std::nullopt;
    if (*text == "idle")
        return idle();
    // Both spellings collapse into one kind, so the mapping does not round-trip: "active" comes
    // back from text() as "running".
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
    // Reached for Kind::other, which gives back the original text unchanged. With no default label
    // in the switch, compilers can warn when a new Kind is not handled.
    return otherText;
}

// This and the two accessors below return copies, and nullopt when no session is active, so
// callers need not look at active first.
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

// Compares the kind, so a session waiting on approval does not count as running.
bool CodexAppToolService::State::isRunning() const
{
    return active && active->lifecycle.kind == SessionLifecycle::Kind::running;
}

// Does nothing without an active session. A missing turnId still sets the lifecycle to running but
// leaves the earlier activeTurnId in place rather than clearing it.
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
    // The other methods call m_trace->record without a null check, so a missing recorder is
    // replaced here before construction.
    if (!trace)
        trace = AppTrace::recorder("codex-tool");
    return std::make_shared<CodexAppToolService>(PrivateTag{}, std::move(client), std::move(defaultSessionPath),
                                                 std::move(trace), timing);
}

// The service has to be owned by a shared_ptr, because its coroutines call shared_from_this, which
// throws on an object without such an owner. The tag parameter steers construction through
// create(), which sets up that ownership, while make_shared can still reach the constructor.
CodexAppToolService::CodexAppToolService(PrivateTag, std::shared_ptr<CodexControlClientProtocol> client,
                                         std::string defaultSessionPath, LiveTraceRecorderPtr trace, Timing timing)
    : m_client(std::move(client)), m_buffer(std::make_shared<CodexSessionEventBuffer>()), m_trace(std::move(trace)),
      m_timing(timing)
{
    m_defaultSessionPath = ToolText::expandTilde(defaultSessionPath, ToolText::homeDirectory());
    // Copied after the tilde has been expanded, so both paths start out equal and results show the
    // expanded form.
    m_lazySessionPath = m_defaultSessionPath;
}

CodexAppToolService::~CodexAppToolService()
{
    // The pump was handed m_progressEvents, so it is cancelled before that stream is finished.
    stopEventPump();
    m_progressEvents.finish();
}

// MARK: - Tool entries

QCoro::Task<std::string> CodexAppToolService::runTool(std::string name, std::string arguments, CancellationToken token)
{
    // Holding a strong reference in the coroutine frame keeps the service alive while the call is
    // suspended, even if the caller drops its own pointer. The parameters are taken by value for
    // the same reason. The other coroutines here follow this pattern.
    auto self = shared_from_this();
    if (name == kRawToolName)
        co_return co_await runCodexApp(std::move(arguments), std::move(token));

    Outcome<JSONValue> parsed = parseArguments(arguments);
    m_trace->record(LiveTraceLevel::info, "tool", LiveTraceDirection::internalEvent, "Codex tool invoked", name,
                    invokedPayload(name, arguments, parsed ? &parsed.value() : nullptr));

    // The tool's own action replaces any "action" the model put among the arguments.
    const std::optional<std::string> action = CodexToolArguments::actionForTool(name);
    // Just a placeholder: the try block or its handler overwrites it before it is read. It lives
    // outside the try because both paths below need the result.
    Outcome<JSONValue> result = Outcome<JSONValue>::failure(nullptr);
    try {
        if (!action)
            throw CodexToolError::invalidArguments("unsupported Codex tool `" + ToolText::quotedInput(name) + "`.");
        // Raised after the check on the name, so an unsupported tool with malformed arguments is
        // reported as unsupported. Throwing here sends parse errors through the same handler as
        // errors from readAction and performAction.
        parsed.rethrowIfFailed();
        CodexToolArguments::Action checked = CodexToolArguments::readAction(*action, parsed.value());
        result = co_await awaitOutcome(performAction(std::move(checked), token));
    } catch (...) {
        result = Outcome<JSONValue>::failure(std::current_exception());
    }

    // Failures are returned as rendered text instead of being thrown, so the caller gets an answer
    // for a failed tool as well. For an unsupported name, action is still nullopt when it reaches
    // the renderer.
    if (!result) {
        JSONValue error = errorResult(result.error());
        m_trace->record(LiveTraceLevel::error, "tool", LiveTraceDirection::internalEvent, "Codex tool failed", name,
                        error);
        co_return CodexToolText::renderToolResult(action, error);
    }
    const JSONValue &value = result.value();
    // The trace gets the condensed payload, while the caller gets the full value rendered below.
    m_trace->record(LiveTraceLevel::info, "tool", LiveTraceDirection::internalEvent, "Codex tool completed", name,
                    toolCompletedPayload(value));
    co_return CodexToolText::renderToolResult(action, value);
}

// Answers with encoded JSON rather than rendered text, and writes no invoked, completed or failed
// records of its own. A parse failure returns before perform is called and has the same error
// shape as a failed action.
QCoro::Task<std::string> CodexAppToolService::runCodexApp(std::string arguments, CancellationToken token)
{
    auto self = shared_from_this();
    Outcome<JSONValue> parsed = parseArguments(arguments);
    if (!parsed)
        co_return encodedOrEmptyObject(errorResult(parsed.error()));
    Outcome<JSONValue> result = co_await awaitOutcome(perform(parsed.take(), token));
    co_return encodedOrEmptyObject(result ? result.value() : errorResult(result.error()));
}

// Unlike runTool, which supplies the action from the tool's name, this passes the arguments alone
// to readAction. Errors are not caught here and reach whoever awaits the task.
QCoro::Task<JSONValue> CodexAppToolService::perform(JSONValue arguments, CancellationToken token)
{
    auto self = shared_from_this();
    CodexToolArguments::Action action = CodexToolArguments::readAction(arguments);
    co_return co_await performAction(std::move(action), std::move(token));
}

// Tests the variant's alternatives one by one and moves the fields out of the matching one, which
// is fine since the action is owned by this frame and not used afterwards. CurrentSession and
// SetPermission finish without awaiting anything.
QCoro::Task<JSONValue> CodexAppToolService::performAction(CodexToolArguments::Action action, CancellationToken token)
{
    namespace Args = CodexToolArguments;
    auto self = shared_from_this();
    if (std::holds_alternative<Args::ListSessions>(action))
        co_return co_await listSessions();
    if (auto *call = std::get_if<Args::NewSession>(&action))
        co_return co_await newSession(std::move(call->path), std::move(call->message), std::move(token));
    if (auto *call = std::get_if<Args::OpenSession>(&action))
        co_return co_await openSession(std::move(call->sessionId), std::move(token));
    if (std::holds_alternative<Args::CurrentSession>(action))
        co_return baseResult("completed");
    if (auto *call = std::get_if<Args::SendMessage>(&action))
        co_return co_await sendMessage(std::move(call->message), call->abort, std::move(token));
    if (std::holds_alternative<Args::Interrupt>(action))
        co_return co_await interrupt();
    if (auto *call = std::get_if<Args::GetHistory>(&action))
        co_return co_await getHistory(call->last, call->offset);
    if (auto *call = std::get_if<Args::RespondApproval>(&action))
        co_return co_await respondToApproval(std::move(call->decision), std::move(call->approvalId));
    if (auto *call = std::get_if<Args::SetPermission>(&action))
        co_return setPermission(std::move(call->permission));
    // The last alternative is taken without a test. A new action type added without its own branch
    // above would arrive here, and std::get would throw bad_variant_access.
    auto &request = std::get<Args::SetModel>(action);
    co_return co_await setModel(std::move(request));
}

QCoro::Task<std::vector<CodexFolderSearchResult>> CodexAppToolService::searchFolders(std::optional<std::string> query)
{
    auto self = shared_from_this();
    co_return co_await m_client->searchFolders(std::move(query));
}

// MARK: - Result objects

JSONValue CodexAppToolService::activeSessionPayload() const
{
    // With no active session, a placeholder with a fixed id and title and the state "lazy" stands
    // in, so results have an active_session object either way. The is_lazy key appears in this
    // form alone; readers tell the two apart by its presence.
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
    // The key is left out, not set to null, when no turn is known.
    if (session.activeTurnId)
        payload["active_turn_id"] = *session.activeTurnId;
    return JSONValue(std::move(payload));
}

JSONValue CodexAppToolService::baseResult(const std::string &status) const
{
    // Computed once and used for both run_options and pending_run_options, so the two are equal in
    // every result built here.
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
    // Starts from the normal result, so an error also tells the reader which session and
    // permissions are in effect; the three error fields are then laid over it.
    JSONValue::Object result = objectCopy(baseResult("error"));
    result["message"] = CodexToolResults::errorMessage(error);
    result["error_type"] = CodexToolResults::errorType(error);
    result["fatal"] = CodexToolResults::isFatal(error);
    return JSONValue(std::move(result));
}

// Condenses a result for the trace: sessions shrink to four fields, and lists to their length, so
// ten history items become history_count 10. The status and default_permission keys are present
// even if null, while the others appear only when the result has them.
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
    // The arrayValue check leaves the count out when items exists but is not an array, instead of
    // dereferencing null.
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
    // Reads from the active session's buffer alone; without an active session the answer is an
    // empty list.
    auto id = m_state.activeSessionId();
    return id ? m_buffer->drain(*id, limit) : std::vector<std::string>{};
}

// Peeks instead of draining, so the lines stay buffered until acknowledgeProgress drops them. A
// caller whose delivery fails can therefore ask again. Both no active session and no buffered
// events give nullopt.
std::optional<CodexAppToolService::PendingProgress> CodexAppToolService::pendingProgress(int64_t limit) const
{
    auto id = m_state.activeSessionId();
    if (!id)
        return std::nullopt;
    auto snapshot = m_buffer->peek(*id, limit);
    if (snapshot.eventCount == 0)
        return std::nullopt;
    // The session id and event count travel with the lines because they are what
    // acknowledgeProgress needs. The count is of events, so use it and not the number of lines.
    return PendingProgress{*id, snapshot.eventCount, std::move(snapshot.lines)};
}

void CodexAppToolService::acknowledgeProgress(const std::string &sessionId, int64_t count)
{
    // Uses the id passed in, not the active session, so an acknowledgement that arrives after a
    // switch still drops events from the session they came from.
    m_buffer->drop(sessionId, count);
}

// MARK: - Prompt context

QCoro::Task<std::string> CodexAppToolService::recentSessionsText()
{
    auto self = shared_from_this();
    Outcome<JSONValue> result = co_await awaitOutcome(listSessions());
    // A failed listing becomes a line of text, so building the prompt context goes on without the
    // list.
    if (!result)
        co_return "Codex error: " + CodexToolResults::errorMessage(result.error());
    co_return ToolText::trimmed(CodexToolText::renderToolResult(std::string("list_session"), result.value()));
}

QCoro::Task<std::optional<std::string>> CodexAppToolService::currentSessionContext(bool includeInactive)
{
    auto self = shared_from_this();
    // Returns before any history request when nothing is active, unless the caller asked for
    // inactive sessions too.
    if (!includeInactive && !m_state.isActive())
        co_return std::nullopt;
    // Asks for 10 history items at offset 0.
    Outcome<JSONValue> result = co_await awaitOutcome(getHistory(10, 0));
    const std::optional<std::string> action("get_history");
    if (result)
        co_return ToolText::trimmed(CodexToolText::renderToolResult(action, result.value()));
    // If history cannot be read, the session's state is still rendered from local data, followed
    // by the error.
    std::vector<std::string> parts{ToolText::trimmed(CodexToolText::renderToolResult(action, baseResult("completed"))),
                                   "Codex error: " + CodexToolResults::errorMessage(result.error())};
    // Empty parts are removed before joining, since they would leave a stray line break in the
    // text.
    std::erase_if(parts, [](const std::string &p) { return p.empty(); });
    co_return CodexText::join(parts, "\n");
}

QCoro::Task<CodexAppToolService::LivePromptContext> CodexAppToolService::livePromptContext()
{
    auto self = shared_from_this();
    LivePromptContext context;
    // The two parts are awaited in turn, so the session check in the second sees the state as it
    // stands after the listing has finished.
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
    // Cancels any earlier pump first, so the service holds one pump at a time and replacing m_pump
    // does not leave the old one uncancelled.
    stopEventPump();
    // The callback is handed to a pump that this service holds. A strong pointer in it could form
    // a cycle that keeps the destructor, and so the cancel there, from running. If the service is
    // already gone, lock() gives null and the ended turn is ignored.
    std::weak_ptr<CodexAppToolService> weak = weak_from_this();
    auto onTurnEnded = [weak](const std::string &endedSessionId) {
        if (auto service = weak.lock())
            service->settleEndedTurn(endedSessionId);
    };
    m_pump = CodexProgressPump::start(m_client, sessionId,
                                      {m_buffer, m_progressEvents, m_trace, m_pumpHolds, std::move(onTurnEnded)});
}

// Can be called with no pump running and more than once, as startEventPump and the destructor both
// rely on. The pump is cancelled before the handle is released.
void CodexAppToolService::stopEventPump()
{
    if (m_pump)
        m_pump->cancel();
    m_pump.reset();
}
