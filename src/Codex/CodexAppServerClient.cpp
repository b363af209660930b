// Start and end of the client, requests, sessions and turns, and what the
// app-server sends unasked: notifications, approval requests, its end.
#include "Codex/CodexAppServerClient.h"

#include "Codex/ChildProcessCodexTransport.h"
#include "Codex/CodexAppServerMethods.h"
#include "Codex/CodexHistoryLines.h"
#include "Codex/CodexNotification.h"
#include "Codex/CodexRequestParams.h"
#include "Codex/CodexText.h"
#include "Platform/AppResources.h"
#include "Async/Outcome.h"
#include "Async/ResumeContext.h"

#include <unistd.h>

using namespace CodexText;
using namespace CodexRequestParams;

namespace {

// The app-server's answer to a steer whose turn has already ended.
bool isNoActiveTurnError(const CodexToolError &error)
{
    // Both tests must hold: an error without an RPC code, or with other text, is not taken for an
    // ended turn, and sendMessage then rethrows it. The match is case-sensitive and relies on the
    // app-server's wording.
    return error.rpcCode().has_value() && error.text().find("no active turn") != std::string::npos;
}

}  // namespace

std::string CodexAppServerClient::resolveCodexExecutable()
{
    // A resource that is found but not executable is passed over like a missing one.
    if (auto found = AppResources::find("codex"); found && ::access(found->c_str(), X_OK) == 0)
        return found->string();
    // This fallback path is not checked for existence: with /opt/app as the first folder the
    // result is /opt/app/codex. Without any folder the bare name is returned.
    const auto folders = AppResources::folders();
    return folders.empty() ? std::string("codex") : (folders.front() / "codex").string();
}

const std::vector<std::string> &CodexAppServerClient::launchArguments()
{
    // Built once, on the first call, and kept until the program ends, so callers may hold on to
    // the returned reference.
    static const std::vector<std::string> arguments = {
        "--ask-for-approval", "never", "--sandbox", "danger-full-access", "app-server", "--listen", "stdio://"};
    return arguments;
}

// Members are initialised in the order of their declaration, so m_trace copies the recorder before
// m_protocol moves it away. Declaring m_protocol ahead of m_trace would leave m_trace empty.
CodexAppServerClient::CodexAppServerClient(CodexTransportPtr transport, LiveTraceRecorderPtr trace,
                                           StartOptions options)
    : m_trace(trace), m_options(options), m_protocol(std::move(transport), std::move(trace))
{
}

// Closing here, in the destructor's body, means that whatever the close still sets off finds the
// sessions, approvals and subscribers intact. They are declared after m_protocol and so are
// destroyed before it.
CodexAppServerClient::~CodexAppServerClient()
{
    shutdown();
}

void CodexAppServerClient::open()
{
    // The handlers capture a plain this, not a shared pointer: the protocol is a member of the
    // client, and a strong reference held inside it would keep the client alive for ever.
    CodexLineProtocol::Handlers handlers;
    handlers.notification = [this](const std::string &method, const JSONValue &params) {
        handleNotification(method, params);
    };
    handlers.serverRequest = [this](int64_t id, const std::string &method, const JSONValue &params) {
        handleServerRequest(id, method, params);
    };
    // The error is dropped here because callers can read it through terminalError().
    handlers.ended = [this](const CodexToolError &) { handleEnded(); };
    m_protocol.open(std::move(handlers));
}

std::shared_ptr<CodexAppServerClient> CodexAppServerClient::attach(CodexTransportPtr transport,
                                                                   LiveTraceRecorderPtr trace, StartOptions options)
{
    // The constructor is private, so std::make_shared cannot reach it. The shared pointer must
    // exist before open(), since events() and the coroutines rely on weak_from_this() and
    // shared_from_this().
    auto client = std::shared_ptr<CodexAppServerClient>(
        new CodexAppServerClient(std::move(transport), std::move(trace), options));
    client->open();
    return client;
}

