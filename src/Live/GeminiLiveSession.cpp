#include "Live/GeminiLiveSession.h"

#include "Live/LiveErrorDescription.h"
#include "Live/LiveSessionError.h"
#include "Live/LiveTraceSummaries.h"
#include "Live/WebSocketLiveTransport.h"
#include "Async/TimeoutRace.h"

#include <QNetworkRequest>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

constexpr const char *kSentMessage = "Sent realtime message";
constexpr const char *kReceivedMessage = "Received realtime message";

// Longest single timer wait; longer delays sleep in steps (Qt timers count milliseconds in an int).
constexpr std::chrono::milliseconds kLongestTimerStep{std::chrono::hours(24)};
// Deadlines further out than this are treated as "never" without overflowing the clock.
constexpr double kLongestDelaySeconds = 100.0 * 365 * 24 * 3600;

std::chrono::steady_clock::duration seconds(double s)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(s, kLongestDelaySeconds)));
}

QCoro::Task<> sleepSeconds(double s, CancellationToken token)
{
    const auto end = std::chrono::steady_clock::now() + seconds(s);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero())
            co_return;
        CancellationToken stepToken = token;
        co_await sleepFor(std::min(left, kLongestTimerStep), std::move(stepToken));
    }
}

}  // namespace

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

GeminiLiveSession::GeminiLiveSession(LiveEndpoint endpoint, LiveSessionConfiguration configuration,
                                     LiveTraceRecorderPtr trace, LiveSessionOptions options)
    : m_endpoint(std::move(endpoint)), m_configuration(std::move(configuration)), m_trace(std::move(trace)),
      m_options(std::move(options)), m_home(ResumeContext::current()), m_homeThread(QThread::currentThread())
{
}

GeminiLiveSession::~GeminiLiveSession()
{
    close();
}

GeminiLiveSession::ConnectionState GeminiLiveSession::connectionState() const
{
    std::lock_guard lock(m_lock);
    return m_connectionState;
}

GeminiLiveSession::InputAudioActivity GeminiLiveSession::inputAudioActivity() const
{
    std::lock_guard lock(m_lock);
    return m_inputAudioActivity;
}

std::optional<std::string> GeminiLiveSession::sessionResumptionHandle() const
{
    std::lock_guard lock(m_lock);
    return m_sessionResumptionHandle;
}

bool GeminiLiveSession::isClosed() const
{
    std::lock_guard lock(m_lock);
    return m_connectionState == ConnectionState::closed;
}

void GeminiLiveSession::post(std::function<void()> fn) const
{
    // The session's own tasks start on its home thread, never inline inside the caller.
    m_home.post(std::move(fn));
}

QUrl GeminiLiveSession::makeWebSocketURL() const
{
    return LiveWireMessages::makeWebSocketURL(m_endpoint, m_configuration, m_options.directBaseURL);
}

std::string GeminiLiveSession::redactedURLString() const
{
    return LiveWireMessages::redactedURLString(m_endpoint, m_configuration, m_options.directBaseURL);
}

JSONValue GeminiLiveSession::buildSetupMessage() const
{
    std::optional<std::string> handle;
    {
        std::lock_guard lock(m_lock);
        handle = m_sessionResumptionHandle;
    }
    return LiveWireMessages::buildSetupBody(m_configuration, handle);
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
    auto self = shared_from_this();
    if (m_endpoint.credential().empty())
        throw LiveSessionError::missingAPIKey();
    LiveHeaders headers = LiveWireMessages::connectionHeaders(m_endpoint, additionalHeaders);
    {
        std::lock_guard lock(m_lock);
        m_connectionHeaders = headers;
        m_connectionState = ConnectionState::open;
    }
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
    if (setupError) {
        transport->close();
        std::rethrow_exception(setupError);
    }

    bool closed = false;
    LiveTransportPtr replaced;
    {
        std::lock_guard lock(m_lock);
        if (m_connectionState == ConnectionState::closed)
            closed = true;
        else
            replaced = installTransportLocked(transport);
    }
    if (closed) {
        transport->close();
        throw LiveSessionError::notConnected();
    }
    if (replaced)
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
    return WebSocketLiveTransport::open(request, m_options.openingTimeout, m_homeThread);
}

