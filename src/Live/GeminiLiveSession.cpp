/*
 * Keeps one live session going across a series of websockets, so its event stream outlives a lost
 * connection. connect() opens a transport, sends the setup, installs the transport and starts a
 * receive loop, which passes messages through the parser and yields the resulting events. When the
 * socket fails or ends, or the server announces a disconnect, a reconnect task restores a socket,
 * installs it, starts a new loop and wakes the coroutines waiting for a transport. The state, the
 * deadline and the installed transport are shared by these coroutines, so they check them again
 * after waiting. close() and a failed reconnect both end the session.
 */
#include "Live/GeminiLiveSession.h"

#include "Live/LiveErrorDescription.h"
#include "Live/LiveReconnectLoop.h"
#include "Live/LiveSessionError.h"
#include "Live/LiveTraceSummaries.h"
#include "Live/WebSocketLiveTransport.h"
#include "Async/TimeoutRace.h"

#include <QNetworkRequest>

#include <algorithm>
#include <cmath>

namespace {

constexpr const char *kSentMessage = "Sent realtime message";
constexpr const char *kReceivedMessage = "Received realtime message";
constexpr const char *kEmittedEvent = "Emitted normalized event";

// Longest single timer wait; longer delays sleep in steps (Qt timers count milliseconds in an int).
constexpr std::chrono::milliseconds kLongestTimerStep{std::chrono::hours(24)};
// Deadlines further out than this are treated as "never" without overflowing the clock.
constexpr double kLongestDelaySeconds = 100.0 * 365 * 24 * 3600;

std::chrono::steady_clock::duration seconds(double s)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(s, kLongestDelaySeconds)));
}

// Sleeps towards a fixed end time and measures what is left after each step, so late timers do not
// add up. A delay of 50 hours takes steps of 24, 24 and about 2 hours.
QCoro::Task<> sleepSeconds(double s, CancellationToken token)
{
    const auto end = std::chrono::steady_clock::now() + seconds(s);
    for (;;) {
        // Rounded up, so a remainder of 0.4 ms waits one more millisecond instead of counting as
        // zero and returning early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero())
            co_return;
        CancellationToken stepToken = token;
        co_await sleepFor(std::min(left, kLongestTimerStep), std::move(stepToken));
    }
}

}  // namespace

// A session has to be owned by a shared_ptr: connect() and waitForAvailableTransport() call
// shared_from_this(), and the posted coroutines start from weak_from_this().
std::shared_ptr<GeminiLiveSession> GeminiLiveSession::create(LiveEndpoint endpoint,
                                                             LiveSessionConfiguration configuration,
                                                             LiveTraceRecorderPtr trace, LiveSessionOptions options)
{
    return std::shared_ptr<GeminiLiveSession>(
        new GeminiLiveSession(std::move(endpoint), std::move(configuration), std::move(trace), std::move(options)));
}

std::shared_ptr<GeminiLiveSession> GeminiLiveSession::create(std::string apiKey, LiveSessionConfiguration configuration,
                                                             LiveTraceRecorderPtr trace, LiveSessionOptions options)
{
    return create(LiveEndpoint::directGemini(std::move(apiKey)), std::move(configuration), std::move(trace),
                  std::move(options));
}

// The context current at construction is kept in m_home, and receive loops and reconnects are
// later posted there, whichever caller triggers them.
GeminiLiveSession::GeminiLiveSession(LiveEndpoint endpoint, LiveSessionConfiguration configuration,
                                     LiveTraceRecorderPtr trace, LiveSessionOptions options)
    : m_endpoint(std::move(endpoint)), m_configuration(std::move(configuration)), m_trace(std::move(trace)),
      m_options(std::move(options)), m_home(ResumeContext::current())
{
}

// No owner is left at this point, so close() and what it calls must not use shared_from_this().
GeminiLiveSession::~GeminiLiveSession()
{
    close();
}

QUrl GeminiLiveSession::makeWebSocketURL() const
{
    return LiveWireMessages::makeWebSocketURL(m_endpoint, m_configuration, m_options.directBaseURL);
}

std::string GeminiLiveSession::redactedURLString() const
{
    return LiveWireMessages::redactedURLString(m_endpoint, m_configuration, m_options.directBaseURL);
}

