// The client of one live voice conversation with the Gemini Live service: opens
// the WebSocket (directly or through the account proxy), sends the setup, turns
// server messages into LiveEvent values on one stream, sends in order through
// one queue and reconnects by itself within a deadline while sends wait.
//
// Threads: lives on the thread that created it, the main thread, and is called
// there only; a caller on another thread hops over (QMetaObject::invokeMethod).
// Its receive loop, reconnect and sockets run on that thread too, so its state
// needs no lock. Create with create(); the receive loop keeps a connected
// session alive, so it is close() that ends one.
#pragma once

#include "Live/LiveEndpoint.h"
#include "Live/LiveSendQueue.h"
#include "Live/LiveServerMessageParser.h"
#include "Live/LiveSessionConfiguration.h"
#include "Live/LiveSessionControlling.h"
#include "Live/LiveTransport.h"
#include "Async/ResumeContext.h"
#include "Trace/LiveTrace.h"

#include <QNetworkRequest>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct LiveRestoredSocket;

// Timing of the reconnect machinery; tests shorten it.
struct LiveSessionOptions {
    // A reconnect must succeed within this window after the first failure (after the delay of an
    // announced disconnect).
    std::chrono::milliseconds reconnectWindow{15000};
    // Longest pause between two failed attempts.
    std::chrono::milliseconds attemptPacing{500};
    // How long a new socket may take to finish its opening handshake.
    std::chrono::milliseconds openingTimeout{60000};
    // How long the socket may take none of the bytes waiting to go out before it counts as failed.
    std::chrono::milliseconds sendTimeout{15000};
    // Base of the direct endpoint (the Gemini Live service itself).
    QUrl directBaseURL = LiveEndpoint::defaultDirectBaseURL();
    // Opens one connection for a request; empty: a WebSocketLiveTransport. An in-memory one lets
    // the session's state machine run without a socket.
    std::function<LiveTransportPtr(const QNetworkRequest &request)> openTransport;
};

class GeminiLiveSession final : public LiveSessionControlling, public std::enable_shared_from_this<GeminiLiveSession> {
public:
    enum class ConnectionState { open, reconnecting, closed };
    // starting: an activity start is queued but has not gone out yet.
    enum class InputAudioActivity { idle, starting, started };

    static std::shared_ptr<GeminiLiveSession> create(LiveEndpoint endpoint, LiveSessionConfiguration configuration,
                                                     LiveTraceRecorderPtr trace = nullptr,
                                                     LiveSessionOptions options = {});
    // The direct endpoint with this API key.
    static std::shared_ptr<GeminiLiveSession> create(std::string apiKey, LiveSessionConfiguration configuration,
                                                     LiveTraceRecorderPtr trace = nullptr,
                                                     LiveSessionOptions options = {});
    ~GeminiLiveSession() override;

    AsyncStream<LiveEvent> events() const override { return m_events; }

    // Opens the first socket and hands it the setup; returns without waiting for "setupComplete".
    QCoro::Task<> connect(LiveHeaders additionalHeaders) override;
    using LiveSessionControlling::connect;

    QCoro::Task<> sendText(std::string text, CancellationToken token = {}) override;
    QCoro::Task<> appendInputAudio(QByteArray pcm, CancellationToken token = {}) override;
    // Opens an activity of the user's speech; does nothing while one is open.
    QCoro::Task<> beginInputAudio(CancellationToken token = {});
    QCoro::Task<> commitInputAudio(bool beginResponse, CancellationToken token = {}) override;
    QCoro::Task<> sendToolResult(std::string callId, std::string output, CancellationToken token = {}) override;
    using LiveSessionControlling::sendToolResultValue;
    // Ends the session at once: every waiting send fails with notConnected. Safe to call any
    // number of times.
    void close() override;

    // Turns one server message into events; never fails. Called by the receive loop.
    void handleServerMessage(const JSONValue &message);

    QUrl makeWebSocketURL() const;
    std::string redactedURLString() const;
    // The setup body for a new socket, carrying the latest resumption handle.
    JSONValue buildSetupMessage() const;

    const LiveEndpoint &endpoint() const { return m_endpoint; }
    const LiveSessionConfiguration &configuration() const { return m_configuration; }
    ConnectionState connectionState() const { return m_connectionState; }
    InputAudioActivity inputAudioActivity() const { return m_inputAudioActivity; }
    std::optional<std::string> sessionResumptionHandle() const { return m_parser.resumptionHandle(); }

private:
    using Clock = std::chrono::steady_clock;

    struct TransportWaiter {
        uint64_t id;
        OneShot<LiveTransportPtr> continuation;
    };
    // A client message on its way out. An audio chunk travels as its PCM bytes: the transport
    // writes its text straight from them, and its JSON value is built only when a trace reads it.
    struct OutboundMessage {
        JSONValue json;
        std::optional<QByteArray> audioPCM;

