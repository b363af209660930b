/*
 * Turns outgoing calls into newline-terminated JSON lines and sorts incoming lines by their id and
 * method. request() leaves a one-shot in m_pending under a fresh id, and handleOutputLine() takes
 * it out and settles it when a line with that id arrives. Other lines go to the notification or
 * serverRequest handler. The first fail() stores m_terminalError, which later writes throw. The
 * summary helpers serve the trace, giving key names, counts and shortened values instead of whole
 * payloads.
 */
#include "Codex/CodexLineProtocol.h"

#include "Codex/CodexText.h"
#include "Codex/CodexThreads.h"

#include <QString>

using namespace CodexText;

namespace {

constexpr size_t kTraceTextLimit = 500;
constexpr size_t kSummaryTextLimit = 180;

// Consulted for requests and incoming lines; an error reply is traced even for these methods, and
// notify() does not ask.
bool isQuietMethod(std::string_view method)
{
    return method == "thread/list" || method == "item/agentMessage/delta" || method == "thread/tokenUsage/updated" ||
        method == "account/rateLimits/updated";
}

// Keys come in the object's own iteration order, as nothing here sorts them. A value that is not
// an object gives an empty array.
JSONValue sortedKeys(const JSONValue &v)
{
    JSONValue::Array keys;
    if (const auto *object = v.objectValue())
        for (const auto &[k, _] : *object)
            keys.emplace_back(k);
    return JSONValue(std::move(keys));
}

// Strings are cut, an array of three becomes {"array_count": 3}, and an object shows its key names
// without values. Other values pass unchanged.
JSONValue valueSummary(const JSONValue &v)
{
    if (const std::string *s = v.stringValue())
        return JSONValue(cutWithEllipsis(*s, kSummaryTextLimit));
    if (const auto *array = v.arrayValue())
        return JSONValue::object({{"array_count", int64_t(array->size())}});
    if (v.objectValue())
        return JSONValue::object({{"keys", sortedKeys(v)}});
    return v;
}

// Every key name is listed, but values appear for a fixed set of keys only.
JSONValue paramsSummary(const JSONValue &params)
{
    if (!params.objectValue())
        return JSONValue();
    JSONValue::Object out;
    out["keys"] = sortedKeys(params);
    for (const char *key :
         {"threadId", "turnId", "itemId", "approvalId", "cwd", "status", "name", "limit", "archived", "includeTurns"})
        if (const JSONValue *v = params[key])
            out[key] = valueSummary(*v);
    // The input's text is counted, not copied: two elements, one of them with the text "abc", give
    // items 2 and text_chars 3. An input that is not an array gives 0 and 0.
    if (const JSONValue *input = params["input"]) {
        int64_t items = 0;
        int64_t chars = 0;
        if (const auto *array = input->arrayValue()) {
            items = int64_t(array->size());
            for (const JSONValue &element : *array)
                if (auto text = stringMember(element, "text"))
                    chars += int64_t(characterCount(*text));
        }
        out["input_summary"] = JSONValue::object({{"items", items}, {"text_chars", chars}});
    }
    return JSONValue(std::move(out));
}

JSONValue threadTraceSummary(const JSONValue &thread)
{
    JSONValue::Object out;
    JSONValue sessionId;
    // The first key present wins, so "id" is used only when neither session key exists.
    for (const char *key : {"sessionId", "session_id", "id"})
        if (const JSONValue *v = thread[key]) {
            sessionId = *v;
            break;
        }
    out["session_id"] = sessionId;
    JSONValue path;
    if (const JSONValue *v = thread["cwd"])
        path = *v;
    else if (const JSONValue *v2 = thread["path"])
        path = *v2;
    out["path"] = path;
    out["state"] = CodexThreads::threadState(thread["status"]);
    int64_t turnCount = 0;
    int64_t itemCount = 0;
    // A turn without an items array still counts as a turn: one turn with three items and one with
    // none give turn_count 2 and item_count 3.
    if (const auto *turns = arrayMember(thread, "turns")) {
        turnCount = int64_t(turns->size());
        for (const JSONValue &turn : *turns)
            if (const auto *items = arrayMember(turn, "items"))
                itemCount += int64_t(items->size());
    }
    out["turn_count"] = turnCount;
    out["item_count"] = itemCount;
    if (auto updated = wholeNumberMember(thread, "updatedAt"))
        out["updated_at"] = *updated;
    return JSONValue(std::move(out));
}

// Tells results apart by shape: a "thread" member first, then a "data" array, then anything else
// by selected members and key names.
JSONValue resultSummary(const JSONValue &result)
{
    if (const JSONValue *thread = result["thread"])
        return JSONValue::object({{"thread", threadTraceSummary(*thread)}});
    if (const auto *data = arrayMember(result, "data")) {
        JSONValue::Array threads;
        // At most five entries are summarised while data_count keeps the real size, so 40 threads
        // give data_count 40 and five summaries.
        for (size_t i = 0; i < data->size() && i < 5; ++i)
            threads.push_back(threadTraceSummary((*data)[i]));
        return JSONValue::object({{"data_count", int64_t(data->size())}, {"threads", JSONValue(std::move(threads))}});
    }
    JSONValue::Object out;
    for (const char *key : {"turnId", "codexHome", "platformFamily", "platformOs", "cwd", "status"})
        if (const JSONValue *v = result[key])
            out[key] = valueSummary(*v);
    if (result.objectValue())
        out["keys"] = sortedKeys(result);
    return JSONValue(std::move(out));
}

// The text reported for an "error" member of a reply.
std::string errorText(const JSONValue &error)
{
    if (auto message = stringMember(error, "message"))
        return *message;
    if (auto code = stringMember(error, "code"))
        return *code;
    // With neither text member, the whole error value is shown as JSON, and a fixed sentence
    // stands in if it cannot be encoded.
    try {
        const std::string bytes = error.jsonData(true);
        return isValidUTF8(bytes) ? bytes : "{}";
    } catch (const JSONEncodingError &) {
        return "Codex app-server request failed.";
    }
}

// QString::fromUtf8 replaces invalid sequences with the replacement character, so arbitrary output
// can be put into a JSON string.
std::string lossyText(std::string_view bytes)
{
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toStdString();
}

}  // namespace