QCoro::Task<> GeminiLiveSession::sendSetup(LiveTransportPtr transport)
{
    JSONValue message = LiveWireMessages::setupMessage(buildSetupMessage());
    co_await sendDirect(std::move(transport), std::move(message));
}

QCoro::Task<> GeminiLiveSession::sendDirect(LiveTransportPtr transport, JSONValue message)
{
    recordOutboundTraceContext(message);
    if (m_trace)
        LiveTraceSummaries::recordOutboundMessage(*m_trace, message, kSentMessage);
    co_await transport->send(std::move(message));
}

LiveTransportPtr GeminiLiveSession::installTransportLocked(LiveTransportPtr transport)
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
    std::vector<TransportWaiter> waiters;
    {
        std::lock_guard lock(m_lock);
        waiters.swap(m_transportWaiters);
    }
    for (auto &w : waiters)
        w.continuation.trySet(transport);
}

void GeminiLiveSession::failTransportWaiters(std::exception_ptr error)
{
    std::vector<TransportWaiter> waiters;
    {
        std::lock_guard lock(m_lock);
        waiters.swap(m_transportWaiters);
    }
    for (auto &w : waiters)
        w.continuation.trySetError(error);
}

// --- receive loop ----------------------------------------------------------------

void GeminiLiveSession::startReceiveLoop(LiveTransportPtr transport)
{
    CancellationSource source;
    std::optional<CancellationSource> previous;
    {
        std::lock_guard lock(m_lock);
        previous = std::move(m_receiveTask);
        m_receiveTask = source;
    }
    if (previous)
        previous->cancel();
    std::weak_ptr<GeminiLiveSession> weak = weak_from_this();
    post([weak, transport = std::move(transport), token = source.token()] { runReceiveLoop(weak, transport, token); });
}

QCoro::Task<> GeminiLiveSession::runReceiveLoop(std::weak_ptr<GeminiLiveSession> weak, LiveTransportPtr transport,
                                                CancellationToken token)
{
    if (token.isCancelled())
        co_return;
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
            if (token.isCancelled() || self->isClosed())
                co_return;
            const auto description = describeLiveError(error);
            self->recordConnection(LiveTraceLevel::warning, "Gemini Live receive loop failed; reconnecting",
                                   self->transportFailureMetadata(transport, "receive failed", error));
            if (self->invalidateTransport(transport, "receive failed: " + description.text))
                self->scheduleReconnect("receive failed", 0);
            co_return;
        }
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
        if (self->m_trace)
            LiveTraceSummaries::recordInboundMessage(*self->m_trace, *message, kReceivedMessage);
        self->handleServerMessage(*message);
    }
}

// --- invalidation and reconnect ------------------------------------------------------

bool GeminiLiveSession::invalidateTransport(const LiveTransportPtr &transport, const std::string &reason)
{
    bool took = false;
    {
        std::lock_guard lock(m_lock);
        if (m_transport && m_transport == transport) {
            m_transport.reset();
            m_connectionState = ConnectionState::reconnecting;
            m_reconnectReason = reason;
            const auto candidate = Clock::now() + m_options.reconnectWindow;
            if (!m_reconnectDeadline || *m_reconnectDeadline > candidate)
                m_reconnectDeadline = candidate;
            took = true;
        }
    }
    if (!took)
        return false;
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
    CancellationSource source;
    std::optional<CancellationSource> replaced;
    {
        std::lock_guard lock(m_lock);
        if (m_connectionState == ConnectionState::closed)
            return;
        m_connectionState = ConnectionState::reconnecting;
        m_reconnectReason = reason;
        const auto candidate = Clock::now() + seconds(d) + m_options.reconnectWindow;
        if (!m_reconnectDeadline || *m_reconnectDeadline > candidate)
            m_reconnectDeadline = candidate;
        if (m_reconnectTask) {
            // A sleeping (announced) reconnect stays; an immediate request replaces it.
            if (d != 0)
                return;
            replaced = std::move(m_reconnectTask);
            m_reconnectTask.reset();
        }
        m_reconnectTask = source;
    }
    if (replaced)
        replaced->cancel();
    std::weak_ptr<GeminiLiveSession> weak = weak_from_this();
    post([weak, token = source.token(), reason, d] { runReconnect(weak, token, reason, d); });
    recordConnection(LiveTraceLevel::info, "Gemini Live reconnect scheduled",
                     {{"delay_s", LiveTraceSummaries::decimalSeconds(d)}, {"reason", reason}});
}