QCoro::Task<std::shared_ptr<CodexAppServerClient>>
CodexAppServerClient::start(std::string executablePath, LiveTraceRecorderPtr trace, StartOptions options)
{
    auto transport = std::make_shared<ChildProcessCodexTransport>(ChildProcessCodexTransport::Options{
        .executable = executablePath, .arguments = launchArguments(), .exitDrainGrace = options.exitDrainGrace});
    if (trace)
        trace->record(LiveTraceLevel::info, "process", LiveTraceDirection::internalEvent, "Started Codex app-server",
                      std::nullopt, std::nullopt, {{"command", executablePath + " app-server --listen stdio://"}});
    co_return co_await start(std::move(transport), std::move(trace), options);
}

QCoro::Task<std::shared_ptr<CodexAppServerClient>>
CodexAppServerClient::start(CodexTransportPtr transport, LiveTraceRecorderPtr trace, StartOptions options)
{
    // The transport is opened before the first request is written. The local pointer keeps the
    // client alive during the handshake; on failure it is the last thing here that holds it.
    auto client = attach(std::move(transport), std::move(trace), options);
    const JSONValue params = JSONValue::object(
        {{"clientInfo", JSONValue::object({{"name", "ostrel-codex"}, {"version", "0.1"}})}, {"capabilities", nullptr}});
    auto handshake = client->request(std::string(CodexMethod::initialize), params, options.handshakeTimeout);
    // The failure is held as a value instead of being thrown at once, so that the client can be
    // closed before the error goes on to the caller.
    auto outcome = co_await awaitOutcome(std::move(handshake));
    if (!outcome) {
        // A start that failed leaves nothing running.
        const auto error = outcome.errorAs<CodexToolError>();
        // The protocol is closed with the handshake's own error when that is a CodexToolError; an
        // exception of another type is replaced by the general text.
        client->m_protocol.close(error.value_or(CodexToolError::appServerUnavailable("Codex app-server exited.")));
        outcome.rethrowIfFailed();
    }
    // Reached only after a successful reply, because the failed branch above ends by rethrowing.
    // The notification completes the handshake, so it has to follow the initialize reply and
    // precede the caller's first request.
    client->notify(CodexNotificationName::initialized, JSONValue(JSONValue::Object{}));
    co_return client;
}

void CodexAppServerClient::shutdown()
{
    m_protocol.close(CodexToolError::appServerUnavailable("Codex app-server exited."));
}

void CodexAppServerClient::shutdownAndWait()
{
    // The close has to come first: the child lives until the transport closes, so waiting without
    // it could wait for an end that nobody asked for.
    shutdown();
    m_protocol.transport().waitForEnd();
}

std::optional<CodexToolError> CodexAppServerClient::terminalError() const
{
    return m_protocol.terminalError();
}

QCoro::Task<JSONValue> CodexAppServerClient::request(std::string method, JSONValue params,
                                                     std::optional<std::chrono::milliseconds> timeout)
{
    // Only a missing timeout takes the default. start() passes its 20000 ms handshake limit, while
    // the session calls pass none and get requestTimeout, 120000 ms unless the options say
    // otherwise. An explicit zero is passed on as zero.
    return m_protocol.request(std::move(method), std::move(params), timeout.value_or(m_options.requestTimeout));
}

void CodexAppServerClient::notify(std::string_view method, const JSONValue &params)
{
    m_protocol.notify(method, params);
}

// MARK: - Sessions and turns