CodexLineProtocol::CodexLineProtocol(CodexTransportPtr transport, LiveTraceRecorderPtr trace)
    : m_transport(std::move(transport)), m_trace(std::move(trace))
{
}

// Settles requests still waiting, so that none is left on a one-shot nobody will set. The ended
// handler runs from here if the protocol had not ended before.
CodexLineProtocol::~CodexLineProtocol()
{
    close(CodexToolError::appServerUnavailable("Codex app-server exited."));
}

void CodexLineProtocol::open(Handlers handlers)
{
    // Stored before the transport opens, because a failed open reaches m_handlers.ended through
    // fail().
    m_handlers = std::move(handlers);
    CodexTransport::Handlers transportHandlers;
    // These callbacks hold a bare this, so the transport must not call them once the protocol is
    // destroyed; the destructor closes it first.
    transportHandlers.outputLine = [this](std::string_view line) { handleOutputLine(line); };
    transportHandlers.errorLine = [this](std::string_view line) { handleErrorLine(line); };
    transportHandlers.ended = [this](const std::string &reason) { fail(unavailableError(reason)); };
    std::string failure;
    if (!m_transport->open(std::move(transportHandlers), &failure))
        fail(unavailableError(failure));
}

void CodexLineProtocol::close(const CodexToolError &error)
{
    m_transport->close();
    fail(error);
}

// The first error wins: later calls return at once, so the ended handler runs at most once per
// protocol.
void CodexLineProtocol::fail(const CodexToolError &error)
{
    if (m_terminalError)
        return;
    // Set before any waiter is woken, so a request made in response to the failure throws instead
    // of joining the pending ones.
    m_terminalError = error;
    std::map<int64_t, Pending> pending;
    // Swapped into a local map, so code woken by trySetError() cannot disturb the loop by changing
    // m_pending.
    pending.swap(m_pending);
    const auto errorPtr = std::make_exception_ptr(error);
    for (auto &[id, entry] : pending)
        entry.reply.trySetError(errorPtr);
    // The handler is copied first, so the callable stays alive even if running it replaces
    // m_handlers.
    if (auto ended = m_handlers.ended)
        ended(error);
}