QCoro::Task<> GeminiLiveSession::runReconnect(std::weak_ptr<GeminiLiveSession> weak, CancellationToken token,
                                              std::string reason, double delaySeconds)
{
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
    if (!self || token.isCancelled())
        co_return;

    LiveTransportPtr previous;
    LiveHeaders headers;
    Clock::time_point deadline;
    std::string snapshotReason;
    {
        std::lock_guard lock(self->m_lock);
        if (self->m_connectionState == ConnectionState::closed)
            co_return;
        deadline = self->m_reconnectDeadline.value_or(Clock::now() + self->m_options.reconnectWindow);
        self->m_reconnectDeadline = deadline;
        self->m_connectionState = ConnectionState::reconnecting;
        previous = std::move(self->m_transport);
        self->m_transport.reset();
        headers = self->m_connectionHeaders;
        snapshotReason = self->m_reconnectReason;
    }
    // A socket kept through an announced disconnect's delay ends here.
    if (previous)
        previous->close();

    std::string lastErrorText = LiveSessionError::notConnected().traceText();
    std::exception_ptr lastError = std::make_exception_ptr(LiveSessionError::notConnected());
    while (!token.isCancelled() && Clock::now() < deadline) {
        std::exception_ptr error;
        LiveTransportPtr transport;
        try {
            transport = self->openTransport(headers);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            try {
                LiveTransportPtr target = transport;
                co_await self->sendSetup(std::move(target));
                // An utterance still open on the lost socket goes on on this one: reopen the
                // activity before any queued audio can reach the socket.
                bool reopen = false;
                {
                    std::lock_guard lock(self->m_lock);
                    reopen = self->m_activityOpenOnWire.has_value();
                }
                if (reopen) {
                    JSONValue start = LiveWireMessages::activityStart();
                    LiveTransportPtr target = transport;
                    co_await self->sendDirect(std::move(target), std::move(start));
                }
            } catch (...) {
                error = std::current_exception();
            }
            if (error)
                transport->close();
        }
        if (!error) {
            bool installed = false;
            LiveTransportPtr replaced;
            {
                std::lock_guard lock(self->m_lock);
                if (!token.isCancelled() && self->m_connectionState != ConnectionState::closed) {
                    replaced = self->installTransportLocked(transport);
                    self->m_reconnectTask.reset();
                    installed = true;
                }
            }
            if (!installed) {
                transport->close();
                co_return;
            }
            if (replaced)
                replaced->close();
            self->startReceiveLoop(transport);
            self->resumeTransportWaiters(transport);
            self->recordConnection(LiveTraceLevel::info, "Gemini Live reconnect succeeded",
                                   {{"reason", snapshotReason}});
            co_return;
        }

        lastError = error;
        lastErrorText = describeLiveError(error).text;
        self->recordConnection(LiveTraceLevel::warning, "Gemini Live reconnect attempt failed",
                               {{"error", lastErrorText}, {"reason", snapshotReason}});
        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero())
            break;
        try {
            CancellationToken sleepToken = token;
            co_await sleepFor(std::chrono::ceil<std::chrono::milliseconds>(
                                  std::min<Clock::duration>(remaining, self->m_options.attemptPacing)),
                              std::move(sleepToken));
        } catch (const CancelledError &) {
        }
    }

    bool fail = false;
    {
        std::lock_guard lock(self->m_lock);
        fail = !token.isCancelled() && self->m_connectionState != ConnectionState::closed;
    }
    if (fail)
        self->failReconnect(std::make_exception_ptr(LiveSessionError::reconnectTimedOut(lastErrorText)), lastErrorText);
}

