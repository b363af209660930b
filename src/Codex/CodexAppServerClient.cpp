// The child process, the line protocol both ways, request/reply matching,
// the standard-error tail and the failure of every call once the child is gone.
#include "Codex/CodexAppServerClient.h"

#include "Codex/CodexAppServerMethods.h"
#include "Codex/CodexText.h"
#include "Codex/CodexWriteQueue.h"
#include "Platform/AppResources.h"
#include "Platform/ChildProcess.h"

#include <QString>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <unistd.h>

using namespace CodexText;

namespace {

// Reads a pipe until it ends, handing on each non-empty line without its line feed; a last line
// without a line feed is dropped.
template <typename Read, typename OnLine> void forEachLine(Read read, OnLine onLine)
{
    std::string buffer;
    size_t scanned = 0;
    while (read(buffer) == ChildProcess::ReadResult::data) {
        size_t start = 0;
        size_t newline;
        while ((newline = buffer.find('\n', std::max(start, scanned))) != std::string::npos) {
            std::string_view line(buffer.data() + start, newline - start);
            start = newline + 1;
            if (!line.empty())
                onLine(line);
        }
        buffer.erase(0, start);
        scanned = buffer.size();
    }
}

}  // namespace

// The child and the bookkeeping of its reader, writer and watcher threads.
struct CodexAppServerClient::IO {
    std::shared_ptr<ChildProcess> child;
    std::mutex mutex;
    std::condition_variable changed;
    int readersRunning = 2;
    bool exited = false;

    void readerDone()
    {
        {
            std::lock_guard lock(mutex);
            --readersRunning;
        }
        changed.notify_all();
    }
    void markExited()
    {
        {
            std::lock_guard lock(mutex);
            exited = true;
        }
        changed.notify_all();
    }
    bool waitExited(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return exited; });
    }
    void waitReadersDone(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return readersRunning == 0; });
    }
};

namespace {

constexpr size_t kTraceTextLimit = 500;
constexpr size_t kSummaryTextLimit = 180;

bool isQuietMethod(std::string_view method)
{
    return method == "thread/list" || method == "item/agentMessage/delta" || method == "thread/tokenUsage/updated" ||
        method == "account/rateLimits/updated";
}

JSONValue sortedKeys(const JSONValue &v)
{
    JSONValue::Array keys;
    if (const auto *object = v.objectValue())
        for (const auto &[k, _] : *object)
            keys.emplace_back(k);
    return JSONValue(std::move(keys));
}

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
    out["state"] = CodexAppServerClient::threadState(thread["status"]);
    int64_t turnCount = 0;
    int64_t itemCount = 0;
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

JSONValue resultSummary(const JSONValue &result)
{
    if (const JSONValue *thread = result["thread"])
        return JSONValue::object({{"thread", threadTraceSummary(*thread)}});
    if (const auto *data = arrayMember(result, "data")) {
        JSONValue::Array threads;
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
    try {
        const std::string bytes = error.jsonData(true);
        return isValidUTF8(bytes) ? bytes : "{}";
    } catch (const JSONEncodingError &) {
        return "Codex app-server request failed.";
    }
}

std::string lossyText(std::string_view bytes)
{
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toStdString();
}

}  // namespace

std::string CodexAppServerClient::resolveCodexExecutable()
{
    if (auto found = AppResources::find("codex"); found && ::access(found->c_str(), X_OK) == 0)
        return found->string();
    const auto folders = AppResources::folders();
    return folders.empty() ? std::string("codex") : (folders.front() / "codex").string();
}

const std::vector<std::string> &CodexAppServerClient::launchArguments()
{
    static const std::vector<std::string> arguments = {
        "--ask-for-approval", "never", "--sandbox", "danger-full-access", "app-server", "--listen", "stdio://"};
    return arguments;
}

CodexAppServerClient::CodexAppServerClient(LiveTraceRecorderPtr trace, StartOptions options)
    : m_trace(std::move(trace)), m_options(options), m_writeQueue(std::make_shared<WriteQueue>())
{
}

CodexAppServerClient::~CodexAppServerClient()
{
    shutdown();
}

QCoro::Task<std::shared_ptr<CodexAppServerClient>>
CodexAppServerClient::start(std::string executablePath, LiveTraceRecorderPtr trace, StartOptions options)
{
    auto client = std::shared_ptr<CodexAppServerClient>(new CodexAppServerClient(trace, options));
    client->launch(executablePath);
    if (trace)
        trace->record(LiveTraceLevel::info, "process", LiveTraceDirection::internalEvent, "Started Codex app-server",
                      std::nullopt, std::nullopt, {{"command", executablePath + " app-server --listen stdio://"}});

    const JSONValue params = JSONValue::object(
        {{"clientInfo", JSONValue::object({{"name", "ostrel-codex"}, {"version", "0.1"}})}, {"capabilities", nullptr}});
    std::optional<CodexToolError> failure;
    try {
        co_await client->request(std::string(CodexMethod::initialize), params, options.handshakeTimeout);
    } catch (const CodexToolError &error) {
        failure = error;
    }
    if (failure) {
        // A start that failed leaves nothing running.
        client->failAll(*failure);
        client->shutdown();
        throw *failure;
    }
    client->notify(CodexNotificationName::initialized, JSONValue(JSONValue::Object{}));
    co_return client;
}

void CodexAppServerClient::launch(const std::string &executablePath)
{
    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::start({.executable = executablePath, .arguments = launchArguments()});
    } catch (const ChildProcessError &error) {
        failAll(unavailableError(std::string("Codex app-server launch failed: ") + error.what()));
        m_writeQueue->finish();
        return;
    }
    auto io = std::make_shared<IO>();
    io->child = child;
    m_io = io;
    std::weak_ptr<CodexAppServerClient> weak = weak_from_this();
    auto queue = m_writeQueue;
    const auto grace = m_options.exitDrainGrace;