        JSONValue value() const;
    };
    struct OutboundTraceContext {
        Clock::time_point sentAt;
        OutboundMessage message;
    };

    GeminiLiveSession(LiveEndpoint endpoint, LiveSessionConfiguration configuration, LiveTraceRecorderPtr trace,
                      LiveSessionOptions options);

    // Connection and reconnect (GeminiLiveSession.cpp).
    LiveTransportPtr openTransport(const LiveHeaders &headers) const;
    QCoro::Task<> sendSetup(LiveTransportPtr transport);
    QCoro::Task<> sendDirect(LiveTransportPtr transport, JSONValue message);
    LiveTransportPtr installTransport(LiveTransportPtr transport);
    void resumeTransportWaiters(const LiveTransportPtr &transport);
    void failTransportWaiters(std::exception_ptr error);
    void startReceiveLoop(LiveTransportPtr transport);
    static QCoro::Task<> runReceiveLoop(std::weak_ptr<GeminiLiveSession> weak, LiveTransportPtr transport,
                                        CancellationToken token);
    void handleInboundMessage(const JSONValue &message);
    bool invalidateTransport(const LiveTransportPtr &transport, const std::string &reason);
    void scheduleReconnect(const std::string &reason, double delaySeconds);
    static QCoro::Task<> runReconnect(std::weak_ptr<GeminiLiveSession> weak, CancellationToken token,
                                      std::string reason, double delaySeconds);
    static QCoro::Task<LiveRestoredSocket> restoreSocket(std::weak_ptr<GeminiLiveSession> weak, LiveHeaders headers,
                                                         Clock::time_point deadline, CancellationToken token);
    QCoro::Task<LiveTransportPtr> waitForAvailableTransport(std::string reason, CancellationToken token);
    void failReconnect(std::exception_ptr error, const std::string &errorText);
    void recordOutboundTraceContext(const OutboundMessage &message);
    TraceMetadata outboundTraceMetadata() const;
    TraceMetadata transportFailureMetadata(const LiveTransportPtr &transport, const std::string &reason,
                                           std::exception_ptr error) const;
    void recordConnection(LiveTraceLevel level, std::string_view message, TraceMetadata metadata,
                          LiveTraceDirection direction = LiveTraceDirection::internalEvent) const;
    bool isClosed() const { return m_connectionState == ConnectionState::closed; }
    void emitEvent(LiveEvent event);

    // Sending (GeminiLiveSessionSending.cpp).
    QCoro::Task<> enqueueSend(OutboundMessage message, CancellationToken token);
    QCoro::Task<> sendWithReconnect(OutboundMessage message, CancellationToken token);
    static QCoro::Task<> runQueuedSend(std::weak_ptr<GeminiLiveSession> weak, OutboundMessage message,
                                       CancellationToken token);
    // Queues an activity start or end; if it never goes out, `undo` runs before the error is rethrown.
    QCoro::Task<> enqueueActivityChange(LiveSendQueue::Operation operation, CancellationToken token,
                                        std::function<void()> undo);
    static QCoro::Task<> runActivityStart(std::weak_ptr<GeminiLiveSession> weak, uint64_t activityId,
                                          CancellationToken token);
    static QCoro::Task<> runActivityEnd(std::weak_ptr<GeminiLiveSession> weak, uint64_t activityId,
                                        CancellationToken token);
    void beginResponse();

    const LiveEndpoint m_endpoint;
    const LiveSessionConfiguration m_configuration;
    const LiveTraceRecorderPtr m_trace;
    const LiveSessionOptions m_options;
    const ResumeContext m_home;
    AsyncStream<LiveEvent> m_events;
    LiveSendQueue m_sendQueue;
    LiveServerMessageParser m_parser;

    LiveTransportPtr m_transport;
    std::optional<CancellationSource> m_receiveTask;
    std::optional<CancellationSource> m_reconnectTask;
    std::optional<Clock::time_point> m_reconnectDeadline;
    std::string m_reconnectReason = "transport disconnected";
    std::vector<TransportWaiter> m_transportWaiters;
    uint64_t m_nextWaiterId = 1;
    LiveHeaders m_connectionHeaders;
    ConnectionState m_connectionState = ConnectionState::closed;
    // The activity as callers see it: begin/commit pair up against this.
    InputAudioActivity m_inputAudioActivity = InputAudioActivity::idle;
    uint64_t m_activityId = 0;
    // The activity whose start has really gone out and whose end has not: a new socket must
    // reopen it before the queued audio reaches it.
    std::optional<uint64_t> m_activityOpenOnWire;
    std::optional<OutboundTraceContext> m_lastOutboundTraceContext;
    std::optional<OutboundTraceContext> m_lastTextOutboundTraceContext;
};
