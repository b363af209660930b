// The live voice proxy: a client WebSocket on "/v1/live/google/<model>" that
// carries "Authorization: Bearer <login token>" is relayed, frame by frame and
// in both directions, to the Gemini Live service with the backend's API key
// (header "x-goog-api-key"). A socket without a valid token, on another path,
// or while no API key is configured is closed at once with a reason that says
// why. Main thread.
#pragma once

#include "BackendLog.h"

#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWebSocket;

class LiveProxy : public QObject {
    Q_OBJECT

public:
    struct Settings {
        // The voice service's WebSocket base (no path); wss, or ws on the loopback interface.
        QUrl upstreamBaseURL;
        std::string apiKey;  // empty: every socket is refused
    };
    // Whether a login token belongs to an account.
    using TokenCheck = std::function<bool(const QByteArray &token)>;

    static constexpr const char *kPathPrefix = "/v1/live/google/";
    // Close codes the proxy uses on its own.
    static constexpr int kPolicyViolation = 1008;
    static constexpr int kInternalError = 1011;
    // Larger single frames from either side end the relay.
    static constexpr qint64 kMaxFrameBytes = 16 * 1024 * 1024;

    LiveProxy(Settings settings, TokenCheck tokenCheck, BackendLog &log, QObject *parent = nullptr);
    ~LiveProxy() override;

    // Takes an upgraded client socket and relays it, or closes it with the reason.
    void accept(std::unique_ptr<QWebSocket> client);

    int openRelayCount() const { return int(m_relays.size()); }
    quint64 framesToUpstream() const { return m_framesToUpstream; }
    quint64 framesToClients() const { return m_framesToClients; }

    // The upstream address for a model: the service's bidirectional endpoint, version
    // "v1alpha" for "2.5" models, "v1beta" otherwise.
    static QUrl upstreamURL(const QUrl &base, const QString &model);

private:
    struct Relay;
    void refuse(QWebSocket *client, int code, const QString &reason, const QString &logLine);
    void finish(Relay *relay);

    Settings m_settings;
    TokenCheck m_tokenCheck;
    BackendLog &m_log;
    std::vector<std::unique_ptr<Relay>> m_relays;
    std::vector<std::unique_ptr<QWebSocket>> m_closing;
    quint64 m_framesToUpstream = 0;
    quint64 m_framesToClients = 0;
    quint64 m_nextRelayId = 1;
};