// The resumption handle is read from the parser for each setup, so a setup sent on a reconnect
// carries what the parser holds by then.
JSONValue GeminiLiveSession::buildSetupMessage() const
{
    return LiveWireMessages::buildSetupBody(m_configuration, m_parser.resumptionHandle());
}

void GeminiLiveSession::emitEvent(LiveEvent event)
{
    // Traced before the yield, which moves the event away.
    if (m_trace)
        LiveTraceSummaries::recordEvent(*m_trace, event, kEmittedEvent);
    m_events.yield(std::move(event));
}

void GeminiLiveSession::handleServerMessage(const JSONValue &message)
{
    LiveServerMessageParser::Result result = m_parser.parse(message);
    // The loop makes one pass more than there are events, so a goAway placed after the last one is
    // still seen. With three events and afterEvents 3, the reconnect is scheduled in the pass
    // where i is 3; with afterEvents 0 it comes before the first event.
    for (size_t i = 0; i <= result.events.size(); ++i) {
        if (result.goAway && result.goAway->afterEvents == i) {
            TraceMetadata metadata;
            if (result.goAway->timeLeft)
                metadata["time_left_s"] = LiveTraceSummaries::decimalSeconds(*result.goAway->timeLeft);
            recordConnection(LiveTraceLevel::info, "Gemini Live server requested reconnect", std::move(metadata));
            scheduleReconnect("server goAway", result.goAway->reconnectDelaySeconds);
        }
        if (i < result.events.size())
            emitEvent(std::move(result.events[i]));
    }
}

void GeminiLiveSession::recordConnection(LiveTraceLevel level, std::string_view message, TraceMetadata metadata,
                                         LiveTraceDirection direction) const
{
    if (m_trace)
        m_trace->record(level, "connection", direction, message, std::nullopt, std::nullopt, std::move(metadata));
}

// --- connect -------------------------------------------------------------------

QCoro::Task<> GeminiLiveSession::connect(LiveHeaders additionalHeaders)
{
    // Keeps the session alive while the setup is awaited, even if the caller drops its pointer.
    auto self = shared_from_this();
    if (m_endpoint.credential().empty())
        throw LiveSessionError::missingAPIKey();
    LiveHeaders headers = LiveWireMessages::connectionHeaders(m_endpoint, additionalHeaders);
    // Kept for runReconnect(), which opens later sockets with the same headers.
    m_connectionHeaders = headers;
    // Set before the setup is awaited, so that a close() made in the meantime shows up in the
    // isClosed() test below.
    m_connectionState = ConnectionState::open;
    if (m_trace)
        recordConnection(LiveTraceLevel::info, "Opening Gemini Live websocket",
                         {{"url", redactedURLString()}, {"model", m_configuration.model}});

    LiveTransportPtr transport = openTransport(headers);
    std::exception_ptr setupError;
    try {
        LiveTransportPtr target = transport;
        co_await sendSetup(std::move(target));
    } catch (...) {
        setupError = std::current_exception();
    }
    // Until installTransport() runs, the session's close() cannot reach this socket, so both
    // failing exits have to close it themselves.
    if (setupError) {
        transport->close();
        std::rethrow_exception(setupError);
    }
    if (isClosed()) {
        transport->close();
        throw LiveSessionError::notConnected();
    }
    // A reconnect may have installed another socket while the setup was awaited; the newer
    // installation wins and the other socket is closed.
    if (LiveTransportPtr replaced = installTransport(transport))
        replaced->close();
    resumeTransportWaiters(transport);
    startReceiveLoop(transport);
}

LiveTransportPtr GeminiLiveSession::openTransport(const LiveHeaders &headers) const
{
    const QUrl url = makeWebSocketURL();
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    const std::string credentialHeader = LiveWireMessages::credentialHeaderName(m_endpoint);
    for (const auto &[name, value] : headers)
        if (name != credentialHeader)
            request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    // Set last, so no caller header of any spelling can stand in for the credential.
    if (auto it = headers.find(credentialHeader); it != headers.end())
        request.setRawHeader(QByteArray::fromStdString(it->first), QByteArray::fromStdString(it->second));
    // A supplied opener receives the finished request, credential included, but not the two
    // timeouts, which go to the built-in websocket transport alone.
    if (m_options.openTransport)
        return m_options.openTransport(request);
    return WebSocketLiveTransport::open(request, m_options.openingTimeout, m_options.sendTimeout);
}