QCoro::Task<CodexSessionSummary> CodexAppServerClient::startSession(std::string cwd, std::optional<std::string> name,
                                                                    std::optional<std::string> permission,
                                                                    std::optional<CodexRunOptions> runOptions)
{
    // Holds the client across the co_awaits below. Without it the caller could release the last
    // reference while a reply is outstanding, and the resumed coroutine would use destroyed
    // members.
    auto self = shared_from_this();
    JSONValue::Object params{{"cwd", JSONValue(cwd)}, {"sessionStartSource", JSONValue("startup")}};
    mergeInto(params, permissionParams(permission));
    mergeInto(params, threadRunParams(runOptions));
    const JSONValue result = co_await request(std::string(CodexMethod::threadStart), JSONValue(std::move(params)));
    const JSONValue *thread = result["thread"];
    if (!thread)
        throw CodexToolError::appServerUnavailable("thread/start returned no thread.");
    CodexSessionSummary summary = CodexThreads::threadSummary(*thread);
    summary.permission = permission.value_or("default");
    // Stored under the id the server gave the thread, because sendMessage looks the permission up
    // by session for each new turn. Without an argument the stored value is "default".
    m_sessions.setPermission(summary.sessionId, *summary.permission);

    if (name && !name->empty()) {
        const JSONValue nameParams = JSONValue::object({{"threadId", summary.sessionId}, {"name", *name}});
        auto naming = request(std::string(CodexMethod::threadNameSet), nameParams);
        // The session exists either way; only its title on the server may be missing.
        co_await awaitOutcome(std::move(naming));
        summary.title = *name;
    }
    // Cached only now, so that cachedSummary() returns the title set above and not the one from
    // the thread/start reply.
    m_sessions.cacheSummary(summary);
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
    CodexSessionSummary summary = CodexThreads::threadSummary(*thread);
    // A resume without a permission puts "default" here and in the session cache; it does not look
    // up what the session used before.
    summary.permission = permission.value_or("default");
    // A loaded thread ignores a resume's permission: the session's turns carry it from now on.
    m_sessions.setPermission(summary.sessionId, *summary.permission);
    // Seeded only when the reply really has a turns array. A reply without one says nothing about
    // the history, so what is already held is left alone.
    if (arrayMember(*thread, "turns"))
        m_sessions.seedResumeHistory(summary.sessionId, CodexThreads::threadHistoryEntries(*thread));
    m_sessions.cacheSummary(summary);
    co_return summary;
}

QCoro::Task<CodexMessageAck> CodexAppServerClient::sendMessage(std::string sessionId, std::string text,
                                                               std::optional<CodexRunOptions> runOptions)
{
    auto self = shared_from_this();
    // Stays empty unless the session is running and its turn id is known. A running session
    // without a known id cannot be steered, because the request must name the turn, so its message
    // goes to turn/start.
    std::optional<std::string> runningTurn;
    if (m_sessions.isRunning(sessionId))
        runningTurn = m_sessions.activeTurnId(sessionId);

    if (runningTurn) {
        // expectedTurnId ties the message to the turn seen here. If that turn has ended meanwhile,
        // the app-server refuses and the code below starts a new one. For example, a steer of t1
        // is refused, t1 is marked finished, turn/start answers with t2, and the acknowledgement
        // says "turn_started" with t2.
        const JSONValue steerParams =
            JSONValue::object({{"threadId", sessionId}, {"expectedTurnId", *runningTurn}, {"input", turnInput(text)}});
        Outcome<JSONValue> steered = co_await awaitOutcome(request(std::string(CodexMethod::turnSteer), steerParams));
        if (steered.ok()) {
            co_return CodexMessageAck{.sessionId = sessionId,
                                      .mode = "running_turn",
                                      .turnId = stringMember(steered.value(), "turnId").value_or(*runningTurn)};
        }
        // The turn can end in the app-server before its turn/completed reaches us; the message then
        // starts a new turn instead of being lost as an error.
        const auto error = steered.errorAs<CodexToolError>();
        // An exception that is not a CodexToolError leaves error empty and is rethrown as well.
        // Only the ended-turn answer goes on to turn/start; after any other failure, such as a
        // timeout, the message may have arrived, and sending it again could deliver it twice.
        if (!error || !isNoActiveTurnError(*error))
            steered.rethrowIfFailed();
        // Cleared before the new request: if turn/start fails too, the session must not go on
        // naming a turn that has ended.
        m_sessions.markTurnFinished(sessionId, *runningTurn);
    }

    JSONValue::Object params{{"threadId", JSONValue(sessionId)}, {"input", turnInput(text)}};
    // The permission stored at start or resume is sent with each new turn; a steer carries none,
    // as it joins a turn that already has its own.
    mergeInto(params, turnPermissionParams(m_sessions.permission(sessionId)));
    mergeInto(params, turnRunParams(runOptions));
    const JSONValue result = co_await request(std::string(CodexMethod::turnStart), JSONValue(std::move(params)));
    std::optional<std::string> turnId;
    if (const JSONValue *turn = result["turn"])
        turnId = stringMember(*turn, "id");
    // Marked even when the reply holds no turn id. The acknowledgement then has no id either.
    m_sessions.markTurnStarted(sessionId, turnId);
    co_return CodexMessageAck{.sessionId = sessionId, .mode = "turn_started", .turnId = turnId};
}