// Throws the terminal error once the protocol has ended, and lets an encoding error through. The
// newline marks the end of the message for the peer.
OneShot<> CodexLineProtocol::writeMessage(const JSONValue &message)
{
    if (m_terminalError)
        throw *m_terminalError;
    std::string bytes = message.jsonData(true);
    bytes.push_back('\n');
    return m_transport->write(std::move(bytes));
}

void CodexLineProtocol::traceRequest(int64_t id, const std::string &method, const JSONValue &params) const
{
    if (!m_trace || isQuietMethod(method))
        return;
    m_trace->record(LiveTraceLevel::debug, "rpc", LiveTraceDirection::outbound, "Codex app-server request", method,
                    JSONValue::object({{"id", id}, {"method", method}, {"params", paramsSummary(params)}}));
}

QCoro::Task<JSONValue> CodexLineProtocol::request(std::string method, JSONValue params,
                                                  std::chrono::milliseconds timeout)
{
    if (m_terminalError)
        throw *m_terminalError;
    // Ids count up from 1 and are not reused, so a late reply cannot be taken for the answer to a
    // newer request.
    const int64_t id = m_nextRequestId++;
    OneShot<JSONValue> reply;
    const JSONValue message = JSONValue::object({{"method", method}, {"id", id}, {"params", params}});
    traceRequest(id, method, params);
    // Encoded before it is registered: a message that cannot be encoded fails alone.
    OneShot<> written = writeMessage(message);
    // No co_await lies between the write and this line, so the entry is in place before the
    // coroutine first suspends.
    m_pending.emplace(id, Pending{method, reply});
    (void)written;  // a failed write ends the transport, which fails the request

    // The protocol may be gone when the wait ends: only the reply is touched before checking.
    std::optional<JSONValue> result = co_await reply.wait({}, timeout);
    // An empty result means the time ran out; an error reply or a lost peer arrives as an
    // exception from the wait.
    if (result)
        co_return std::move(*result);
    // Once the entry is gone, a late reply matches nothing and is dropped. The timeout fails this
    // request alone and leaves m_terminalError unset.
    m_pending.erase(id);
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(timeout).count();
    // Three significant digits: 1500 ms reads as "1.5" and 30000 ms as "30".
    const QString secondsText = QString::number(seconds, 'g', 3);
    throw unavailableError("Codex app-server did not answer " + method + " within " + secondsText.toStdString() +
                           " s.");
}

void CodexLineProtocol::notify(std::string_view method, const JSONValue &params)
{
    JSONValue::Object message{{"method", JSONValue(method)}};
    // Params that are empty or not an object are left out of the message altogether.
    if (const auto *object = params.objectValue(); object && !object->empty())
        message["params"] = params;
    if (m_trace)
        m_trace->record(LiveTraceLevel::debug, "rpc", LiveTraceDirection::outbound, "Codex app-server notification",
                        std::string(method),
                        JSONValue::object({{"method", method}, {"params", paramsSummary(params)}}));
    try {
        writeMessage(JSONValue(std::move(message)));
    } catch (...) {
        // A notification to a dead or unencodable peer is dropped.
    }
}

OneShot<> CodexLineProtocol::reply(int64_t requestId, const JSONValue &result)
{
    return writeMessage(JSONValue::object({{"id", requestId}, {"result", result}}));
}

// Encoding failures and the terminal error are both swallowed, so a caller can refuse a request
// without handling exceptions.
void CodexLineProtocol::replyError(int64_t requestId, int code, const std::string &message)
{
    try {
        writeMessage(JSONValue::object(
            {{"error", JSONValue::object({{"code", code}, {"message", message}})}, {"id", requestId}}));
    } catch (...) {
    }
}

