// Shared helpers of the Codex client tests: a fake-codex scenario in a
// temporary folder, an in-memory peer that drives the client without a child
// process, and an in-memory trace sink.
#pragma once

#include "Codex/CodexAppServerClient.h"
#include "Codex/MemoryCodexTransport.h"
#include "JSON/JSONValue.h"
#include "Trace/LiveTrace.h"
#include "support/AsyncTestSupport.h"
#include "support/MemoryTraceSink.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace codex_tests {

using namespace std::chrono_literals;

using testing_support::MemoryTraceSink;

LiveTraceRecorderPtr makeRecorder(std::shared_ptr<MemoryTraceSink> sink);

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Replaces the whole process environment for the life of the object (children inherit it).
class ScopedProcessEnvironment {
public:
    explicit ScopedProcessEnvironment(const std::map<std::string, std::string> &variables);
    ~ScopedProcessEnvironment();
    ScopedProcessEnvironment(const ScopedProcessEnvironment &) = delete;
    ScopedProcessEnvironment &operator=(const ScopedProcessEnvironment &) = delete;

private:
    std::map<std::string, std::string> m_saved;
};

// A scenario for fake-codex, written to a temporary folder and named in its environment.
class FakeCodex {
public:
    explicit FakeCodex(JSONValue::Array steps);
    ~FakeCodex();

    static std::string executable();
    // The initialize exchange every scenario starts with.
    static JSONValue::Array handshake();

    // Lines the client wrote to the fake, decoded (lines that are not JSON are skipped).
    std::vector<JSONValue> received() const;
    // Waits (spinning the event loop) until a received line satisfies the predicate.
    std::optional<JSONValue> waitForReceived(const std::function<bool(const JSONValue &)> &predicate,
                                             std::chrono::milliseconds timeout = 5s) const;
    // How many fake-codex processes started with this scenario.
    size_t startCount() const;

    QCoro::Task<std::shared_ptr<CodexAppServerClient>> start(LiveTraceRecorderPtr trace = nullptr,
                                                             CodexAppServerClient::StartOptions options = {}) const;
    std::shared_ptr<CodexAppServerClient> startSync(LiveTraceRecorderPtr trace = nullptr,
                                                    CodexAppServerClient::StartOptions options = {}) const;

private:
    testing_support::TempDir m_dir;
    std::string m_log;
    std::string m_starts;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

// The next event of a stream (nothing once it ended).
inline QCoro::Task<std::optional<CodexSessionEvent>> nextEvent(AsyncStream<CodexSessionEvent> stream)
{
    co_return co_await stream.next();
}

// Catches the CodexToolError a task throws; fails the test when it succeeds.
template <typename T> CodexToolError expectToolError(QCoro::Task<T> task, std::chrono::milliseconds watchdog = 10s)
{
    try {
        if constexpr (std::is_void_v<T>)
            testing_support::runSync(std::move(task), watchdog);
        else
            testing_support::runSync<T>(std::move(task), watchdog);
    } catch (const CodexToolError &error) {
        return error;
    }
    ADD_FAILURE() << "expected a CodexToolError";
    return CodexToolError::invalidArguments("<none>");
}

}  // namespace codex_tests

// Drives a client over an in-memory transport: lines it writes are taken from
// the transport, and lines "from the app-server" are fed through it.
struct CodexAppServerClientTestPeer {
    // Answers a request (method, params) with a result, or with nothing (no reply); a result
    // {"$error": E} is sent as an error reply.
    using Handler = std::function<std::optional<JSONValue>(const std::string &method, const JSONValue &params)>;

    // A client over an in-memory transport, without the handshake.
    static std::shared_ptr<CodexAppServerClient> makeIdle(LiveTraceRecorderPtr trace = nullptr);
    static MemoryCodexTransport &transport(CodexAppServerClient &client);
    // Written lines, oldest first; each then counts as written.
    static std::vector<JSONValue> takeWritten(CodexAppServerClient &client);
    static void feed(CodexAppServerClient &client, const JSONValue &message);
    // One raw standard-output line (without its line feed), as the reader hands it on.
    static void feedLine(CodexAppServerClient &client, std::string_view line);
    // The peer ends with this reason.
    static void fail(CodexAppServerClient &client, const std::string &text);
    // Every later write fails as on a broken pipe (the line is not written).
    static void breakPipe(CodexAppServerClient &client);
    // Spins the event loop, answering requests through the handler, until done() or the watchdog.
    static std::vector<JSONValue> serveUntil(CodexAppServerClient &client, const std::function<bool()> &done,
                                             const Handler &handler,
                                             std::chrono::milliseconds watchdog = std::chrono::seconds(10));
    static std::vector<CodexHistoryEntry> history(CodexAppServerClient &client, const std::string &sessionId);
    static void record(CodexAppServerClient &client, const std::string &sessionId, std::optional<std::string> key,
                       const std::string &line);
    static std::vector<std::string> collectUnread(CodexAppServerClient &client, const std::string &sessionId,
                                                  int64_t after);
};

namespace codex_tests {

// Runs a task against the in-memory peer; the lines the client wrote go to `written`.
template <typename T>
T serve(CodexAppServerClient &client, QCoro::Task<T> task, const CodexAppServerClientTestPeer::Handler &handler,
        std::vector<JSONValue> *written = nullptr)
{
    auto err = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    std::shared_ptr<std::optional<T>> out;
    if constexpr (std::is_void_v<T>) {
        testing_support::captureVoid(std::move(task), err, done);
    } else {
        out = std::make_shared<std::optional<T>>();
        testing_support::captureInto<T>(std::move(task), out, err, done);
    }
    auto lines = CodexAppServerClientTestPeer::serveUntil(
        client, [&] { return *done; }, handler);
    if (written)
        *written = std::move(lines);
    if (*err)
        std::rethrow_exception(*err);
    if constexpr (!std::is_void_v<T>)
        return std::move(**out);
}

}  // namespace codex_tests
