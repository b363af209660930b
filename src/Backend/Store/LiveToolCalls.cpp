/*
 * Each call is registered in the shared StoreTasks maps under its call id, then runs as a detached
 * coroutine that may suspend several times. After each suspension the coroutine checks that this
 * object still exists, and it rechecks the session state before acting on a result. A usable
 * result goes into the conversation and then either ends the session, if it is fatal, or travels
 * back through the sender. While the object lives, each run ends in finishToolTask, whose token
 * check keeps a replaced run from removing its successor's entries.
 */
#include "Backend/Store/LiveToolCalls.h"

#include "Backend/Store/ActivityStateMachine.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationLog.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Backend/Store/LiveGeneration.h"
#include "Backend/Store/LiveToolSchema.h"
#include "Backend/Store/StoreTasks.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Async/Outcome.h"

#include <QString>

#include <algorithm>

namespace {

// Malformed JSON and valid JSON that is not an object both give nullopt: "[1]" decodes but is
// refused. Callers can therefore pass plain tool text without handling an exception.
std::optional<JSONValue> decodeObject(std::string_view text)
{
    try {
        JSONValue value = JSONValue::decode(text);
        if (value.objectValue())
            return value;
    } catch (...) {
    }
    return std::nullopt;
}

std::string lowercased(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, so the bytes of non-ASCII
    // UTF-8 text must pass through unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The callable is taken by value so that the coroutine frame keeps it alive while the refresh is
// suspended. The outcome is dropped on purpose: a failed refresh must not stop the tool result
// from reaching the model.
QCoro::Task<> awaitPanelRefresh(std::function<QCoro::Task<>()> refresh)
{
    if (!refresh)
        co_return;
    QCoro::Task<Outcome<>> refreshing = awaitOutcome(refresh());
    co_await std::move(refreshing);
}

}  // namespace

LiveToolCalls::LiveToolCalls(LiveRoadContext context, QObject *parent) : QObject(parent), m_context(std::move(context))
{
}

void LiveToolCalls::handleToolCall(const LiveFunctionCall &call, int64_t generation)
{
    LiveRoadContext &c = m_context;
    // A late event leaves no trace: this check comes before the activity, the conversation and the
    // task maps are touched.
    if (!c.connection.isConnected() || generation != c.generation.value())
        return;
    c.activityMachine.apply(ActivityEvent::of(ActivityEvent::Kind::toolStarted));
    const std::string entryId =
        c.conversation.append(ChatMessage::Kind::toolCall, ConversationLog::toolCallText(call.name, call.arguments));
    c.tasks.pendingToolMessages[call.callId] = entryId;
    // Two runs can share a call id, so each run gets a fresh token by which finishToolTask tells
    // them apart.
    const std::string token = makeUUIDString();
    if (c.trace)
        c.trace->record(LiveTraceLevel::info, "tool", LiveTraceDirection::internalEvent, "Gemini requested tool",
                        call.name, toolCallLogFields(call));
    // Cancelling only flags the older run. The tool service is not given the token, so that run
    // continues until its tool returns and then drops the result at its own check.
    if (auto running = c.tasks.liveToolTasks.find(call.callId); running != c.tasks.liveToolTasks.end())
        running->second.cancel();
    c.tasks.liveToolTaskTokens[call.callId] = token;
    CancellationSource source;
    // Registration must come before the start. A QCoro task begins running at once and may finish
    // without suspending; its cleanup would then find no entries, and entries added afterwards
    // would stay behind.
    c.tasks.liveToolTasks[call.callId] = source;
    runLiveTool(QPointer<LiveToolCalls>(this), call, token, entryId, generation, source.token(), c.codexService);
}

// Static, with its arguments by value, because the coroutine can outlive both the caller's
// references and the object. The shared service pointer keeps the tool service alive for the whole
// run, and self has to be tested again after each co_await.
QCoro::Task<> LiveToolCalls::runLiveTool(QPointer<LiveToolCalls> self, LiveFunctionCall call, std::string token,
                                         std::string entryId, int64_t generation, CancellationToken cancelled,
                                         std::shared_ptr<CodexAppToolService> service)
{
    if (!self)
        co_return;
    std::string output;
    if (LiveToolSchema::liveToolNames().contains(call.name) && service) {
        QCoro::Task<std::string> running = service->runTool(call.name, call.arguments);
        output = co_await std::move(running);
    } else {
        // For an unknown name such as foo this text has the error prefix but none of the fatal
        // phrases, so the model receives it as an ordinary result and the session goes on.
        output = "Codex error: tool `" + call.name + "` is not available in this Gemini session.";
    }
    if (!self)
        co_return;
    // This comes before the stale check, so the panel is refreshed after a settings call even if
    // the session ended or the call was replaced meanwhile. It also happens when the tool reported
    // an error.
    if (call.name == "codex_set_permission" || call.name == "codex_set_model") {
        QCoro::Task<> refreshing = awaitPanelRefresh(self->refreshCodexPanel);
        co_await std::move(refreshing);
        if (!self)
            co_return;
    }
    LiveRoadContext &c = self->m_context;
    // Cancellation covers a replaced call, the generation a newer session. The output is dropped
    // in each case, but the bookkeeping is still cleaned up.
    if (cancelled.isCancelled() || !c.connection.isConnected() || generation != c.generation.value()) {
        self->finishToolTask(call.callId, token);
        co_return;
    }
    if (c.trace)
        c.trace->record(LiveTraceLevel::info, "tool", LiveTraceDirection::internalEvent, "Tool completed", call.name,
                        toolResultLogFields(call, output));
    ConversationLog::completeToolCallMessage(c.conversation, entryId, call.name, call.arguments, output);

    if (std::optional<std::string> fatal = fatalToolErrorMessage(output)) {
        c.conversation.append(ChatMessage::Kind::toolError, "Codex tool failed: " + *fatal);
        // The run is unregistered before the failure path starts. Nothing of this object is used
        // after the await that follows, since it may be gone by then.
        self->finishToolTask(call.callId, token);
        QCoro::Task<> failing = c.failLiveSession("Codex tool failed", *fatal);
        co_await std::move(failing);
        co_return;
    }

    QCoro::Task<LiveRoadContext::Session> lookup = c.sender.liveSessionForSending("send tool output");
    LiveRoadContext::Session session = co_await std::move(lookup);
    if (!self)
        co_return;
    if (!session) {
        self->finishToolTask(call.callId, token);
        co_return;
    }
    QCoro::Task<Outcome<>> sending = awaitOutcome(LiveSender::sendToolOutput(session, call.callId, output));
    Outcome<> sent = co_await std::move(sending);
    if (!self)
        co_return;
    LiveRoadContext &after = self->m_context;
    // The send may finish after another session has taken over. Only a run of the current session
    // may move the activity or report a failure; otherwise it just cleans up.
    const bool current = after.isCurrent(session.get(), generation);
    if (sent) {
        if (current)
            after.activityMachine.apply(ActivityEvent::of(ActivityEvent::Kind::toolFinished));
        self->finishToolTask(call.callId, token);
        co_return;
    }
    self->finishToolTask(call.callId, token);
    if (current) {
        const std::string text = redactedErrorDescription(sent.error());
        after.conversation.append(ChatMessage::Kind::toolError, "Tool response failed: " + text);
        if (after.trace)
            after.trace->record(LiveTraceLevel::error, "tool", LiveTraceDirection::internalEvent,
                                "Tool response failed", call.name, std::nullopt, {{"error", text}});
        QCoro::Task<> failing = after.failLiveSession("Tool response failed", text);
        co_await std::move(failing);
    }
}

// Erases only what the token still owns. If run A was replaced by run B under the same id, the
// stored token is B's, so A's finish leaves all three maps alone. The signal is emitted either
// way.
void LiveToolCalls::finishToolTask(const std::string &callId, const std::string &token)
{
    StoreTasks &tasks = m_context.tasks;
    auto stored = tasks.liveToolTaskTokens.find(callId);
    if (stored != tasks.liveToolTaskTokens.end() && stored->second == token) {
        tasks.liveToolTasks.erase(callId);
        tasks.liveToolTaskTokens.erase(stored);
        tasks.pendingToolMessages.erase(callId);
    }
    emit toolTaskFinished(QString::fromStdString(callId));
}

// Recognises two forms: prefixed text containing a known phrase, and a JSON object with status
// "error" and fatal true. "Codex error: Codex app-server exited" returns "Codex app-server
// exited": the lowercase copy serves only the search. Prefixed text without a phrase falls through
// to the JSON test, fails to decode and is not fatal.
std::optional<std::string> LiveToolCalls::fatalToolErrorMessage(std::string_view output)
{
    constexpr std::string_view prefix = "Codex error:";
    if (output.starts_with(prefix)) {
        const std::string rest = QString::fromUtf8(output.substr(prefix.size())).trimmed().toStdString();
        const std::string lower = lowercased(rest);
        for (std::string_view phrase :
             {"codex app-server", "thread/start returned no thread", "thread/resume returned no thread"})
            if (lower.find(phrase) != std::string::npos)
                return rest;
    }
    std::optional<JSONValue> object = decodeObject(output);
    if (!object)
        return std::nullopt;
    const JSONValue *status = (*object)["status"];
    const JSONValue *fatal = (*object)["fatal"];
    if (!status || !status->stringValue() || *status->stringValue() != "error")
        return std::nullopt;
    // Only a boolean true counts; a missing key, false or the string "true" leaves the error
    // non-fatal.
    if (!fatal || fatal->boolValue() != std::optional<bool>(true))
        return std::nullopt;
    if (const JSONValue *message = (*object)["message"]; message && message->stringValue())
        return *message->stringValue();
    return std::string("Codex tool failed.");
}

// Records sizes and key names in place of the argument values, except session_id and path, which
// are copied when they are strings. Arguments that are not a JSON object yield just the call id
// and the byte count.
JSONValue LiveToolCalls::toolCallLogFields(const LiveFunctionCall &call)
{
    JSONValue::Object fields;
    fields["call_id"] = call.callId;
    fields["arguments_bytes"] = int64_t(call.arguments.size());
    if (std::optional<JSONValue> arguments = decodeObject(call.arguments)) {
        JSONValue::Array keys;
        for (const auto &[key, value] : *arguments->objectValue())
            keys.push_back(key);  // the map is ordered: sorted ascending
        fields["argument_keys"] = std::move(keys);
        if (const JSONValue *session = (*arguments)["session_id"]; session && session->stringValue())
            fields["session_id"] = *session;
        if (const JSONValue *path = (*arguments)["path"]; path && path->stringValue())
            fields["path"] = *path;
        // Counts Unicode code points: one emoji beyond the 16-bit range counts as 1, where
        // QString::size would give 2 and the UTF-8 text has 4 bytes.
        if (const JSONValue *message = (*arguments)["message"]; message && message->stringValue())
            fields["message_chars"] = int64_t(QString::fromStdString(*message->stringValue()).toUcs4().size());
    }
    return fields;
}

// An object result without a status still gets the key, with a default JSONValue. The history and
// active session fields appear only if the result carries them.
JSONValue LiveToolCalls::toolResultLogFields(const LiveFunctionCall &call, std::string_view output)
{
    JSONValue::Object fields;
    fields["call_id"] = call.callId;
    fields["output_bytes"] = int64_t(output.size());
    if (std::optional<JSONValue> result = decodeObject(output)) {
        const JSONValue *status = (*result)["status"];
        fields["status"] = status ? *status : JSONValue();
        if (const JSONValue *history = (*result)["history"]; history && history->arrayValue())
            fields["history_count"] = int64_t(history->arrayValue()->size());
        if (const JSONValue *active = (*result)["active_session"]) {
            const JSONValue *sessionId = (*active)["session_id"];
            const JSONValue *path = (*active)["path"];
            fields["active_session_id"] = sessionId ? *sessionId : JSONValue();
            fields["active_path"] = path ? *path : JSONValue();
        }
    }
    return fields;
}