    std::thread([weak, io] {
        forEachLine([&](std::string &buffer) { return io->child->readStandardOutput(buffer); },
                    [&](std::string_view line) {
                        if (auto client = weak.lock())
                            client->dispatchStdoutLine(line);
                    });
        io->readerDone();
    }).detach();

    std::thread([weak, io] {
        forEachLine([&](std::string &buffer) { return io->child->readStandardError(buffer); },
                    [&](std::string_view line) {
                        if (!isValidUTF8(line))
                            return;
                        if (auto client = weak.lock())
                            client->recordStderrLine(line);
                    });
        io->readerDone();
    }).detach();

    std::thread([weak, io, queue, grace] {
        while (auto item = queue->pop()) {
            std::string error;
            if (!io->child->writeStandardInput(item->bytes, &error)) {
                const std::string text = "Codex app-server stopped reading its input: " + error;
                item->written.trySetError(std::make_exception_ptr(CodexToolError::appServerUnavailable(text)));
                queue->fail(text);
                io->child->closeStandardInput();
                // An exiting child is reported by the watcher, with its last replies delivered first.
                if (!io->waitExited(grace))
                    if (auto client = weak.lock())
                        client->onWriteFailed(text);
                return;
            }
            item->written.trySet();
        }
        io->child->closeStandardInput();
    }).detach();

    std::thread([weak, io, queue, grace] {
        io->child->waitForExit();
        io->markExited();
        // Replies the child wrote before it exited are still delivered.
        io->waitReadersDone(grace);
        io->child->interruptReads();
        queue->finish();
        if (auto client = weak.lock())
            client->failAll(client->unavailableError("Codex app-server exited."));
    }).detach();
}

void CodexAppServerClient::shutdown()
{
    m_writeQueue->finish();
    if (auto io = m_io) {
        io->child->terminate();
        // A child that ignores SIGTERM is killed a little later.
        std::thread([io] {
            if (!io->waitExited(std::chrono::seconds(3)))
                io->child->kill();
        }).detach();
    }
}

std::optional<CodexToolError> CodexAppServerClient::terminalError() const
{
    std::lock_guard lock(m_lock);
    return m_terminalError;
}

std::string CodexAppServerClient::encodeLine(const JSONValue &message) const
{
    std::string bytes = message.jsonData(true);
    bytes.push_back('\n');
    return bytes;
}

OneShot<> CodexAppServerClient::writeMessage(const JSONValue &message)
{
    WriteQueue::Item item{encodeLine(message), OneShot<>()};
    OneShot<> written = item.written;
    {
        std::lock_guard lock(m_lock);
        if (m_terminalError)
            throw *m_terminalError;
    }
    if (!m_writeQueue->push(std::move(item))) {
        {
            std::lock_guard lock(m_lock);
            if (m_terminalError)
                throw *m_terminalError;
        }
        // The writer stopped and the client is about to be failed for good.
        std::lock_guard lock(m_writeQueue->mutex);
        throw CodexToolError::appServerUnavailable(m_writeQueue->failure.value_or("Codex app-server exited."));
    }
    return written;
}

