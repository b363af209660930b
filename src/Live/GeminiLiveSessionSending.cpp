// Ordered sending: every message but the setup goes through the session's one
// queue, waits for a socket when none is up and is sent again on the next one
// when its socket fails.
#include "Live/GeminiLiveSession.h"

#include "Live/LiveErrorDescription.h"
#include "Live/LiveSessionError.h"
#include "Live/LiveTraceSummaries.h"
#include "JSON/JSONValue.h"

namespace {
constexpr const char *kSentMessage = "Sent realtime message";
}

// Plain functions, not coroutines, on the way to the queue: each frame of audio passes here fifty
// times a second, and every coroutine level is an allocation and a resumption more.
QCoro::Task<> GeminiLiveSession::enqueueSend(OutboundMessage message, CancellationToken token)
{
    std::weak_ptr<GeminiLiveSession> weak = weak_from_this();
    LiveSendQueue::Operation operation = [weak, message = std::move(message), token] {
        return runQueuedSend(weak, message, token);
    };
    return m_sendQueue.enqueue(std::move(operation), std::move(token));
}

QCoro::Task<> GeminiLiveSession::runQueuedSend(std::weak_ptr<GeminiLiveSession> weak, OutboundMessage message,
                                               CancellationToken token)
{
    auto self = weak.lock();
    if (!self)
        throw LiveSessionError::notConnected();
    return self->sendWithReconnect(std::move(message), std::move(token));
}