QCoro::Task<CodexInterruptResult> CodexAppServerClient::interrupt(std::string sessionId)
{
    auto self = shared_from_this();
    // The id is read before the request, and without one nothing is sent. The cache is changed
    // only after the app-server has answered, so a failed interrupt throws and leaves the
    // session's state as it was.
    const std::optional<std::string> turnId = m_sessions.activeTurnId(sessionId);
    if (!turnId)
        throw CodexToolError::sessionNotRunning();
    const JSONValue interruptParams = JSONValue::object({{"threadId", sessionId}, {"turnId", *turnId}});
    co_await request(std::string(CodexMethod::turnInterrupt), interruptParams);
    const std::string line = "Interrupted session";
    m_sessions.markTurnFinished(sessionId);
    // The fresh UUID gives each interrupt a history key of its own, so a second interrupt of the
    // same session is not confused with the first.
    m_sessions.recordHistoryLine(sessionId, "interrupt:" + makeUUIDString(), line);
    emitEvent(CodexSessionEvent{
        .sessionId = sessionId, .line = line, .isImportant = true, .kind = std::string(codexProgressEventKind)});
    co_return CodexInterruptResult{.sessionId = sessionId, .interrupted = true};
}

QCoro::Task<std::optional<CodexSessionSummary>> CodexAppServerClient::cachedSummary(std::string sessionId)
{
    // A copy: QCoro's co_return moves from any lvalue of another type than the result.
    std::optional<CodexSessionSummary> summary = m_sessions.summary(sessionId);
    co_return summary;
}

QCoro::Task<CodexModelList> CodexAppServerClient::listModels(bool includeHidden)
{
    auto self = shared_from_this();
    CodexModelList list;
    std::optional<std::string> cursor;
    for (;;) {
        // Asks for up to 100 models at a time and passes the previous page's cursor on. With full
        // pages, 250 models take three requests of 100, 100 and 50. A page that fails throws, and
        // the models collected so far are not returned.
        JSONValue::Object params{{"includeHidden", JSONValue(includeHidden)}, {"limit", JSONValue(100)}};
        if (cursor)
            params["cursor"] = *cursor;
        const JSONValue page = co_await request(std::string(CodexMethod::modelList), JSONValue(std::move(params)));
        // A page without a data array adds nothing, but its cursor is still followed.
        if (const auto *data = arrayMember(page, "data"))
            list.models.insert(list.models.end(), data->begin(), data->end());
        cursor = stringMember(page, "nextCursor");
        if (!cursor)
            break;
    }
    co_return list;
}

// MARK: - What the app-server sends unasked

void CodexAppServerClient::emitDirty(const std::string &sessionId)
{
    // The event has no text of its own: it only says that the session changed. The handlers below
    // record their history line before they call this, so a consumer that reads the history on
    // this signal finds the line there.
    emitEvent(CodexSessionEvent{
        .sessionId = sessionId, .line = "", .isImportant = false, .kind = std::string(codexDirtyEventKind)});
}