void CodexAppServerClient::traceRequest(int64_t id, const std::string &method, const JSONValue &params) const
{
    if (!m_trace || isQuietMethod(method))
        return;
    m_trace->record(LiveTraceLevel::debug, "rpc", LiveTraceDirection::outbound, "Codex app-server request", method,
                    JSONValue::object({{"id", id}, {"method", method}, {"params", paramsSummary(params)}}));
}

QCoro::Task<JSONValue> CodexAppServerClient::request(std::string method, JSONValue params,
                                                     std::optional<std::chrono::milliseconds> timeout)
{
    OneShot<JSONValue> continuation;
    int64_t id;
    {
        // Registering and checking for a dead child happen in one step, so no request slips past failAll.
        std::lock_guard lock(m_lock);
        if (m_terminalError)
            throw *m_terminalError;
        id = m_nextRequestId++;
        m_pending.emplace(id, PendingResponse{method, continuation});
    }
    const JSONValue message = JSONValue::object({{"method", method}, {"id", id}, {"params", params}});
    traceRequest(id, method, params);
    std::exception_ptr writeError;
    try {
        writeMessage(message);
    } catch (...) {
        writeError = std::current_exception();
    }
    if (writeError) {
        std::optional<PendingResponse> entry;
        {
            std::lock_guard lock(m_lock);
            if (auto it = m_pending.find(id); it != m_pending.end()) {
                entry = std::move(it->second);
                m_pending.erase(it);
            }
        }
        if (entry)
            entry->continuation.trySetError(writeError);
    }

    if (!timeout) {
        auto result = co_await continuation.wait();
        co_return std::move(*result);
    }
    auto result = co_await continuation.wait({}, *timeout);
    if (result)
        co_return std::move(*result);
    {
        std::lock_guard lock(m_lock);
        m_pending.erase(id);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(*timeout).count();
    QString secondsText = QString::number(seconds, 'g', 3);
    throw unavailableError("Codex app-server did not answer " + method + " within " + secondsText.toStdString() +
                           " s.");
}

void CodexAppServerClient::notify(std::string_view method, const JSONValue &params)
{
    JSONValue::Object message{{"method", JSONValue(method)}};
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

void CodexAppServerClient::dispatchStdoutLine(std::string_view line)
{
    JSONValue value;
    bool isObject = false;
    try {
        value = JSONValue::decode(line);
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
        handleNotification(CodexNotification::parse(*lineMethod, params ? *params : emptyObject));
        return;
    }

    std::optional<PendingResponse> entry;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_pending.find(*id); it != m_pending.end()) {
            entry = std::move(it->second);
            m_pending.erase(it);
        }
    }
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
        if (error) {
            entry->continuation.trySetError(
                std::make_exception_ptr(CodexToolError::appServerUnavailable(errorText(*error))));
        } else {
            const JSONValue *result = value["result"];
            entry->continuation.trySet(result ? *result : emptyObject);
        }
        return;
    }
    if (lineMethod) {
        const JSONValue *params = value["params"];
        handleServerRequest(*id, *lineMethod, params ? *params : emptyObject);
    }
}

void CodexAppServerClient::recordStderrLine(std::string_view line)
{
    std::string bytes(line);
    bytes.push_back('\n');
    m_stderrTail.append(bytes);
    if (m_trace)
        m_trace->record(LiveTraceLevel::warning, "stderr", LiveTraceDirection::internalEvent, "Codex app-server stderr",
                        std::nullopt, JSONValue(cutWithEllipsis(line, kTraceTextLimit)));
}

CodexToolError CodexAppServerClient::unavailableError(const std::string &message)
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
    return CodexToolError::appServerUnavailable(message + " stderr: " + cutWithEllipsis(tail, 1500));
}

void CodexAppServerClient::failAll(const CodexToolError &error)
{
    std::map<int64_t, PendingResponse> pending;
    std::vector<AsyncStream<CodexSessionEvent>> streams;
    {
        std::lock_guard lock(m_lock);
        if (!m_terminalError)
            m_terminalError = error;
        pending.swap(m_pending);
        for (auto &[session, byId] : m_continuations)
            for (auto &[uuid, stream] : byId)
                streams.push_back(stream);
        m_continuations.clear();
        // Nobody can answer them any more: a later answer must not look like it worked.
        m_pendingApprovals.clear();
        m_pendingApprovalsBySession.clear();
    }
    for (auto &stream : streams)
        stream.finish();
    const auto errorPtr = std::make_exception_ptr(error);
    for (auto &[id, entry] : pending)
        entry.continuation.trySetError(errorPtr);
}

void CodexAppServerClient::onWriteFailed(const std::string &error)
{
    failAll(unavailableError(error));
}
