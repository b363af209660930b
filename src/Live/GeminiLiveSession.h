// The client of one live voice conversation with the Gemini Live service: opens
// the WebSocket (directly or through the account proxy), sends the setup, turns
// server messages into LiveEvent values on one stream, sends in order through
// one queue and reconnects by itself within a deadline while sends wait.
//
// Thread-safety: every operation may be called from any thread that runs a Qt
// event loop; state is guarded by one mutex held only for short updates. The
// session's own tasks (receive loop, reconnect) and its sockets live on the
// thread that created it. Create with create(); the receive loop keeps a
// connected session alive, so it is close() that ends one.
#pragma once

#include "Live/LiveEndpoint.h"
#include "Live/LiveSendQueue.h"
#include "Live/LiveSessionConfiguration.h"
#include "Live/LiveSessionControlling.h"
#include "Live/LiveTransport.h"
#include "Async/ResumeContext.h"
#include "Trace/LiveTrace.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThread;

// Timing of the reconnect machinery; tests shorten it.
struct LiveSessionOptions {
    // A reconnect must succeed within this window after the first failure (after the delay of an
    // announced disconnect).
    std::chrono::milliseconds reconnectWindow{15000};
    // Longest pause between two failed attempts.
    std::chrono::milliseconds attemptPacing{500};
    // How long a new socket may take to finish its opening handshake.
    std::chrono::milliseconds openingTimeout{60000};
    // Base of the direct endpoint (the Gemini Live service itself).
    QUrl directBaseURL = LiveEndpoint::defaultDirectBaseURL();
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
    // Ends the session at once; safe to call any number of times.
    void close() override;

    // Turns one server message into events; never fails. Called by the receive loop.
    void handleServerMessage(const JSONValue &message);

    QUrl makeWebSocketURL() const;
    std::string redactedURLString() const;
    // The setup body for a new socket, carrying the latest resumption handle.
    JSONValue buildSetupMessage() const;

    const LiveEndpoint &endpoint() const { return m_endpoint; }
    const LiveSessionConfiguration &configuration() const { return m_configuration; }
    ConnectionState connectionState() const;
    InputAudioActivity inputAudioActivity() const;
    std::optional<std::string> sessionResumptionHandle() const;

private:
    using Clock = std::chrono::steady_clock;

    struct ResponseDraft {
        std::string id;
        std::string inputTranscript;
        std::string outputText;
        std::optional<JSONValue> pendingUsage;
    };
    struct CompletedResponse {
        std::string id;
        std::string inputTranscript;
        std::string outputText;
        std::optional<LiveUsage> usage;
    };
    struct TransportWaiter {
        uint64_t id;
        OneShot<LiveTransportPtr> continuation;
    };
    struct OutboundTraceContext {
        Clock::time_point sentAt;
        TraceMetadata metadata;
    };

    GeminiLiveSession(LiveEndpoint endpoint, LiveSessionConfiguration configuration, LiveTraceRecorderPtr trace,
                      LiveSessionOptions options);

    // Connection (GeminiLiveSession.cpp).
    LiveTransportPtr openTransport(const LiveHeaders &headers) const;
    QCoro::Task<> sendSetup(LiveTransportPtr transport);
    QCoro::Task<> sendDirect(LiveTransportPtr transport, JSONValue message);
    LiveTransportPtr installTransportLocked(LiveTransportPtr transport);
    void resumeTransportWaiters(const LiveTransportPtr &transport);
    void failTransportWaiters(std::exception_ptr error);
    void startReceiveLoop(LiveTransportPtr transport);
    static QCoro::Task<> runReceiveLoop(std::weak_ptr<GeminiLiveSession> weak, LiveTransportPtr transport,
                                        CancellationToken token);
    bool invalidateTransport(const LiveTransportPtr &transport, const std::string &reason);
    void scheduleReconnect(const std::string &reason, double delaySeconds);
    static QCoro::Task<> runReconnect(std::weak_ptr<GeminiLiveSession> weak, CancellationToken token,
                                      std::string reason, double delaySeconds);
    QCoro::Task<LiveTransportPtr> waitForAvailableTransport(std::string reason, CancellationToken token);
    void failReconnect(std::exception_ptr error, const std::string &errorText);
    void recordOutboundTraceContext(const JSONValue &message);
    TraceMetadata outboundTraceMetadata() const;
    TraceMetadata transportFailureMetadata(const LiveTransportPtr &transport, const std::string &reason,
                                           std::exception_ptr error) const;
    void recordConnection(LiveTraceLevel level, std::string_view message, TraceMetadata metadata,
                          LiveTraceDirection direction = LiveTraceDirection::internalEvent) const;
    bool isClosed() const;
    void post(std::function<void()> fn) const;