void CodexLineProtocol::handleOutputLine(std::string_view line)
{
    JSONValue value;
    bool isObject = false;
    try {
        value = JSONValue::decode(line);
        // Valid JSON that is not an object, such as a bare number or an array, is traced and
        // dropped like unreadable text.
        isObject = value.objectValue() != nullptr;
    } catch (const JSONDecodingError &) {
    }
    if (!isObject) {
        if (m_trace)
            m_trace->record(LiveTraceLevel::warning, "rpc", LiveTraceDirection::inbound,
                            "Codex app-server emitted non-JSON stdout", std::nullopt,
                            JSONValue(cutWithEllipsis(lossyText(line), kTraceTextLimit)),
                            {{"line_bytes", std::to_string(line.size())}});
        return;
    }

    const JSONValue emptyObject = JSONValue(JSONValue::Object{});
    std::optional<int64_t> id;
    // An id that wholeNumber() does not accept counts as absent, so such a line is treated as a
    // notification if it has a method.
    if (const JSONValue *idValue = value["id"])
        id = wholeNumber(*idValue);
    const auto lineMethod = stringMember(value, "method");

    if (!id) {
        if (!lineMethod)
            return;
        const JSONValue *params = value["params"];
        if (m_trace && !isQuietMethod(*lineMethod))
            m_trace->record(LiveTraceLevel::debug, "rpc", LiveTraceDirection::inbound, "Codex app-server message",
                            *lineMethod,
                            JSONValue::object(
                                {{"method", *lineMethod}, {"params", paramsSummary(params ? *params : emptyObject)}}));
        if (m_handlers.notification)
            m_handlers.notification(*lineMethod, params ? *params : emptyObject);
        return;
    }

    // The entry leaves the map before it is settled, so a second line with the same id no longer
    // finds it.
    std::optional<Pending> entry;
    if (auto it = m_pending.find(*id); it != m_pending.end()) {
        entry = std::move(it->second);
        m_pending.erase(it);
    }
    // The method remembered with the request names the reply in the trace, and decides whether it
    // is quiet; the line's own method serves otherwise.
    const std::optional<std::string> method = entry ? std::optional(entry->method) : lineMethod;
    const JSONValue *error = value["error"];
    if (m_trace && (error || !method || !isQuietMethod(*method))) {
        JSONValue::Object summary{{"id", *id}, {"line_bytes", int64_t(line.size())}};
        if (method)
            summary["method"] = *method;
        if (error)
            summary["error"] = JSONValue::object({{"message", errorText(*error)}});
        else if (const JSONValue *result = value["result"])
            summary["result"] = resultSummary(*result);
        else
            summary["result"] = resultSummary(emptyObject);
        m_trace->record(error ? LiveTraceLevel::error : LiveTraceLevel::debug, "rpc", LiveTraceDirection::inbound,
                        "Codex app-server message", method, JSONValue(std::move(summary)));
    }

    if (entry) {
        // An error member takes precedence over a result. A reply with neither succeeds with an
        // empty object.
        if (error) {
            std::optional<int64_t> code;
            if (const JSONValue *codeValue = (*error)["code"])
                code = wholeNumber(*codeValue);
            entry->reply.trySetError(std::make_exception_ptr(CodexToolError::appServerError(errorText(*error), code)));
        } else {
            const JSONValue *result = value["result"];
            entry->reply.trySet(result ? *result : emptyObject);
        }
        return;
    }
    // An unmatched id with a method is a request from the peer; without a method the line ends
    // here.
    if (lineMethod) {
        const JSONValue *params = value["params"];
        if (m_handlers.serverRequest)
            m_handlers.serverRequest(*id, *lineMethod, params ? *params : emptyObject);
    }
}

void CodexLineProtocol::handleErrorLine(std::string_view line)
{
    // A line that is not valid UTF-8 is skipped whole, keeping it out of both the tail and the
    // trace.
    if (!isValidUTF8(line))
        return;
    std::string bytes(line);
    bytes.push_back('\n');
    m_stderrTail.append(bytes);
    if (m_trace)
        m_trace->record(LiveTraceLevel::warning, "stderr", LiveTraceDirection::internalEvent, "Codex app-server stderr",
                        std::nullopt, JSONValue(cutWithEllipsis(line, kTraceTextLimit)));
}

// Only builds and traces the error; ending the protocol is left to the caller, which passes it to
// fail() or throws it.
CodexToolError CodexLineProtocol::unavailableError(const std::string &message) const
{
    const std::string tail = trimmed(m_stderrTail.text());
    if (m_trace) {
        TraceMetadata metadata;
        if (!tail.empty())
            metadata["stderr_tail"] = tail;
        m_trace->record(LiveTraceLevel::error, "process", LiveTraceDirection::internalEvent, message, std::nullopt,
                        std::nullopt, metadata);
    }
    if (tail.empty())
        return CodexToolError::appServerUnavailable(message);
    // The trace is handed the whole tail, while the message quotes a shortened one.
    return CodexToolError::appServerUnavailable(message + " stderr: " + cutWithEllipsis(tail, 1500));
}