// Takes the transport as an argument because the setup goes out before that transport is installed
// in m_transport.
QCoro::Task<> GeminiLiveSession::sendSetup(LiveTransportPtr transport)
{
    JSONValue message = LiveWireMessages::setupMessage(buildSetupMessage());
    co_await sendDirect(std::move(transport), std::move(message));
}

QCoro::Task<> GeminiLiveSession::sendDirect(LiveTransportPtr transport, JSONValue message)
{
    // Recorded before the send, so that if the send fails the failure metadata already describes
    // this message. The message is also moved away by the last line.
    recordOutboundTraceContext(OutboundMessage{message, std::nullopt});
    if (m_trace)
        LiveTraceSummaries::recordOutboundMessage(*m_trace, message, kSentMessage);
    co_await transport->send(std::move(message));
}

// Makes the transport current and returns the one it displaced, which the caller must close. The
// result is null when there was none or when the same transport is installed again. Clearing the
// deadline gives the next failure a full reconnect window.
LiveTransportPtr GeminiLiveSession::installTransport(LiveTransportPtr transport)
{
    LiveTransportPtr replaced = std::move(m_transport);
    m_transport = std::move(transport);
    m_connectionState = ConnectionState::open;
    m_reconnectDeadline.reset();
    // A socket that loses the race must not stay open beside the installed one.
    if (replaced == m_transport)
        replaced.reset();
    return replaced;
}

void GeminiLiveSession::resumeTransportWaiters(const LiveTransportPtr &transport)
{
    // The list is emptied before a waiter is told, so a resumed coroutine that registers a new
    // waiter cannot invalidate this iteration.
    std::vector<TransportWaiter> waiters;
    waiters.swap(m_transportWaiters);
    for (auto &w : waiters)
        w.continuation.trySet(transport);
}

void GeminiLiveSession::failTransportWaiters(std::exception_ptr error)
{
    // Emptied first for the same reason as in resumeTransportWaiters().
    std::vector<TransportWaiter> waiters;
    waiters.swap(m_transportWaiters);
    for (auto &w : waiters)
        w.continuation.trySetError(error);
}

// --- receive loop ----------------------------------------------------------------

void GeminiLiveSession::startReceiveLoop(LiveTransportPtr transport)
{
    CancellationSource source;
    // The previous loop is cancelled before its source is replaced; afterwards nothing here could
    // reach it.
    if (m_receiveTask)
        m_receiveTask->cancel();
    m_receiveTask = source;
    // A weak pointer, so a loop still queued in the event loop does not keep the session alive.
    std::weak_ptr<GeminiLiveSession> weak = weak_from_this();
    // Started from the event loop, never inline inside the caller.
    m_home.post(
        [weak, transport = std::move(transport), token = source.token()] { runReceiveLoop(weak, transport, token); });
}

QCoro::Task<> GeminiLiveSession::runReceiveLoop(std::weak_ptr<GeminiLiveSession> weak, LiveTransportPtr transport,
                                                CancellationToken token)
{
    // The loop may have been cancelled between being posted and running.
    if (token.isCancelled())
        co_return;
    // From here on the coroutine owns the session while it reads, so letting go of the last
    // outside pointer does not end the session. close() does, by cancelling the token and closing
    // the transport.
    auto self = weak.lock();
    if (!self)
        co_return;
    while (!token.isCancelled()) {
        std::optional<JSONValue> message;
        std::exception_ptr error;
        try {
            CancellationToken receiveToken = token;
            message = co_await transport->receive(std::move(receiveToken));
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // A receive that fails after cancellation or close() is the expected result of either,
            // so it is neither traced nor answered with a reconnect.
            if (token.isCancelled() || self->isClosed())
                co_return;
            const auto description = describeLiveError(error);
            self->recordConnection(LiveTraceLevel::warning, "Gemini Live receive loop failed; reconnecting",
                                   self->transportFailureMetadata(transport, "receive failed", error));
            // False means that another transport, or none, is current by now. A loop left over
            // from a replaced socket then ends without disturbing its successor.
            if (self->invalidateTransport(transport, "receive failed: " + description.text))
                self->scheduleReconnect("receive failed", 0);
            co_return;
        }
        // No message and no error means the websocket ended in an orderly way. Unless the session
        // itself was closed, that leads to a reconnect just as a failure does.
        if (!message) {
            if (self->isClosed())
                co_return;
            if (self->m_trace) {
                TraceMetadata metadata = transport->diagnostics().traceMetadata("transport");
                metadata["reason"] = "websocket ended";
                for (auto &[k, v] : self->outboundTraceMetadata())
                    metadata[k] = v;
                self->recordConnection(LiveTraceLevel::info, "Gemini Live websocket ended", std::move(metadata));
            }
            if (self->invalidateTransport(transport, "websocket ended"))
                self->scheduleReconnect("websocket ended", 0);
            co_return;
        }
        self->handleInboundMessage(*message);
    }
}

