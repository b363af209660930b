// LiveTransport over one QWebSocket. Lives on the thread that opened it (its
// session's, the main thread) and is called there only; the socket's signals
// arrive there too. TLS certificate checks stay on: no TLS error is ever ignored.
#pragma once

#include "Live/LiveTransport.h"

#include <QNetworkRequest>

#include <chrono>
#include <memory>

class WebSocketLiveTransport final : public LiveTransport {
public:
    // Starts opening request and returns at once; sends wait for the opening handshake. An opening
    // that has not finished within openingTimeout fails every send and receive, and so does a
    // peer that takes none of our pending bytes for sendTimeout.
    static std::shared_ptr<WebSocketLiveTransport>
    open(const QNetworkRequest &request, std::chrono::milliseconds openingTimeout,
         std::chrono::milliseconds sendTimeout = std::chrono::seconds(15));
    ~WebSocketLiveTransport() override;

    LiveTransportDiagnostics diagnostics() const override;
    QCoro::Task<> send(JSONValue message) override;
    QCoro::Task<> sendAudioChunk(QByteArray pcm16kMono) override;
    QCoro::Task<std::optional<JSONValue>> receive(CancellationToken token = {}) override;
    void close() override;

    struct State;

private:
    explicit WebSocketLiveTransport(std::shared_ptr<State> state) : m_state(std::move(state)) { }
    std::shared_ptr<State> m_state;
};