QCoro::Task<LiveTransportPtr> GeminiLiveSession::waitForAvailableTransport(std::string reason, CancellationToken token)
{
    token.throwIfCancelled();
    OneShot<LiveTransportPtr> continuation;
    uint64_t id = 0;
    bool schedule = false;
    {
        std::lock_guard lock(m_lock);
        // A copy: QCoro 0.8's return_value moves from any lvalue it is given.
        if (m_transport)
            co_return LiveTransportPtr(m_transport);
        if (m_connectionState == ConnectionState::closed)
            throw LiveSessionError::notConnected();
        id = m_nextWaiterId++;
        m_transportWaiters.push_back({id, continuation});
        schedule = !m_reconnectTask.has_value();
    }
    if (schedule)
        scheduleReconnect(reason, 0);
    bool cancelled = false;
    try {
        CancellationToken waitToken = token;
        auto transport = co_await continuation.wait(std::move(waitToken));
        co_return *transport;
    } catch (const CancelledError &) {
        cancelled = true;
    }
    if (cancelled) {
        std::lock_guard lock(m_lock);
        std::erase_if(m_transportWaiters, [id](const TransportWaiter &w) { return w.id == id; });
    }
    throw CancelledError();
}

void GeminiLiveSession::failReconnect(std::exception_ptr error, const std::string &errorText)
{
    LiveTransportPtr transport;
    std::optional<CancellationSource> receive;
    {
        std::lock_guard lock(m_lock);
        m_connectionState = ConnectionState::closed;
        m_reconnectDeadline.reset();
        m_reconnectTask.reset();
        transport = std::move(m_transport);
        m_transport.reset();
        receive = m_receiveTask;
    }
    if (receive)
        receive->cancel();
    if (transport)
        transport->close();
    failTransportWaiters(error);
    recordConnection(LiveTraceLevel::error, "Gemini Live reconnect timed out", {{"error", errorText}});
    m_events.finish(error);
}

// --- close -------------------------------------------------------------------

void GeminiLiveSession::close()
{
    LiveTransportPtr transport;
    std::optional<CancellationSource> reconnect;
    std::optional<CancellationSource> receive;
    {
        std::lock_guard lock(m_lock);
        if (m_connectionState == ConnectionState::closed && !m_transport)
            return;
        m_connectionState = ConnectionState::closed;
        m_reconnectDeadline.reset();
        transport = std::move(m_transport);
        m_transport.reset();
        reconnect = std::move(m_reconnectTask);
        m_reconnectTask.reset();
        receive = m_receiveTask;
    }
    recordConnection(LiveTraceLevel::info, "Closing Gemini Live websocket", {});
    if (reconnect)
        reconnect->cancel();
    if (receive)
        receive->cancel();
    if (transport)
        transport->close();
    failTransportWaiters(std::make_exception_ptr(LiveSessionError::notConnected()));
    m_events.finish();
}

// --- trace contexts ----------------------------------------------------------------

void GeminiLiveSession::recordOutboundTraceContext(const JSONValue &message)
{
    OutboundTraceContext context{Clock::now(), LiveTraceSummaries::outboundMessageTraceMetadata(message)};
    bool isText = false;
    if (const JSONValue *r = message["realtime_input"]) {
        const JSONValue *text = (*r)["text"];
        isText = text && text->stringValue();
    }
    if (!isText)
        isText = LiveTraceSummaries::outboundClientContentText(message).has_value();
    std::lock_guard lock(m_lock);
    if (isText)
        m_lastTextOutboundTraceContext = context;
    m_lastOutboundTraceContext = std::move(context);
}

TraceMetadata GeminiLiveSession::outboundTraceMetadata() const
{
    std::optional<OutboundTraceContext> last, lastText;
    {
        std::lock_guard lock(m_lock);
        last = m_lastOutboundTraceContext;
        lastText = m_lastTextOutboundTraceContext;
    }
    TraceMetadata out;
    const auto now = Clock::now();
    auto add = [&out, now](const std::optional<OutboundTraceContext> &context, const std::string &prefix) {
        if (!context)
            return;
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - context->sentAt).count();
        out[prefix + "_age_ms"] = std::to_string(std::max<int64_t>(0, age));
        for (const auto &[k, v] : context->metadata)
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
    for (auto &[k, v] : outboundTraceMetadata())
        out[k] = v;
    return out;
}