QCoro::Task<> GeminiLiveSession::sendWithReconnect(OutboundMessage message, CancellationToken token)
{
    auto self = shared_from_this();
    for (;;) {
        if (token.isCancelled())
            throw LiveSessionError::notConnected();
        LiveTransportPtr transport = m_transport;
        if (!transport) {
            std::string reason = "send waiting for reconnect";
            CancellationToken waitToken = token;
            transport = co_await waitForAvailableTransport(std::move(reason), std::move(waitToken));
            token.throwIfCancelled();
        }

        recordOutboundTraceContext(message);
        // Audio chunks are never traced one by one.
        if (m_trace && !message.audioPCM)
            LiveTraceSummaries::recordOutboundMessage(*m_trace, message.json, kSentMessage);
        std::exception_ptr error;
        try {
            QCoro::Task<> sending =
                message.audioPCM ? transport->sendAudioChunk(*message.audioPCM) : transport->send(message.json);
            co_await std::move(sending);
            co_return;
        } catch (const JSONEncodingError &) {
            // Not the socket's fault: another socket would refuse it just the same.
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        recordConnection(LiveTraceLevel::warning, "Gemini Live send failed; reconnecting",
                         transportFailureMetadata(transport, "send failed", error), LiveTraceDirection::outbound);
        if (invalidateTransport(transport, "send failed: " + describeLiveError(error).text))
            scheduleReconnect("send failed", 0);
    }
}

void GeminiLiveSession::beginResponse()
{
    emitEvent(LiveEvent::responseStarted(m_parser.beginResponse()));
}

QCoro::Task<> GeminiLiveSession::sendText(std::string text, CancellationToken token)
{
    auto self = shared_from_this();
    beginResponse();
    OutboundMessage message{LiveWireMessages::clientContent(text), std::nullopt};
    co_await enqueueSend(std::move(message), std::move(token));
}

QCoro::Task<> GeminiLiveSession::appendInputAudio(QByteArray pcm, CancellationToken token)
{
    auto self = shared_from_this();
    OutboundMessage message{JSONValue(), std::move(pcm)};
    co_await enqueueSend(std::move(message), std::move(token));
}

QCoro::Task<> GeminiLiveSession::beginInputAudio(CancellationToken token)
{
    auto self = shared_from_this();
    if (m_inputAudioActivity != InputAudioActivity::idle)
        co_return;
    const uint64_t activityId = ++m_activityId;
    m_inputAudioActivity = InputAudioActivity::starting;
    std::weak_ptr<GeminiLiveSession> weak = weak_from_this();
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await expression twice.
    LiveSendQueue::Operation operation = [weak, activityId, token] {
        return runActivityStart(weak, activityId, token);
    };
    std::function<void()> undo = [this, activityId] {
        // Only a start that has gone out opens the activity; a later begin must try again.
        if (m_activityId == activityId && m_inputAudioActivity == InputAudioActivity::starting)
            m_inputAudioActivity = InputAudioActivity::idle;
    };
    co_await enqueueActivityChange(std::move(operation), token, std::move(undo));
}

QCoro::Task<> GeminiLiveSession::enqueueActivityChange(LiveSendQueue::Operation operation, CancellationToken token,
                                                       std::function<void()> undo)
{
    std::exception_ptr error;
    try {
        co_await m_sendQueue.enqueue(std::move(operation), std::move(token));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        undo();
        std::rethrow_exception(error);
    }
}

QCoro::Task<> GeminiLiveSession::runActivityStart(std::weak_ptr<GeminiLiveSession> weak, uint64_t activityId,
                                                  CancellationToken token)
{
    auto self = weak.lock();
    if (!self)
        throw LiveSessionError::notConnected();
    OutboundMessage message{LiveWireMessages::activityStart(), std::nullopt};
    co_await self->sendWithReconnect(std::move(message), std::move(token));
    self->m_activityOpenOnWire = activityId;
    if (self->m_activityId == activityId && self->m_inputAudioActivity == InputAudioActivity::starting)
        self->m_inputAudioActivity = InputAudioActivity::started;
}

QCoro::Task<> GeminiLiveSession::commitInputAudio(bool beginResponseFirst, CancellationToken token)
{
    auto self = shared_from_this();
    if (beginResponseFirst)
        beginResponse();
    if (m_inputAudioActivity == InputAudioActivity::idle)
        co_return;
    const uint64_t activityId = m_activityId;
    // Closed for callers at once, so speech that starts before this end has gone out opens a new
    // activity behind it in the queue.
    m_inputAudioActivity = InputAudioActivity::idle;
    std::weak_ptr<GeminiLiveSession> weak = weak_from_this();
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await expression twice.
    LiveSendQueue::Operation operation = [weak, activityId, token] { return runActivityEnd(weak, activityId, token); };
    std::function<void()> undo = [this, activityId] {
        // Still open: a later commit sends the end again.
        if (m_activityId == activityId && m_inputAudioActivity == InputAudioActivity::idle)
            m_inputAudioActivity = InputAudioActivity::started;
    };
    co_await enqueueActivityChange(std::move(operation), token, std::move(undo));
}

QCoro::Task<> GeminiLiveSession::runActivityEnd(std::weak_ptr<GeminiLiveSession> weak, uint64_t activityId,
                                                CancellationToken token)
{
    auto self = weak.lock();
    if (!self)
        throw LiveSessionError::notConnected();
    // Its start never went out (it failed before this end's turn): there is nothing to end.
    if (self->m_activityOpenOnWire != std::optional<uint64_t>(activityId))
        co_return;
    OutboundMessage message{LiveWireMessages::activityEnd(), std::nullopt};
    co_await self->sendWithReconnect(std::move(message), std::move(token));
    if (self->m_activityOpenOnWire == std::optional<uint64_t>(activityId))
        self->m_activityOpenOnWire.reset();
}

QCoro::Task<> GeminiLiveSession::sendToolResult(std::string callId, std::string output, CancellationToken token)
{
    auto self = shared_from_this();
    const std::string name = m_parser.toolCallName(callId).value_or("tool");
    OutboundMessage message{LiveWireMessages::toolResponse(callId, name, output), std::nullopt};
    co_await enqueueSend(std::move(message), std::move(token));
    if (m_trace)
        m_trace->record(LiveTraceLevel::debug, "tool", LiveTraceDirection::outbound, "Agent received tool result",
                        "agent_tool_result", LiveTraceSummaries::toolResultTraceSummary(callId, name, output), {});
}