// Used by the receive loop and by runReconnect(), so messages that arrive during a reconnect are
// traced and parsed like the others.
void GeminiLiveSession::handleInboundMessage(const JSONValue &message)
{
    if (m_trace)
        LiveTraceSummaries::recordInboundMessage(*m_trace, message, kReceivedMessage);
    handleServerMessage(message);
}

// --- invalidation and reconnect ------------------------------------------------------

bool GeminiLiveSession::invalidateTransport(const LiveTransportPtr &transport, const std::string &reason)
{
    // Acts on the installed transport alone. Of several reports about one socket the first wins,
    // and the later ones get false and must not schedule a reconnect.
    if (!m_transport || m_transport != transport)
        return false;
    // The parameter is a reference, so callers pass a pointer of their own: a reference to
    // m_transport itself would be null after this line, and the calls on transport below would
    // fail.
    m_transport.reset();
    m_connectionState = ConnectionState::reconnecting;
    m_reconnectReason = reason;
    const auto candidate = Clock::now() + m_options.reconnectWindow;
    // The earlier deadline is kept, so repeated failures cannot extend the window. With a window
    // of 30 s, a goAway at 0 s with a delay of 20 s sets the deadline to 50 s; a socket lost at 5
    // s pulls it in to 35 s.
    if (!m_reconnectDeadline || *m_reconnectDeadline > candidate)
        m_reconnectDeadline = candidate;
    TraceMetadata metadata = transport->diagnostics().traceMetadata("transport");
    metadata["reason"] = LiveTraceRedaction::redactKeyParameters(reason);
    for (auto &[k, v] : outboundTraceMetadata())
        metadata[k] = v;
    transport->close();
    recordConnection(LiveTraceLevel::warning, "Gemini Live transport invalidated; reconnecting", std::move(metadata));
    return true;
}

void GeminiLiveSession::scheduleReconnect(const std::string &reason, double delaySeconds)
{
    const double d = (delaySeconds >= 0) ? delaySeconds : 0.0;  // NaN fails the test too
    if (isClosed())
        return;
    // m_transport is left in place: after a goAway the old socket stays in use until the delay has
    // passed and runReconnect() closes it.
    m_connectionState = ConnectionState::reconnecting;
    m_reconnectReason = reason;
    const auto candidate = Clock::now() + seconds(d) + m_options.reconnectWindow;
    if (!m_reconnectDeadline || *m_reconnectDeadline > candidate)
        m_reconnectDeadline = candidate;
    // State, reason and deadline have been updated by now, even when the existing task is kept.
    if (m_reconnectTask) {
        // A sleeping (announced) reconnect stays; an immediate request replaces it.
        if (d != 0)
            return;
        m_reconnectTask->cancel();
        m_reconnectTask.reset();
    }
    CancellationSource source;
    m_reconnectTask = source;
    std::weak_ptr<GeminiLiveSession> weak = weak_from_this();
    // The delay is slept inside the posted coroutine, so the caller returns at once, also when the
    // delay is zero.
    m_home.post([weak, token = source.token(), reason, d] { runReconnect(weak, token, reason, d); });
    recordConnection(LiveTraceLevel::info, "Gemini Live reconnect scheduled",
                     {{"delay_s", LiveTraceSummaries::decimalSeconds(d)}, {"reason", reason}});
}

