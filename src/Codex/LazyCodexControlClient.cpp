#include "Codex/LazyCodexControlClient.h"

namespace {

using ClientPtr = std::shared_ptr<CodexAppServerClient>;

// Runs the one start; not tied to any caller, so a caller that gives up does not stop it.
QCoro::Task<> runStart(std::string path, LiveTraceRecorderPtr trace, CodexAppServerClient::StartOptions options,
                       OneShot<ClientPtr> result)
{
    try {
        result.trySet(co_await CodexAppServerClient::start(std::move(path), std::move(trace), options));
    } catch (...) {
        result.trySetError(std::current_exception());
    }
}

QCoro::Task<ClientPtr> connect(std::shared_ptr<LazyCodexControlClient::State> state)
{
    OneShot<ClientPtr> connection;
    bool startNow = false;
    {
        std::lock_guard lock(state->lock);
        if (!state->connection) {
            state->connection = OneShot<ClientPtr>();
            startNow = true;
        }
        connection = *state->connection;
    }
    if (startNow)
        runStart(state->commandPath, state->trace, state->options, connection);
    auto client = co_await connection.wait();
    co_return std::move(*client);
}

QCoro::Task<> forwardEvents(std::shared_ptr<LazyCodexControlClient::State> state, std::string sessionId,
                            AsyncStream<CodexSessionEvent> outer)
{
    ClientPtr client;
    try {
        client = co_await connect(state);
    } catch (...) {
    }
    if (!client) {
        outer.finish();
        co_return;
    }
    auto inner = client->events(sessionId);
    while (auto event = co_await inner.next()) {
        if (!outer.yield(std::move(*event))) {
            // The consumer finished its stream: drop the subscription too.
            inner.finish();
            break;
        }
    }
    outer.finish();
}

}  // namespace

LazyCodexControlClient::LazyCodexControlClient(std::string commandPath)
    : LazyCodexControlClient(std::move(commandPath), AppTrace::recorder("codex-app-server"))
{
}

LazyCodexControlClient::LazyCodexControlClient(std::string commandPath, LiveTraceRecorderPtr trace,
                                               CodexAppServerClient::StartOptions options)
    : m_state(std::make_shared<State>())
{
    m_state->commandPath = std::move(commandPath);
    m_state->trace = std::move(trace);
    m_state->options = options;
}

QCoro::Task<std::shared_ptr<CodexAppServerClient>> LazyCodexControlClient::connectedClient()
{
    return connect(m_state);
}

QCoro::Task<std::vector<CodexFolderSearchResult>> LazyCodexControlClient::listRecentFolders()
{
    auto client = co_await connect(m_state);
    co_return co_await client->listRecentFolders();
}

QCoro::Task<std::vector<CodexFolderSearchResult>>
LazyCodexControlClient::searchFolders(std::optional<std::string> query)
{
    auto client = co_await connect(m_state);
    co_return co_await client->searchFolders(std::move(query));
}

QCoro::Task<CodexSessionSummary> LazyCodexControlClient::startSession(std::string cwd, std::optional<std::string> name,
                                                                      std::optional<std::string> permission,
                                                                      std::optional<CodexRunOptions> runOptions)
{
    auto client = co_await connect(m_state);
    co_return co_await client->startSession(std::move(cwd), std::move(name), std::move(permission),
                                            std::move(runOptions));
}

QCoro::Task<CodexSessionSummary> LazyCodexControlClient::resumeSession(std::string sessionId,
                                                                       std::optional<std::string> permission,
                                                                       std::optional<CodexRunOptions> runOptions)
{
    auto client = co_await connect(m_state);
    co_return co_await client->resumeSession(std::move(sessionId), std::move(permission), std::move(runOptions));
}

QCoro::Task<CodexMessageAck> LazyCodexControlClient::sendMessage(std::string sessionId, std::string text,
                                                                 std::optional<CodexRunOptions> runOptions)
{
    auto client = co_await connect(m_state);
    co_return co_await client->sendMessage(std::move(sessionId), std::move(text), std::move(runOptions));
}

QCoro::Task<CodexModelList> LazyCodexControlClient::listModels(bool includeHidden)
{
    auto client = co_await connect(m_state);
    co_return co_await client->listModels(includeHidden);
}

QCoro::Task<CodexInterruptResult> LazyCodexControlClient::interrupt(std::string sessionId)
{
    auto client = co_await connect(m_state);
    co_return co_await client->interrupt(std::move(sessionId));
}

QCoro::Task<CodexSessionHistory> LazyCodexControlClient::history(std::string sessionId, int64_t last, int64_t offset)
{
    auto client = co_await connect(m_state);
    co_return co_await client->history(std::move(sessionId), last, offset);
}

QCoro::Task<CodexPendingApproval> LazyCodexControlClient::respondToApproval(std::string sessionId, std::string decision,
                                                                            std::optional<std::string> approvalId)
{
    auto client = co_await connect(m_state);
    co_return co_await client->respondToApproval(std::move(sessionId), std::move(decision), std::move(approvalId));
}

QCoro::Task<std::vector<CodexPendingApproval>> LazyCodexControlClient::pendingApprovals(std::string sessionId)
{
    auto client = co_await connect(m_state);
    co_return co_await client->pendingApprovals(std::move(sessionId));
}

AsyncStream<CodexSessionEvent> LazyCodexControlClient::events(std::string sessionId)
{
    AsyncStream<CodexSessionEvent> stream;
    forwardEvents(m_state, std::move(sessionId), stream);
    return stream;
}

QCoro::Task<> LazyCodexControlClient::closeSession(std::string sessionId)
{
    auto client = co_await connect(m_state);
    co_await client->closeSession(std::move(sessionId));
}

QCoro::Task<std::optional<CodexSessionEvent>> LazyCodexControlClient::unreadProgress(std::string sessionId)
{
    auto client = co_await connect(m_state);
    co_return co_await client->unreadProgress(std::move(sessionId));
}

QCoro::Task<> LazyCodexControlClient::markAllHistoryRead(std::string sessionId)
{
    auto client = co_await connect(m_state);
    co_await client->markAllHistoryRead(std::move(sessionId));
}

QCoro::Task<> LazyCodexControlClient::markHistoryRead(std::string sessionId, int64_t count)
{
    auto client = co_await connect(m_state);
    co_await client->markHistoryRead(std::move(sessionId), count);
}

QCoro::Task<int64_t> LazyCodexControlClient::historyCount(std::string sessionId)
{
    auto client = co_await connect(m_state);
    co_return co_await client->historyCount(std::move(sessionId));
}

QCoro::Task<std::optional<CodexSessionEvent>>
LazyCodexControlClient::waitForProgress(std::string sessionId, int64_t after, std::chrono::duration<double> timeout)
{
    auto client = co_await connect(m_state);
    co_return co_await client->waitForProgress(std::move(sessionId), after, timeout);
}

QCoro::Task<std::optional<CodexSessionSummary>> LazyCodexControlClient::cachedSummary(std::string sessionId)
{
    auto client = co_await connect(m_state);
    co_return co_await client->cachedSummary(std::move(sessionId));
}

QCoro::Task<std::optional<std::string>> LazyCodexControlClient::gitStatusLine(std::optional<std::string> path)
{
    auto client = co_await connect(m_state);
    co_return co_await client->gitStatusLine(std::move(path));
}