    // Sending (GeminiLiveSessionSending.cpp).
    QCoro::Task<> enqueueSend(JSONValue message, CancellationToken token);
    QCoro::Task<> sendWithReconnect(JSONValue message, CancellationToken token);
    static QCoro::Task<> runQueuedSend(std::weak_ptr<GeminiLiveSession> weak, JSONValue message,
                                       CancellationToken token);
    // Queues an activity start or end; if it never goes out, `undoUnderLock` runs under m_lock before
    // the error is rethrown.
    QCoro::Task<> enqueueActivityChange(LiveSendQueue::Operation operation, CancellationToken token,
                                        std::function<void()> undoUnderLock);
    static QCoro::Task<> runActivityStart(std::weak_ptr<GeminiLiveSession> weak, uint64_t activityId,
                                          CancellationToken token);
    static QCoro::Task<> runActivityEnd(std::weak_ptr<GeminiLiveSession> weak, uint64_t activityId,
                                        CancellationToken token);
    void beginResponse();

    // Server messages (GeminiLiveSessionServerMessages.cpp).
    void emitEvent(LiveEvent event);
    void handleResumptionUpdate(const JSONValue &update);
    void handleGoAway(const JSONValue &goAway);
    void handleToolCall(const JSONValue &toolCall);
    void handleServerContent(const JSONValue &content);
    void addInputTranscript(const std::string &text);
    std::string addOutputText(const std::string &text);
    void setPendingUsage(const JSONValue &usage);
    std::string currentResponseId() const;
    CompletedResponse finishResponse();

    const LiveEndpoint m_endpoint;
    const LiveSessionConfiguration m_configuration;
    const LiveTraceRecorderPtr m_trace;
    const LiveSessionOptions m_options;
    const ResumeContext m_home;
    QThread *const m_homeThread;
    AsyncStream<LiveEvent> m_events;
    LiveSendQueue m_sendQueue;

    mutable std::mutex m_lock;
    LiveTransportPtr m_transport;
    std::optional<CancellationSource> m_receiveTask;
    std::optional<CancellationSource> m_reconnectTask;
    std::optional<Clock::time_point> m_reconnectDeadline;
    std::string m_reconnectReason = "transport disconnected";
    std::vector<TransportWaiter> m_transportWaiters;
    uint64_t m_nextWaiterId = 1;
    LiveHeaders m_connectionHeaders;
    ConnectionState m_connectionState = ConnectionState::closed;
    std::optional<ResponseDraft> m_responseState;
    std::optional<std::string> m_sessionResumptionHandle;
    std::map<std::string, std::string> m_toolCallNames;
    // The activity as callers see it: begin/commit pair up against this.
    InputAudioActivity m_inputAudioActivity = InputAudioActivity::idle;
    uint64_t m_activityId = 0;
    // The activity whose start has really gone out and whose end has not: a new socket must
    // reopen it before the queued audio reaches it.
    std::optional<uint64_t> m_activityOpenOnWire;
    std::optional<OutboundTraceContext> m_lastOutboundTraceContext;
    std::optional<OutboundTraceContext> m_lastTextOutboundTraceContext;
};
