/*
 * Pairs each admitted client WebSocket with one to the voice service and copies frames between
 * them. accept checks path, token and API key in turn: a refused socket moves to m_closing, an
 * admitted one becomes a Relay in m_relays, and signal handlers carry its traffic from then on.
 * Client frames wait in the relay until the upstream socket connects, then go out in order. When
 * one side ends, the other is closed with a code and a reason, and finish marks the relay so that
 * its handlers do nothing more until it is removed.
 */
#include "LiveProxy.h"

#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <deque>

namespace {

// Codes a peer may put in a close frame (1005, 1006 and 1015 only describe what happened locally).
bool sendableCloseCode(int code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::optional<QByteArray> bearerToken(const QNetworkRequest &request)
{
    const QByteArray header = request.rawHeader("Authorization").trimmed();
    static const QByteArray prefix("Bearer ");
    // The match is case-sensitive and includes the space. A header of just "Bearer " loses that
    // space to trimming and is refused here.
    if (!header.startsWith(prefix))
        return std::nullopt;
    QByteArray token = header.mid(prefix.size()).trimmed();
    if (token.isEmpty())
        return std::nullopt;
    return token;
}

}  // namespace

// Owns both sockets of one relay. It is allocated on its own, so its address stays valid for the
// handlers' raw pointers while the m_relays vector grows or shrinks.
struct LiveProxy::Relay {
    quint64 id = 0;
    QString model;
    std::unique_ptr<QWebSocket> client;
    std::unique_ptr<QWebSocket> upstream;
    // Never goes back to false, which lets upstreamEnded tell a failed connection from one that
    // was open and closed.
    bool upstreamOpen = false;
    // Client frames that came before the upstream socket was open (the setup, at least).
    std::deque<std::pair<bool, QByteArray>> pending;
    bool finished = false;
};

LiveProxy::LiveProxy(Settings settings, TokenCheck tokenCheck, BackendLog &log, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_tokenCheck(std::move(tokenCheck)), m_log(log)
{
}

LiveProxy::~LiveProxy()
{
    for (auto &relay : m_relays) {
        // The flag and the disconnects come before the aborts, as an abort can emit disconnected,
        // and its handler would then call finish on a proxy that is being destroyed.
        relay->finished = true;
        relay->client->disconnect(this);
        relay->upstream->disconnect(this);
        relay->client->abort();
        relay->upstream->abort();
    }
}

QUrl LiveProxy::upstreamURL(const QUrl &base, const QString &model)
{
    const QString version = model.contains(QLatin1String("2.5")) ? QStringLiteral("v1alpha") : QStringLiteral("v1beta");
    QUrl url = base;
    QString path = url.path();
    // A base path of "/" is cut to nothing, so the result starts with "/ws/" and not "//ws/".
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/ws/google.ai.generativelanguage.") + version +
                QStringLiteral(".GenerativeService.BidiGenerateContent"));
    url.setQuery(QString());
    return url;
}

void LiveProxy::refuse(QWebSocket *client, int code, const QString &reason, const QString &logLine)
{
    m_log.warning(QStringLiteral("Live proxy refused a socket: ") + logLine);
    client->close(QWebSocketProtocol::CloseCode(code), reason);
}

void LiveProxy::accept(std::unique_ptr<QWebSocket> client)
{
    // A message can be split over several frames, so both sizes need the limit.
    client->setMaxAllowedIncomingMessageSize(quint64(kMaxFrameBytes));
    client->setMaxAllowedIncomingFrameSize(quint64(kMaxFrameBytes));
    const QNetworkRequest request = client->request();
    const QString path = client->requestUrl().path();
    const QString prefix = QString::fromLatin1(kPathPrefix);
    const QString model = path.startsWith(prefix) ? path.mid(prefix.size()) : QString();

    // Refused sockets are kept until the peer answers the close (or 5 s pass), then dropped.
    auto refuseAndKeep = [this, &client](int code, const QString &reason, const QString &logLine) {
        // The raw pointer is taken before the socket moves into m_closing at the end. After that
        // client is empty, so each caller returns right away.
        QWebSocket *socket = client.get();
        connect(socket, &QWebSocket::disconnected, this,
                [this, socket] { std::erase_if(m_closing, [socket](const auto &s) { return s.get() == socket; }); });
        // The socket is the timer's context, so the timer dies with it if the peer answers sooner.
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
        refuse(socket, code, reason, logLine);
        m_closing.push_back(std::move(client));
    };

    // Another path leaves the model empty and ends here too. "/v1/live/google/a/b" gives "a/b" and
    // is refused for the slash.
    if (model.isEmpty() || model.contains(QLatin1Char('/'))) {
        refuseAndKeep(kPolicyViolation, QStringLiteral("Unknown live proxy path; expected /v1/live/google/<model>."),
                      QStringLiteral("path ") + path.left(200));
        return;
    }
    const std::optional<QByteArray> token = bearerToken(request);
    if (!token) {
        refuseAndKeep(kPolicyViolation, QStringLiteral("Missing login token (Authorization: Bearer <token>)."),
                      QStringLiteral("no token"));
        return;
    }
    if (!m_tokenCheck(*token)) {
        refuseAndKeep(kPolicyViolation, QStringLiteral("Invalid login token. Sign in again."),
                      QStringLiteral("unknown token"));
        return;
    }
    // Checked last, so only a client with a valid token learns that the key is missing.
    if (m_settings.apiKey.empty()) {
        refuseAndKeep(kInternalError,
                      QStringLiteral("The account backend has no Gemini API key: set GEMINI_API_KEY and restart "
                                     "torvane-backend."),
                      QStringLiteral("GEMINI_API_KEY is not set"));
        return;
    }

    auto relay = std::make_unique<Relay>();
    Relay *r = relay.get();
    r->id = m_nextRelayId++;
    r->model = model;
    r->client = std::move(client);
    r->upstream = std::make_unique<QWebSocket>();
    r->upstream->setMaxAllowedIncomingMessageSize(quint64(kMaxFrameBytes));
    r->upstream->setMaxAllowedIncomingFrameSize(quint64(kMaxFrameBytes));
    // The list takes ownership before any signal is connected, because finish looks for the relay
    // there; r stays usable after the move.
    m_relays.push_back(std::move(relay));

    QWebSocket *clientSocket = r->client.get();
    QWebSocket *upstreamSocket = r->upstream.get();

    // Shared by the text and binary handlers. Text travels as UTF-8 bytes with binary set to
    // false, so a single queue keeps the order of mixed frames.
    auto fromClient = [this, r](bool binary, const QByteArray &frame) {
        if (r->finished)
            return;
        if (!r->upstreamOpen) {
            r->pending.emplace_back(binary, frame);
            return;
        }
        ++m_framesToUpstream;
        if (binary)
            r->upstream->sendBinaryMessage(frame);
        else
            r->upstream->sendTextMessage(QString::fromUtf8(frame));
    };
    connect(clientSocket, &QWebSocket::textMessageReceived, this,
            [fromClient](const QString &text) { fromClient(false, text.toUtf8()); });
    connect(clientSocket, &QWebSocket::binaryMessageReceived, this,
            [fromClient](const QByteArray &bytes) { fromClient(true, bytes); });
    connect(upstreamSocket, &QWebSocket::textMessageReceived, this, [this, r](const QString &text) {
        if (r->finished)
            return;
        ++m_framesToClients;
        r->client->sendTextMessage(text);
    });
    connect(upstreamSocket, &QWebSocket::binaryMessageReceived, this, [this, r](const QByteArray &bytes) {
        if (r->finished)
            return;
        ++m_framesToClients;
        r->client->sendBinaryMessage(bytes);
    });
    connect(upstreamSocket, &QWebSocket::connected, this, [this, r] {
        if (r->finished)
            return;
        r->upstreamOpen = true;
        // The oldest frame goes first: with a setup text and two binary frames waiting, the three
        // are sent in that order and the counter rises by three. Frames are counted when sent, not
        // when queued.
        while (!r->pending.empty()) {
            auto [binary, frame] = std::move(r->pending.front());
            r->pending.pop_front();
            ++m_framesToUpstream;
            if (binary)
                r->upstream->sendBinaryMessage(frame);
            else
                r->upstream->sendTextMessage(QString::fromUtf8(frame));
        }
    });
    // A failed connection may raise both error and disconnected; the finished flag makes the
    // second call do nothing.
    auto upstreamEnded = [this, r] {
        if (r->finished)
            return;
        if (!r->upstreamOpen) {
            const QString reason =
                QStringLiteral("The voice service could not be reached: ") + r->upstream->errorString();
            m_log.warning(QStringLiteral("Live relay %1: %2").arg(r->id).arg(reason));
            // The WebSocket protocol leaves 123 bytes of a close frame for the reason; the text is
            // cut to 120 characters first.
            r->client->close(QWebSocketProtocol::CloseCode(kInternalError), reason.left(120));
        } else {
            // A 1000 from the service reaches the client unchanged, while 1006, a connection lost
            // without a close frame, may not be sent and becomes 1011.
            const int code = int(r->upstream->closeCode());
            m_log.info(QStringLiteral("Live relay %1: the voice service closed (%2)").arg(r->id).arg(code));
            r->client->close(QWebSocketProtocol::CloseCode(sendableCloseCode(code) ? code : kInternalError),
                             r->upstream->closeReason().left(120));
        }
        finish(r);
    };
    connect(upstreamSocket, &QWebSocket::disconnected, this, upstreamEnded);
    connect(upstreamSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [r, upstreamEnded](QAbstractSocket::SocketError) {
                // Once open, the disconnected signal follows and carries the close code.
                if (!r->upstreamOpen)
                    upstreamEnded();
            });
    connect(clientSocket, &QWebSocket::disconnected, this, [this, r] {
        if (r->finished)
            return;
        const int code = int(r->client->closeCode());
        m_log.info(QStringLiteral("Live relay %1: the client closed (%2)").arg(r->id).arg(code));
        // A client that vanished (1006) or gave no code (1005) is reported upstream as a normal
        // close, 1000.
        r->upstream->close(QWebSocketProtocol::CloseCode(sendableCloseCode(code) ? code : 1000),
                           r->client->closeReason().left(120));
        finish(r);
    });

    QNetworkRequest upstreamRequest(upstreamURL(m_settings.upstreamBaseURL, model));
    // This request is built afresh, so the client's Authorization header with its login token does
    // not travel to the service.
    upstreamRequest.setRawHeader("x-goog-api-key", QByteArray::fromStdString(m_settings.apiKey));
    m_log.info(QStringLiteral("Live relay %1 opened for model %2").arg(r->id).arg(model.left(100)));
    // Opened only after all handlers are connected, so none of the socket's signals is missed.
    upstreamSocket->open(upstreamRequest);
}

void LiveProxy::finish(Relay *relay)
{
    relay->finished = true;
    // Frames still waiting for the upstream socket are dropped, not sent.
    relay->pending.clear();
    // Both sockets stay until their close handshakes end; then the relay is dropped from the next turn of
    // the event loop (not from inside a signal of its own socket).
    QTimer::singleShot(0, this, [this, relay] {
        // The captured pointer is only compared until it is found in the list, so a relay that is
        // already gone is not touched.
        auto it = std::find_if(m_relays.begin(), m_relays.end(), [relay](const auto &r) { return r.get() == relay; });
        if (it == m_relays.end())
            return;
        std::unique_ptr<Relay> owned = std::move(*it);
        m_relays.erase(it);
        // The sockets outlive the relay, which is freed when this lambda returns. With the proxy
        // as parent they are destroyed with it at the latest.
        QWebSocket *client = owned->client.release();
        QWebSocket *upstream = owned->upstream.release();
        client->setParent(this);
        upstream->setParent(this);
        // The handlers hold a pointer to the relay, so they must be cut off before it is freed.
        client->disconnect(this);
        upstream->disconnect(this);
        // Let the close handshakes finish, then free the sockets.
        for (QWebSocket *socket : {client, upstream}) {
            // Such a socket will not emit disconnected again, so waiting for the signal would
            // leave it until the proxy itself goes.
            if (socket->state() == QAbstractSocket::UnconnectedState) {
                socket->deleteLater();
                continue;
            }
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            // Limits the wait for a peer that never answers. The abort may already trigger
            // deleteLater through the signal; a second call does no harm.
            QTimer::singleShot(5000, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
        }
    });
}