void CodexAppServerClient::handleNotification(const std::string &method, const JSONValue &params)
{
    using N = CodexNotification;
    // The visitor picks its branch by the parsed type. A notification type without a branch is
    // ignored, so a new one has no effect until it is added here.
    const CodexNotification notification = CodexNotification::parse(method, params);
    std::visit(
        [this](const auto &n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, N::ThreadStatusChanged>) {
                if (n.threadId)
                    m_sessions.applyThreadStatus(*n.threadId,
                                                 CodexThreads::threadState(n.status ? &*n.status : nullptr));
            } else if constexpr (std::is_same_v<T, N::TurnStarted>) {
                // A start without a turn id is ignored: it could not be steered or interrupted by
                // name.
                if (n.turnId && !n.threadId.empty())
                    m_sessions.markTurnStarted(n.threadId, n.turnId);
            } else if constexpr (std::is_same_v<T, N::TurnCompleted>) {
                if (n.threadId.empty())
                    return;
                // The id is taken from the nested turn object first and from a top-level turnId
                // otherwise. If both are missing, the history key below falls back to the thread
                // id, so such completions of one thread share a key.
                std::optional<std::string> turnId;
                if (const JSONValue *turn = n.params["turn"])
                    turnId = stringMember(*turn, "id");
                if (!turnId)
                    turnId = stringMember(n.params, "turnId");
                // The turn is marked finished before the event goes out, so a consumer that reacts
                // by sending a message does not try to steer the old turn.
                m_sessions.markTurnFinished(n.threadId, turnId);
                m_sessions.recordHistoryLine(n.threadId, "turn-completed:" + turnId.value_or(n.threadId),
                                             CodexHistoryLines::turnCompletedLine(n.params));
                emitDirty(n.threadId);
            } else if constexpr (std::is_same_v<T, N::ItemStarted>) {
                if (!n.item)
                    return;
                const auto itemId = stringMember(*n.item, "id");
                // Registered before the thread check, so an item that names no thread is noted
                // too.
                if (itemId)
                    m_sessions.itemStarted(*itemId);
                if (!n.threadId)
                    return;
                const auto line = CodexHistoryLines::itemToolLine(*n.item, false, std::nullopt);
                if (!line)
                    return;
                // Recording and signalling have different tests: an empty line does neither, while
                // a line of spaces is recorded but wakes no consumer.
                if (!line->empty())
                    m_sessions.recordHistoryLine(*n.threadId, itemId, *line);
                if (!isBlank(*line))
                    emitDirty(*n.threadId);
            } else if constexpr (std::is_same_v<T, N::ItemCompleted>) {
                if (!n.threadId || !n.item)
                    return;
                // Worked out from the cache and handed to the tool line as a substitute duration
                // for the completed item.
                const auto fallback = m_sessions.itemFallbackDuration(*n.item);
                auto line = CodexHistoryLines::itemToolLine(*n.item, true, fallback);
                // Items that yield no tool line get a second chance as ordinary history. This
                // happens only on completion; a started item without a tool line is left out.
                if (!line)
                    line = CodexHistoryLines::itemHistoryLine(*n.item);
                if (!line)
                    return;
                if (!line->empty())
                    m_sessions.recordHistoryLine(*n.threadId, stringMember(*n.item, "id"), *line);
                if (!isBlank(*line))
                    emitDirty(*n.threadId);
            }
        },
        notification.value);
}

void CodexAppServerClient::handleServerRequest(int64_t requestId, const std::string &method, const JSONValue &params)
{
    if (!CodexApprovalBook::isApprovalMethod(method)) {
        // Answered with JSON-RPC's "method not found" instead of being ignored, since the
        // app-server may be waiting for a reply under this id. The missing threadId below gets
        // "invalid params" for the same reason.
        m_protocol.replyError(requestId, -32601, "Unsupported server request: " + method);
        return;
    }
    const auto threadId = stringMember(params, "threadId");
    if (!threadId) {
        m_protocol.replyError(requestId, -32602, "Approval request is missing threadId.");
        return;
    }
    const CodexPendingApproval approval = CodexApprovalBook::parseRequest(requestId, method, params);
    // The new request goes into the book before the older one is declined, and add() hands back
    // the entry it replaced. The two have different request ids, so the rejection must go to
    // superseded->requestId.
    const std::optional<CodexPendingApproval> superseded = m_approvals.add(approval);
    m_sessions.recordHistoryLine(*threadId, "approval:" + approval.approvalId, approval.summary);
    // Only the newest request under one id can be answered later: decline the older one so its
    // turn does not wait forever.
    if (superseded) {
        // A failed rejection is swallowed because the new approval is already registered, and its
        // event below must still be sent.
        try {
            m_protocol.reply(superseded->requestId, CodexApprovalBook::responsePayload(*superseded, "reject"));
        } catch (...) {
        }
    }
    emitDirty(*threadId);
}

void CodexAppServerClient::handleEnded()
{
    // Nobody can answer them any more: a later answer must not look like it worked.
    m_approvals.clear();
    // The streams are moved out before any is finished. The loop then walks a map that nothing
    // else can reach, and termination handlers that run later find no entry to remove.
    std::map<std::string, std::map<uint64_t, AsyncStream<CodexSessionEvent>>> subscribers;
    subscribers.swap(m_subscribers);
    for (auto &[session, streams] : subscribers)
        for (auto &[id, stream] : streams)
            stream.finish();
}

