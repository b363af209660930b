// Newline-delimited JSON-RPC with the app-server over a Codex transport:
// requests matched to their replies by id, notifications and server requests
// handed on, the standard-error tail kept for failure texts, and every call
// failed at once after the peer is gone. Lives on the main thread (as does
// its transport's delivery); no locks.
#pragma once

#include "Codex/CodexToolError.h"
#include "Codex/CodexTransport.h"
#include "Codex/TextTailBuffer.h"
#include "JSON/JSONValue.h"
#include "Trace/LiveTrace.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class CodexLineProtocol {
public:
    struct Handlers {
        // A line with a method and no id.
        std::function<void(const std::string &method, const JSONValue &params)> notification;
        // A line with a method and an id that answers none of our requests.
        std::function<void(int64_t id, const std::string &method, const JSONValue &params)> serverRequest;
        // Once, when the peer is gone: every pending and later request fails with this error.
        std::function<void(const CodexToolError &error)> ended;
    };

    CodexLineProtocol(CodexTransportPtr transport, LiveTraceRecorderPtr trace);
    ~CodexLineProtocol();
    CodexLineProtocol(const CodexLineProtocol &) = delete;
    CodexLineProtocol &operator=(const CodexLineProtocol &) = delete;

    // Opens the transport; a transport that cannot start ends the protocol with its reason.
    void open(Handlers handlers);
    // Sends one request and waits at most timeout for its reply's "result". Fails with
    // appServerUnavailable (carrying the JSON-RPC error code of an error reply) or once the peer is gone.
    QCoro::Task<JSONValue> request(std::string method, JSONValue params, std::chrono::milliseconds timeout);
    // Writes a notification; dropped once the peer is gone.
    void notify(std::string_view method, const JSONValue &params);
    // Answers a server request; the one-shot is set once the line was written. Throws the terminal error.
    OneShot<> reply(int64_t requestId, const JSONValue &result);
    // Refuses a server request; dropped once the peer is gone.
    void replyError(int64_t requestId, int code, const std::string &message);
    // Fails every pending and later request (a failed start, a closed client).
    void fail(const CodexToolError &error);
    // Ends the transport; pending requests fail with the given error.
    void close(const CodexToolError &error);

    std::optional<CodexToolError> terminalError() const { return m_terminalError; }
    // An appServerUnavailable error with the standard-error tail, traced.
    CodexToolError unavailableError(const std::string &message) const;
    CodexTransport &transport() const { return *m_transport; }

private:
    struct Pending {
        std::string method;
        OneShot<JSONValue> reply;
    };

    OneShot<> writeMessage(const JSONValue &message);
    void handleOutputLine(std::string_view line);
    void handleErrorLine(std::string_view line);
    void traceRequest(int64_t id, const std::string &method, const JSONValue &params) const;

    const CodexTransportPtr m_transport;
    const LiveTraceRecorderPtr m_trace;
    Handlers m_handlers;
    TextTailBuffer m_stderrTail{12000};
    std::optional<CodexToolError> m_terminalError;
    int64_t m_nextRequestId = 1;
    std::map<int64_t, Pending> m_pending;
};