QCoro::Task<> GeminiLiveSession::runReconnect(std::weak_ptr<GeminiLiveSession> weak, CancellationToken token,
                                              std::string reason, double delaySeconds)
{
    // The session is not locked during the sleep, so a long announced delay does not prevent its
    // destruction.
    if (delaySeconds > 0) {
        bool cancelled = false;
        try {
            CancellationToken sleepToken = token;
            co_await sleepSeconds(delaySeconds, std::move(sleepToken));
        } catch (const CancelledError &) {
            cancelled = true;
        }
        if (cancelled) {
            if (auto s = weak.lock())
                s->recordConnection(LiveTraceLevel::debug, "Gemini Live reconnect task cancelled",
                                    {{"reason", reason}});
            co_return;
        }
    }
    auto self = weak.lock();
    // Checked for the undelayed case too, because the task may have been cancelled or the session
    // closed while it was queued.
    if (!self || token.isCancelled() || self->isClosed())
        co_return;

    // The deadline may have been cleared by an installTransport() in the meantime; a fresh window
    // then applies. It is stored back so that invalidations during the attempts compare against
    // the same limit.
    const Clock::time_point deadline =
        self->m_reconnectDeadline.value_or(Clock::now() + self->m_options.reconnectWindow);
    self->m_reconnectDeadline = deadline;
    self->m_connectionState = ConnectionState::reconnecting;
    // Taken out of m_transport before it is closed. Its receive loop then fails the identity test
    // in invalidateTransport() and ends without scheduling a second reconnect.
    LiveTransportPtr previous = std::move(self->m_transport);
    self->m_transport.reset();
    // Copied because the members may change while the attempts are awaited.
    const LiveHeaders headers = self->m_connectionHeaders;
    const std::string snapshotReason = self->m_reconnectReason;
    // A socket kept through an announced disconnect's delay ends here.
    if (previous)
        previous->close();

    LiveReconnectLoop::Attempt attempt = [weak, headers](Clock::time_point attemptDeadline, CancellationToken t) {
        return restoreSocket(weak, headers, attemptDeadline, std::move(t));
    };
    LiveReconnectLoop::FailureObserver onFailure = [weak, snapshotReason](const std::exception_ptr &,
                                                                          const std::string &text) {
        if (auto s = weak.lock())
            s->recordConnection(LiveTraceLevel::warning, "Gemini Live reconnect attempt failed",
                                {{"error", text}, {"reason", snapshotReason}});
    };
    LiveReconnectLoop::Options loopOptions{deadline, self->m_options.attemptPacing};
    std::optional<LiveRestoredSocket> restored;
    std::exception_ptr error;
    try {
        CancellationToken loopToken = token;
        restored = co_await LiveReconnectLoop::run(std::move(attempt), loopOptions, std::move(onFailure),
                                                   std::move(loopToken));
    } catch (...) {
        error = std::current_exception();
    }
    // After cancellation or close() the failure is dropped, since whoever stopped this task has
    // already settled the session's state. Otherwise the session is given up here.
    if (error) {
        if (!token.isCancelled() && !self->isClosed())
            self->failReconnect(error, describeLiveError(error).text);
        co_return;
    }
    if (!restored)
        co_return;
    // The socket was restored for a task that is no longer wanted. It was never installed, so
    // nothing else would close it.
    if (token.isCancelled() || self->isClosed()) {
        restored->transport->close();
        co_return;
    }
    if (LiveTransportPtr replaced = self->installTransport(restored->transport))
        replaced->close();
    // Cleared before the restored messages are handled: with the task still set, a delayed goAway
    // among them would make scheduleReconnect() return without scheduling.
    self->m_reconnectTask.reset();
    // The loop is posted, not run inline, so the messages replayed below are handled before the
    // first one it reads.
    self->startReceiveLoop(restored->transport);
    self->resumeTransportWaiters(restored->transport);
    self->recordConnection(LiveTraceLevel::info, "Gemini Live reconnect succeeded", {{"reason", snapshotReason}});
    // The messages that came with the answer to the setup, sessionCreated among them.
    for (const JSONValue &message : restored->messages)
        self->handleInboundMessage(message);
}