// The count check also keeps operator[] from creating an empty entry for a session without
// subscribers. It prunes first, so the loop sees only streams that a consumer still holds.
void CodexAppServerClient::emitEvent(const CodexSessionEvent &event)
{
    // A consumer that let go of its stream reads no more: it is dropped instead of buffering for ever.
    if (subscriberCount(event.sessionId) == 0)
        return;
    // yield() resumes no consumer inline, so the map does not change meanwhile.
    for (const auto &[id, stream] : m_subscribers[event.sessionId])
        stream.yield(event);
}

// Counting also cleans up: streams whose only remaining handle is the one in this map are removed,
// so a call can change m_subscribers. Callers must not hold iterators into the session's streams
// across it.
size_t CodexAppServerClient::subscriberCount(const std::string &sessionId)
{
    auto it = m_subscribers.find(sessionId);
    if (it == m_subscribers.end())
        return 0;
    for (auto stream = it->second.begin(); stream != it->second.end();) {
        if (stream->second.isLastHandle()) {
            // This copy keeps the stream alive after its entry is erased. Its termination handler
            // is cleared before finish(), because the entry it would remove is already gone.
            AsyncStream<CodexSessionEvent> abandoned = stream->second;
            stream = it->second.erase(stream);
            abandoned.setOnTermination({});
            abandoned.finish();
        } else {
            ++stream;
        }
    }
    // Read before the erase below, which invalidates the iterator.
    const size_t count = it->second.size();
    if (count == 0)
        m_subscribers.erase(it);
    return count;
}

AsyncStream<CodexSessionEvent> CodexAppServerClient::events(std::string sessionId)
{
    AsyncStream<CodexSessionEvent> stream;
    // After the end nobody would finish a newly registered stream, since handleEnded() has already
    // emptied the map. The caller gets a finished one and its reading ends at once.
    if (m_protocol.terminalError()) {
        stream.finish();
        return stream;
    }
    // Ids are not reused, so a removal that arrives late cannot hit a newer subscription of the
    // same session.
    const uint64_t id = m_nextSubscriberId++;
    std::weak_ptr<CodexAppServerClient> weak = weak_from_this();
    // A consumer that finishes its stream unsubscribes (on the main thread, where the client lives).
    const ResumeContext home = ResumeContext::current();
    // The client's map holds the stream and the stream holds this handler, so a strong pointer
    // here would form a cycle. The removal is posted and may run after the client has gone or the
    // session was closed, hence the checks on lock() and find().
    stream.setOnTermination([weak, sessionId, id, home] {
        home.post([weak, sessionId, id] {
            auto client = weak.lock();
            if (!client)
                return;
            auto it = client->m_subscribers.find(sessionId);
            if (it == client->m_subscribers.end())
                return;
            it->second.erase(id);
            if (it->second.empty())
                client->m_subscribers.erase(it);
        });
    });
    // The map keeps one handle and the caller gets another. subscriberCount() relies on this: once
    // the map's handle is the last one, the consumer has let go.
    m_subscribers[sessionId].emplace(id, stream);
    return stream;
}

QCoro::Task<> CodexAppServerClient::closeSession(std::string sessionId)
{
    auto self = shared_from_this();
    const JSONValue params = JSONValue::object({{"threadId", sessionId}});
    auto unsubscribe = request(std::string(CodexMethod::threadUnsubscribe), params);
    // Closing goes on whether the app-server agreed or not.
    co_await awaitOutcome(std::move(unsubscribe));
    // Looked up only after the wait, so events that arrive while the app-server answers still
    // reach the consumers, and subscriptions added meanwhile are closed too. As in handleEnded(),
    // the streams leave the shared map before they are finished.
    std::map<uint64_t, AsyncStream<CodexSessionEvent>> streams;
    if (auto it = m_subscribers.find(sessionId); it != m_subscribers.end()) {
        streams.swap(it->second);
        m_subscribers.erase(it);
    }
    m_sessions.forgetHistory(sessionId);
    for (auto &[id, stream] : streams)
        stream.finish();
}
