/*
 * Puts off starting the Codex app-server until a call needs it, then sends the operations through
 * that one client. An operation hands a small lambda to onHome, which hops to the home thread, has
 * callConnected fetch the client through connect, runs the lambda and hops back with the value or
 * error. connect keeps one shared result in the state, which runStart settles. The state is held
 * by shared_ptr because the detached start and event tasks can outlive the object. events and
 * shutDown bypass onHome: events moves itself to the home thread, while shutDown touches the state
 * directly and must be called there.
 */
#include "Codex/LazyCodexControlClient.h"

#include "Async/Outcome.h"

namespace {

using ClientPtr = std::shared_ptr<CodexAppServerClient>;
using StatePtr = std::shared_ptr<LazyCodexControlClient::State>;

// Moves the awaiting coroutine to the context's thread (at once when it is already there).
struct ResumeOn {
    ResumeContext context;
    bool await_ready() const { return context.isCurrentThread(); }
    void await_suspend(std::coroutine_handle<> handle) const { context.resume(handle); }
    void await_resume() const { }
};

// Runs the one start on the home thread; not tied to any caller, so a caller that gives up or whose
// thread ends does not stop it.
QCoro::Task<> runStart(StatePtr state, OneShot<ClientPtr> result)
{
    auto starting = CodexAppServerClient::start(state->commandPath, state->trace, state->options);
    // Nobody awaits this task, so an exception leaving it would reach no caller. awaitOutcome
    // turns it into a value that is passed on through result.
    auto outcome = co_await awaitOutcome(std::move(starting));
    if (!outcome) {
        result.trySetError(outcome.error());
        co_return;
    }
    ClientPtr client = outcome.take();
    // shutDown may have been called while the start was suspended. The client is stopped before
    // result is settled, so a shutDown waiting on that result resumes after shutdownAndWait has
    // returned.
    if (state->shutDown) {
        client->shutdownAndWait();
        result.trySetError(std::make_exception_ptr(CodexToolError::appServerUnavailable("Codex app-server exited.")));
        co_return;
    }
    // Stored before result is settled, so code resumed by the result already finds it. shutDown
    // reads a connection without a started client as a start that is still running or has failed.
    state->started = client;
    result.trySet(std::move(client));
}

// Home thread.
QCoro::Task<ClientPtr> connect(StatePtr state)
{
    // The result is stored before runStart is launched, so a second call arriving while the start
    // is suspended waits on it instead of launching another. A failed result stays here as well
    // and gives later calls the same error.
    if (!state->connection) {
        state->connection = OneShot<ClientPtr>();
        if (state->shutDown)
            state->connection->trySetError(
                std::make_exception_ptr(CodexToolError::appServerUnavailable("Codex app-server exited.")));
        else
            runStart(state, *state->connection);
    }
    // A copied handle on the same result: shutDown may replace state->connection while this
    // coroutine is suspended, and this waiter must stay with the start it began with.
    const OneShot<ClientPtr> connection = *state->connection;
    auto client = co_await connection.wait();
    co_return std::move(*client);
}

// Home thread. The local client pointer stays in this coroutine's frame while the call's task
// runs, so the client survives even if shutDown drops the state's pointer meanwhile.
template <typename T, typename Call> QCoro::Task<T> callConnected(StatePtr state, Call call)
{
    auto connecting = connect(state);
    ClientPtr client = co_await std::move(connecting);
    auto task = call(client);
    if constexpr (std::is_void_v<T>)
        co_await std::move(task);
    else
        co_return co_await std::move(task);
}

// Runs the call on the home thread and resumes the caller on its own thread.
template <typename T, typename Call> QCoro::Task<T> onHome(StatePtr state, Call call)
{
    // Awaitables named first: GCC 12 destroys temporaries of a co_await expression twice.
    const ResumeOn toCaller{ResumeContext::current()};
    const ResumeOn toHome{state->home};
    // The caller's context had to be read before this hop; afterwards current() would name the
    // home thread.
    co_await toHome;
    auto inner = callConnected<T>(state, std::move(call));
    // A failure is held as a value so that the hop back happens in that case too. It is rethrown
    // below, on the caller's thread.
    auto outcome = co_await awaitOutcome(std::move(inner));
    co_await toCaller;
    if constexpr (std::is_void_v<T>)
        outcome.rethrowIfFailed();
    else
        co_return outcome.take();
}

// Home thread. Forwards the client's events until either side ends or the consumer lets go.
QCoro::Task<> forwardEvents(StatePtr state, std::string sessionId, AsyncStream<CodexSessionEvent> outer)
{
    // The parameters are taken by value because this task is detached: its frame has to own them
    // across the suspensions.
    auto connecting = connect(state);
    auto connected = co_await awaitOutcome(std::move(connecting));
    // A failed start shows up as a stream that ends without an event; the error itself is not
    // passed on.
    if (!connected) {
        outer.finish();
        co_return;
    }
    ClientPtr client = connected.take();
    auto inner = client->events(sessionId);
    // Released before the loop, so an idle subscription does not keep the client alive through
    // this pointer.
    client.reset();
    while (true) {
        // The consumer is checked after an event arrives, so one that let go during a quiet spell
        // is noticed at the next event, which is then dropped.
        std::optional<CodexSessionEvent> event = co_await inner.next();
        if (!event)
            break;
        // The consumer finished its stream or let go of it: drop the subscription too.
        if (outer.isLastHandle() || !outer.yield(std::move(*event)))
            break;
    }
    // All ways out of the loop meet here, so subscription and outer stream end together whichever
    // side stopped first.
    inner.finish();
    outer.finish();
}

// Wraps the wait in a task that shutDown can give to awaitOutcome. The client is dropped, as
// shutDown needs to know that the start is over, not what it produced.
QCoro::Task<> waitFor(OneShot<ClientPtr> connection)
{
    co_await connection.wait();
}

// onHome expects the call to return a task, so a client that is already at hand is wrapped in one.
QCoro::Task<ClientPtr> passThrough(ClientPtr client)
{
    co_return client;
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
    // The constructing thread becomes the home thread; onHome and events move their work there.
    m_state->home = ResumeContext::current();
}

QCoro::Task<> LazyCodexControlClient::shutDown()
{
    // A local reference, since this object may be gone when the wait below ends. The flag is set
    // before that wait so that a resuming runStart sees it.
    StatePtr state = m_state;
    state->shutDown = true;
    // A start under way stops its client as it ends (see runStart).
    if (state->connection && !state->started) {
        // A start that has failed, or an earlier shutDown, also leads here. Its result is already
        // settled, so the wait ends at once, and awaitOutcome absorbs the error.
        const OneShot<ClientPtr> starting = *state->connection;
        QCoro::Task<Outcome<>> waiting = awaitOutcome(waitFor(starting));
        co_await std::move(waiting);
    }
    // Later calls fail at once; the started client is no longer handed out.
    OneShot<ClientPtr> ended;
    ended.trySetError(std::make_exception_ptr(CodexToolError::appServerUnavailable("Codex app-server exited.")));
    // connect finds a connection present and so launches no further start.
    state->connection = ended;
    // Emptied before the stop, so a repeated shutDown finds null and does not stop the client
    // twice. It is also null when runStart did the stopping.
    if (ClientPtr client = std::exchange(state->started, nullptr))
        client->shutdownAndWait();
}

QCoro::Task<std::shared_ptr<CodexAppServerClient>> LazyCodexControlClient::connectedClient()
{
    return onHome<ClientPtr>(m_state, [](ClientPtr client) { return passThrough(client); });
}

QCoro::Task<std::vector<CodexFolderSearchResult>> LazyCodexControlClient::listRecentFolders()
{
    return onHome<std::vector<CodexFolderSearchResult>>(m_state, [](ClientPtr c) { return c->listRecentFolders(); });
}

QCoro::Task<std::vector<CodexFolderSearchResult>>
LazyCodexControlClient::searchFolders(std::optional<std::string> query)
{
    // Captured by value: this function is no coroutine and returns its task at once, while the
    // lambda may run after a thread hop and a start, when the parameters are gone.
    return onHome<std::vector<CodexFolderSearchResult>>(m_state,
                                                        [query](ClientPtr c) { return c->searchFolders(query); });
}

QCoro::Task<CodexSessionSummary> LazyCodexControlClient::startSession(std::string cwd, std::optional<std::string> name,
                                                                      std::optional<std::string> permission,
                                                                      std::optional<CodexRunOptions> runOptions)
{
    return onHome<CodexSessionSummary>(m_state, [cwd, name, permission, runOptions](ClientPtr c) {
        return c->startSession(cwd, name, permission, runOptions);
    });
}

QCoro::Task<CodexSessionSummary> LazyCodexControlClient::resumeSession(std::string sessionId,
                                                                       std::optional<std::string> permission,
                                                                       std::optional<CodexRunOptions> runOptions)
{
    return onHome<CodexSessionSummary>(m_state, [sessionId, permission, runOptions](ClientPtr c) {
        return c->resumeSession(sessionId, permission, runOptions);
    });
}

QCoro::Task<CodexMessageAck> LazyCodexControlClient::sendMessage(std::string sessionId, std::string text,
                                                                 std::optional<CodexRunOptions> runOptions)
{
    return onHome<CodexMessageAck>(
        m_state, [sessionId, text, runOptions](ClientPtr c) { return c->sendMessage(sessionId, text, runOptions); });
}

QCoro::Task<CodexModelList> LazyCodexControlClient::listModels(bool includeHidden)
{
    return onHome<CodexModelList>(m_state, [includeHidden](ClientPtr c) { return c->listModels(includeHidden); });
}

QCoro::Task<CodexInterruptResult> LazyCodexControlClient::interrupt(std::string sessionId)
{
    return onHome<CodexInterruptResult>(m_state, [sessionId](ClientPtr c) { return c->interrupt(sessionId); });
}

QCoro::Task<CodexSessionHistory> LazyCodexControlClient::history(std::string sessionId, int64_t last, int64_t offset)
{
    return onHome<CodexSessionHistory>(
        m_state, [sessionId, last, offset](ClientPtr c) { return c->history(sessionId, last, offset); });
}

QCoro::Task<CodexPendingApproval> LazyCodexControlClient::respondToApproval(std::string sessionId, std::string decision,
                                                                            std::optional<std::string> approvalId)
{
    return onHome<CodexPendingApproval>(m_state, [sessionId, decision, approvalId](ClientPtr c) {
        return c->respondToApproval(sessionId, decision, approvalId);
    });
}

QCoro::Task<std::vector<CodexPendingApproval>> LazyCodexControlClient::pendingApprovals(std::string sessionId)
{
    return onHome<std::vector<CodexPendingApproval>>(
        m_state, [sessionId](ClientPtr c) { return c->pendingApprovals(sessionId); });
}

QCoro::Task<> LazyCodexControlClient::closeSession(std::string sessionId)
{
    return onHome<void>(m_state, [sessionId](ClientPtr c) { return c->closeSession(sessionId); });
}

QCoro::Task<std::optional<CodexSessionEvent>> LazyCodexControlClient::unreadProgress(std::string sessionId)
{
    return onHome<std::optional<CodexSessionEvent>>(m_state,
                                                    [sessionId](ClientPtr c) { return c->unreadProgress(sessionId); });
}

QCoro::Task<> LazyCodexControlClient::markAllHistoryRead(std::string sessionId)
{
    return onHome<void>(m_state, [sessionId](ClientPtr c) { return c->markAllHistoryRead(sessionId); });
}

QCoro::Task<> LazyCodexControlClient::markHistoryRead(std::string sessionId, int64_t count)
{
    return onHome<void>(m_state, [sessionId, count](ClientPtr c) { return c->markHistoryRead(sessionId, count); });
}

QCoro::Task<int64_t> LazyCodexControlClient::historyCount(std::string sessionId)
{
    return onHome<int64_t>(m_state, [sessionId](ClientPtr c) { return c->historyCount(sessionId); });
}

QCoro::Task<std::optional<CodexSessionEvent>>
LazyCodexControlClient::waitForProgress(std::string sessionId, int64_t after, std::chrono::duration<double> timeout)
{
    // The timeout is handed to the client once it is connected, so start-up time comes on top: a 2
    // s start before a 5 s timeout can take about 7 s.
    return onHome<std::optional<CodexSessionEvent>>(
        m_state, [sessionId, after, timeout](ClientPtr c) { return c->waitForProgress(sessionId, after, timeout); });
}

QCoro::Task<std::optional<CodexSessionSummary>> LazyCodexControlClient::cachedSummary(std::string sessionId)
{
    // Needs the client like the other operations, so as a first call it starts the app-server, and
    // a failed start gives an error rather than an empty result.
    return onHome<std::optional<CodexSessionSummary>>(m_state,
                                                      [sessionId](ClientPtr c) { return c->cachedSummary(sessionId); });
}

QCoro::Task<std::optional<std::string>> LazyCodexControlClient::gitStatusLine(std::optional<std::string> path)
{
    return onHome<std::optional<std::string>>(m_state, [path](ClientPtr c) { return c->gitStatusLine(path); });
}

AsyncStream<CodexSessionEvent> LazyCodexControlClient::events(std::string sessionId)
{
    // The copies are handles on one stream. Once the consumer drops its own, the forwarder's is
    // the last, which is what forwardEvents tests.
    AsyncStream<CodexSessionEvent> stream;
    auto state = m_state;
    if (state->home.isCurrentThread())
        forwardEvents(state, std::move(sessionId), stream);
    else
        state->home.post([state, sessionId, stream] { forwardEvents(state, sessionId, stream); });
    return stream;
}