// One reconnect attempt: opens a socket, sends the setup and waits for the answer until the
// deadline. The transport is handed back uninstalled, together with the messages received
// meanwhile; runReconnect() decides whether it is still wanted.
QCoro::Task<LiveRestoredSocket> GeminiLiveSession::restoreSocket(std::weak_ptr<GeminiLiveSession> weak,
                                                                 LiveHeaders headers, Clock::time_point deadline,
                                                                 CancellationToken token)
{
    auto self = weak.lock();
    if (!self)
        throw LiveSessionError::notConnected();
    LiveTransportPtr transport = self->openTransport(headers);
    std::exception_ptr error;
    LiveRestoredSocket restored{transport, {}};
    try {
        LiveTransportPtr target = transport;
        co_await self->sendSetup(std::move(target));
        CancellationToken answerToken = token;
        restored.messages = co_await LiveReconnectLoop::awaitSetupAnswer(transport, deadline, std::move(answerToken));
        // An utterance still open on the lost socket goes on on this one: reopen the activity
        // before any queued audio can reach the socket.
        if (self->m_activityOpenOnWire) {
            JSONValue start = LiveWireMessages::activityStart();
            LiveTransportPtr startTarget = transport;
            co_await self->sendDirect(std::move(startTarget), std::move(start));
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The socket is closed before the error goes on, so a failed attempt leaves none open behind
    // it.
    if (error) {
        transport->close();
        std::rethrow_exception(error);
    }
    co_return restored;
}

// Returns the installed transport at once, or waits until a reconnect provides one. If the session
// ends first, the error given to failTransportWaiters() is thrown to the caller.
QCoro::Task<LiveTransportPtr> GeminiLiveSession::waitForAvailableTransport(std::string reason, CancellationToken token)
{
    // A cancelled caller gets the error even when a transport is available.
    token.throwIfCancelled();
    // A copy: QCoro 0.8's return_value moves from any lvalue it is given.
    if (m_transport)
        co_return LiveTransportPtr(m_transport);
    if (isClosed())
        throw LiveSessionError::notConnected();
    OneShot<LiveTransportPtr> continuation;
    // The id lets a cancelled waiter find its own entry again, since positions in the list shift
    // as others leave.
    const uint64_t id = m_nextWaiterId++;
    m_transportWaiters.push_back({id, continuation});
    // One reconnect serves all waiters, so a new one is scheduled just when none is pending.
    if (!m_reconnectTask)
        scheduleReconnect(reason, 0);
    auto self = shared_from_this();
    bool cancelled = false;
    try {
        CancellationToken waitToken = token;
        auto transport = co_await continuation.wait(std::move(waitToken));
        co_return *transport;
    } catch (const CancelledError &) {
        cancelled = true;
    }
    // If the list was swapped out in the meantime, the id is not found and nothing is erased.
    if (cancelled)
        std::erase_if(m_transportWaiters, [id](const TransportWaiter &w) { return w.id == id; });
    throw CancelledError();
}

// Ends the session for good once reconnecting has failed. The event stream finishes with the
// error, whereas close() finishes it without one. A close() made afterwards returns early, because
// the state is closed and the transport is gone.
void GeminiLiveSession::failReconnect(std::exception_ptr error, const std::string &errorText)
{
    m_connectionState = ConnectionState::closed;
    m_reconnectDeadline.reset();
    m_reconnectTask.reset();
    LiveTransportPtr transport = std::move(m_transport);
    m_transport.reset();
    if (m_receiveTask)
        m_receiveTask->cancel();
    if (transport)
        transport->close();
    failTransportWaiters(error);
    m_sendQueue.failPending(error);
    recordConnection(LiveTraceLevel::error, "Gemini Live reconnect timed out", {{"error", errorText}});
    m_events.finish(error);
}

// --- close -------------------------------------------------------------------

void GeminiLiveSession::close()
{
    // Makes repeated calls harmless, such as the destructor's call after an explicit close().
    if (isClosed() && !m_transport)
        return;
    // Set before the tasks are cancelled and the socket is closed, so coroutines woken by either
    // see a closed session and do not reconnect.
    m_connectionState = ConnectionState::closed;
    m_reconnectDeadline.reset();
    LiveTransportPtr transport = std::move(m_transport);
    m_transport.reset();
    std::optional<CancellationSource> reconnect = std::move(m_reconnectTask);
    m_reconnectTask.reset();
    recordConnection(LiveTraceLevel::info, "Closing Gemini Live websocket", {});
    if (reconnect)
        reconnect->cancel();
    if (m_receiveTask)
        m_receiveTask->cancel();
    if (transport)
        transport->close();
    // Waiting coroutines and queued sends both end with this error instead of hanging on a socket
    // that will not come.
    const auto notConnected = std::make_exception_ptr(LiveSessionError::notConnected());
    failTransportWaiters(notConnected);
    m_sendQueue.failPending(notConnected);
    m_events.finish();
}

// --- trace contexts ----------------------------------------------------------------

JSONValue GeminiLiveSession::OutboundMessage::value() const
{
    // Audio is kept as PCM and turned into JSON on demand, so recording a chunk does not build its
    // message.
    return audioPCM ? LiveWireMessages::audioChunk(*audioPCM) : json;
}

void GeminiLiveSession::recordOutboundTraceContext(const OutboundMessage &outbound)
{
    // Only failure records read the context: keep the message (shared handles, not a copy of its
    // text) and summarise it when one is written.
    if (!m_trace)
        return;
    OutboundTraceContext context{Clock::now(), outbound};
    // Audio is never text, so the last text context stays as it was.
    if (outbound.audioPCM) {
        m_lastOutboundTraceContext = std::move(context);
        return;
    }
    const JSONValue &message = outbound.json;
    // stringValue() yields a pointer, so an empty string under realtime_input still counts as
    // text. Client content is looked up under both spellings.
    bool isText = false;
    if (const JSONValue *r = message["realtime_input"]) {
        const JSONValue *text = (*r)["text"];
        isText = text && text->stringValue();
    }
    if (!isText && (message["client_content"] || message["clientContent"]))
        isText = LiveTraceSummaries::outboundClientContentText(message).has_value();
    // Copied here because the same context is moved into m_lastOutboundTraceContext below.
    if (isText)
        m_lastTextOutboundTraceContext = context;
    m_lastOutboundTraceContext = std::move(context);
}

TraceMetadata GeminiLiveSession::outboundTraceMetadata() const
{
    const std::optional<OutboundTraceContext> &last = m_lastOutboundTraceContext;
    const std::optional<OutboundTraceContext> &lastText = m_lastTextOutboundTraceContext;
    TraceMetadata out;
    // Read once, so both ages refer to the same instant. A message sent 1500 ms earlier gives
    // "last_outbound_age_ms" the value "1500", and if it was text, "last_text_outbound_age_ms" as
    // well.
    const auto now = Clock::now();
    auto add = [&out, now](const std::optional<OutboundTraceContext> &context, const std::string &prefix) {
        if (!context)
            return;
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - context->sentAt).count();
        out[prefix + "_age_ms"] = std::to_string(std::max<int64_t>(0, age));
        for (const auto &[k, v] : LiveTraceSummaries::outboundMessageTraceMetadata(context->message.value()))
            out[prefix + "_" + k] = v;
    };
    add(last, "last_outbound");
    add(lastText, "last_text_outbound");
    return out;
}

TraceMetadata GeminiLiveSession::transportFailureMetadata(const LiveTransportPtr &transport, const std::string &reason,
                                                          std::exception_ptr error) const
{
    TraceMetadata out = transport->diagnostics().traceMetadata("transport");
    out["reason"] = reason;
    if (error) {
        const auto description = describeLiveError(error);
        out["error"] = description.text;
        out["error_domain"] = description.domain;
        out["error_code"] = std::to_string(description.code);
        out["error_description"] = description.description;
    }
    // These keys begin with "last_outbound_" or "last_text_outbound_", so they cannot overwrite
    // the reason or the error fields.
    for (auto &[k, v] : outboundTraceMetadata())
        out[k] = v;
    return out;
}
