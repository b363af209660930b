#include "Live/WebSocketLiveTransport.h"

#include "Live/LiveProtocol.h"
#include "Live/LiveTraceSummaries.h"
#include "Live/LiveTransportError.h"
#include "Live/LiveWireMessages.h"
#include "Async/AsyncStream.h"
#include "Async/OneShot.h"
#include "Trace/GraphemeText.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaEnum>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QWebSocket>

#include <deque>

namespace {

std::string closeCodeName(int code)
{
    switch (code) {
    case 0:
        return "invalid";
    case 1000:
        return "normalClosure";
    case 1001:
        return "goingAway";
    case 1002:
        return "protocolError";
    case 1003:
        return "unsupportedData";
    case 1005:
        return "noStatusReceived";
    case 1006:
        return "abnormalClosure";
    case 1007:
        return "invalidFramePayloadData";
    case 1008:
        return "policyViolation";
    case 1009:
        return "messageTooBig";
    case 1010:
        return "mandatoryExtensionMissing";
    case 1011:
        return "internalServerError";
    case 1015:
        return "tlsHandshakeFailure";
    default:
        return "code" + std::to_string(code);
    }
}

std::string socketStateName(QAbstractSocket::SocketState state)
{
    const char *key = QMetaEnum::fromType<QAbstractSocket::SocketState>().valueToKey(state);
    return key ? key : "UnknownState";
}

bool isLoopbackHost(const QString &host)
{
    QHostAddress address;
    if (address.setAddress(host))
        return address.isLoopback();
    return host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0;
}

// Credentials travel in the opening request's headers: never in clear text over the network.
void checkAddressIsSafe(const QUrl &url)
{
    const QString scheme = url.scheme();
    if (scheme == QStringLiteral("wss"))
        return;
    if (scheme == QStringLiteral("ws")) {
        if (isLoopbackHost(url.host()))
            return;
        throw LiveTransportError(LiveTransportErrorDomain::transport, LiveTransportErrorCode::insecureAddress,
                                 "refusing to open unencrypted ws:// to " + url.host().toStdString() +
                                     ": credentials may only travel over wss:// (plain ws:// is allowed to loopback "
                                     "hosts only)");
    }
    throw LiveTransportError(LiveTransportErrorDomain::transport, LiveTransportErrorCode::unsupportedScheme,
                             "unsupported WebSocket scheme \"" + scheme.toStdString() + "\": expected wss://");
}

LiveTransportError closedError(const std::string &text)
{
    return LiveTransportError(LiveTransportErrorDomain::transport, LiveTransportErrorCode::closed, text);
}

}  // namespace

struct WebSocketLiveTransport::State {
    QPointer<QWebSocket> socket;
    std::string url;

    enum class Phase { connecting, open, closing, closed };
    Phase phase = Phase::connecting;
    struct Waiting {
        QString text;
        qint64 utf8Size;
        OneShot<> done;
    };
    std::deque<Waiting> waitingForOpen;
    struct InFlight {
        qint64 end;  // bytes pushed into the socket's buffer up to the end of this frame
        OneShot<> done;
    };
    std::deque<InFlight> inFlight;
    qint64 pushed = 0;
    bool closedByUs = false;
    bool hadSocketError = false;
    QPointer<QTimer> openingTimer;
    // Runs while frames wait to leave our buffers; a peer that takes nothing for this long fails
    // the connection, so a send never waits for ever.
    QPointer<QTimer> drainTimer;

    AsyncStream<QByteArray> incoming;
    // Audio chunks are written here, one after another: Qt copies a frame's text out at once.
    QString audioText;

    LiveTransportDiagnostics diagnostics;

    // flushNow false: the caller flushes once after a batch of frames.
    void write(const QString &text, qint64 utf8Size, OneShot<> done, bool flushNow = true)
    {
        QWebSocket *ws = socket.data();
        if (phase == Phase::connecting && ws) {
            waitingForOpen.push_back({text, utf8Size, std::move(done)});
            return;
        }
        if (phase != Phase::open || !ws) {
            done.trySetError(std::make_exception_ptr(closedError("The WebSocket is not open")));
            return;
        }
        const qint64 before = ws->bytesToWrite();
        const qint64 written = ws->sendTextMessage(text);
        if (written < utf8Size) {
            done.trySetError(std::make_exception_ptr(LiveTransportError(
                LiveTransportErrorDomain::socket, int(ws->error()), ws->errorString().toStdString())));
            return;
        }
        // Bytes the socket wrote out at once make this an underestimate, which only delays completion.
        pushed += std::max<qint64>(0, ws->bytesToWrite() - before);
        inFlight.push_back({pushed, std::move(done)});
        if (flushNow) {
            ws->flush();
            settleWrites();
        }
    }

    // A frame counts as sent once every byte up to its end has left the socket's buffer.
    void settleWrites()
    {
        QWebSocket *ws = socket.data();
        if (!ws)
            return;
        const qint64 pending = ws->bytesToWrite();
        const qint64 drained = pushed - pending;
        const size_t before = inFlight.size();
        while (!inFlight.empty() && (pending == 0 || inFlight.front().end <= drained)) {
            inFlight.front().done.trySet();
            inFlight.pop_front();
        }
        if (!drainTimer)
            return;
        if (inFlight.empty())
            drainTimer->stop();
        else if (inFlight.size() < before || !drainTimer->isActive())
            drainTimer->start();
    }

    void onConnected()
    {
        if (phase != Phase::connecting)
            return;
        phase = Phase::open;
        if (openingTimer)
            openingTimer->stop();
        refreshDiagnostics();
        auto waiting = std::move(waitingForOpen);
        waitingForOpen.clear();
        for (auto &w : waiting)
            write(w.text, w.utf8Size, std::move(w.done), false);
        if (QWebSocket *ws = socket.data(); ws && !inFlight.empty()) {
            ws->flush();
            settleWrites();
        }
    }

    void onError(QAbstractSocket::SocketError error)
    {
        if (phase == Phase::closed)
            return;
        hadSocketError = true;
        QWebSocket *ws = socket.data();
        const std::string text = ws ? ws->errorString().toStdString() : std::string("socket error");
        fail(std::make_exception_ptr(LiveTransportError(LiveTransportErrorDomain::socket, int(error), text)));
        // Not from inside the socket's own signal.
        if (ws)
            QTimer::singleShot(0, ws, [ws] { ws->abort(); });
    }

    void onDisconnected()
    {
        if (phase == Phase::closed)
            return;
        fail(std::make_exception_ptr(disconnectionError()));
    }

    // What ended the connection, as it really happened: Qt reports the socket's disconnection
    // before its error, and a close frame of its own like one from the server.
    LiveTransportError disconnectionError() const
    {
        QWebSocket *ws = socket.data();
        if (closedByUs)
            return closedError("The WebSocket was closed by the client");
        if (!ws)
            return closedError("The WebSocket is gone");
        const int code = int(ws->closeCode());
        const QString reason = ws->closeReason();
        // Qt leaves the close code at 1000 with no reason unless a close frame went either way.
        const bool closeFrame = code != 1000 || !reason.isEmpty();
        if (phase == Phase::connecting || !closeFrame) {
            if (ws->error() != QAbstractSocket::UnknownSocketError)
                return LiveTransportError(LiveTransportErrorDomain::socket, int(ws->error()),
                                          ws->errorString().toStdString());
            if (phase == Phase::connecting)
                return closedError("The WebSocket closed before its opening handshake finished");
        }
        std::string detail = std::to_string(code);
        if (!reason.isEmpty())
            detail += ": " + std::string(graphemePrefix(reason.toStdString(), 500));
        // Qt closes by itself, with these codes, on a frame it cannot take (invalid UTF-8, a bad
        // frame, a message too big); a server rarely sends them, so say only that it closed.
        if (code == 1002 || code == 1007 || code == 1009)
            return closedError("The WebSocket was closed on a protocol error (code " + detail + ")");
        return closedError("The server closed the WebSocket (code " + detail + ")");
    }

    void fail(std::exception_ptr error)
    {
        settleWrites();
        phase = Phase::closed;
        if (openingTimer)
            openingTimer->stop();
        if (drainTimer)
            drainTimer->stop();
        auto waiting = std::move(waitingForOpen);
        waitingForOpen.clear();
        auto flying = std::move(inFlight);
        inFlight.clear();
        for (auto &w : waiting)
            w.done.trySetError(error);
        for (auto &f : flying)
            f.done.trySetError(error);
        incoming.finish(error);
        refreshDiagnostics();
    }

    void closeFromClient()
    {
        // A socket the server already ended keeps the server's close code.
        if (closedByUs || phase == Phase::closed)
            return;
        closedByUs = true;
        QWebSocket *ws = socket.data();
        if (phase == Phase::connecting) {
            fail(std::make_exception_ptr(closedError("The WebSocket was closed by the client")));
            if (ws)
                ws->abort();
            return;
        }
        if (phase == Phase::open) {
            phase = Phase::closing;
            // Pending receives end now; frames already written still drain before the socket goes.
            incoming.finish(std::make_exception_ptr(closedError("The WebSocket was closed by the client")));
            if (ws) {
                ws->close(QWebSocketProtocol::CloseCodeGoingAway);
                settleWrites();
            }
        }
        refreshDiagnostics();
    }

    void refreshDiagnostics()
    {
        QWebSocket *ws = socket.data();
        LiveTransportDiagnostics d;
        d.url = url;
        d.taskState = ws ? socketStateName(ws->state()) : std::string("UnconnectedState");
        int code = 0;
        std::optional<std::string> reason;
        if (closedByUs) {
            code = LiveProtocol::kGoingAwayCloseCode;
        } else if (phase == Phase::closed && ws) {
            const int reported = int(ws->closeCode());
            const QString r = ws->closeReason();
            // Qt reports 1000 by default; without a close frame the closure was abnormal.
            if (reported != 1000 || !r.isEmpty() || !hadSocketError)
                code = reported;
            else
                code = 1006;
            if (!r.isEmpty())
                reason = std::string(graphemePrefix(r.toStdString(), 500));
        }
        d.closeCode = closeCodeName(code);
        d.closeCodeRawValue = code;
        d.closeReason = reason;
        diagnostics = std::move(d);
    }
};

std::shared_ptr<WebSocketLiveTransport> WebSocketLiveTransport::open(const QNetworkRequest &request,
                                                                     std::chrono::milliseconds openingTimeout,
                                                                     std::chrono::milliseconds sendTimeout)
{
    checkAddressIsSafe(request.url());

    auto state = std::make_shared<State>();
    state->url = request.url().toString(QUrl::FullyEncoded).toStdString();
    state->diagnostics.url = state->url;
    state->diagnostics.taskState = socketStateName(QAbstractSocket::ConnectingState);
    state->diagnostics.closeCode = closeCodeName(0);
    state->diagnostics.closeCodeRawValue = 0;

    auto *ws = new QWebSocket();
    state->socket = ws;

    QObject::connect(ws, &QWebSocket::connected, ws, [state] { state->onConnected(); });
    QObject::connect(ws, &QWebSocket::disconnected, ws, [state] { state->onDisconnected(); });
    QObject::connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), ws,
                     [state](QAbstractSocket::SocketError e) { state->onError(e); });
    QObject::connect(ws, &QWebSocket::textMessageReceived, ws,
                     [state](const QString &message) { state->incoming.yield(message.toUtf8()); });
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, ws,
                     [state](const QByteArray &message) { state->incoming.yield(message); });
    QObject::connect(ws, &QWebSocket::bytesWritten, ws, [state] { state->settleWrites(); });
    QObject::connect(ws, &QWebSocket::stateChanged, ws, [state] { state->refreshDiagnostics(); });

    {
        QWebSocket *socket = ws;
        auto *timer = new QTimer(socket);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, socket, [state, openingTimeout] {
            if (state->phase != State::Phase::connecting)
                return;
            const auto seconds = std::chrono::duration<double>(openingTimeout).count();
            state->fail(std::make_exception_ptr(LiveTransportError(
                LiveTransportErrorDomain::transport, LiveTransportErrorCode::openingTimedOut,
                "The WebSocket opening handshake did not finish within " + std::to_string(int(seconds)) + " seconds")));
            if (QWebSocket *s = state->socket.data())
                s->abort();
        });
        state->openingTimer = timer;
        timer->start(openingTimeout);

        auto *drain = new QTimer(socket);
        drain->setSingleShot(true);
        drain->setInterval(sendTimeout);
        QObject::connect(drain, &QTimer::timeout, socket, [state, sendTimeout] {
            if (state->phase == State::Phase::closed || state->inFlight.empty())
                return;
            const auto seconds = std::chrono::duration<double>(sendTimeout).count();
            state->fail(std::make_exception_ptr(LiveTransportError(
                LiveTransportErrorDomain::transport, LiveTransportErrorCode::sendTimedOut,
                "The WebSocket took no data for " + LiveTraceSummaries::decimalSeconds(seconds) + " seconds")));
            if (QWebSocket *s = state->socket.data())
                s->abort();
        });
        state->drainTimer = drain;
        socket->open(request);
    }
    return std::shared_ptr<WebSocketLiveTransport>(new WebSocketLiveTransport(state));
}

WebSocketLiveTransport::~WebSocketLiveTransport()
{
    // Releasing lets go of the socket; only close() ends the conversation politely.
    QWebSocket *ws = m_state->socket.data();
    if (!ws)
        return;
    // While the application object goes, Qt drops the posted events under its own lock (one of
    // them may hold the last reference to this transport): posting another would wait for ever.
    if (QCoreApplication::closingDown())
        delete ws;
    else
        ws->deleteLater();
}

LiveTransportDiagnostics WebSocketLiveTransport::diagnostics() const
{
    return m_state->diagnostics;
}

QCoro::Task<> WebSocketLiveTransport::send(JSONValue message)
{
    const std::string bytes = message.jsonData(false);
    // Qt takes text frames as QString: the one conversion also tells whether our text is UTF-8
    // (a string of ours that is not makes the frame "{}"), so the bytes are read once.
    QStringDecoder toText(QStringConverter::Utf8);
    QString text = toText(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    qint64 size = qint64(bytes.size());
    if (toText.hasError()) {
        text = QStringLiteral("{}");
        size = 2;
    }
    auto state = m_state;
    OneShot<> done;
    state->write(text, size, done);
    co_await done.wait();
}

QCoro::Task<> WebSocketLiveTransport::sendAudioChunk(QByteArray pcm16kMono)
{
    auto state = m_state;
    OneShot<> done;
    LiveWireMessages::writeAudioChunkText(state->audioText, pcm16kMono);
    // ASCII: as many UTF-8 bytes as characters.
    state->write(state->audioText, state->audioText.size(), done);
    co_await done.wait();
}

QCoro::Task<std::optional<JSONValue>> WebSocketLiveTransport::receive(CancellationToken token)
{
    auto state = m_state;
    std::optional<QByteArray> frame = co_await state->incoming.next(std::move(token));
    if (!frame)
        throw closedError("The WebSocket was closed");
    co_return JSONValue::decode(std::string_view(frame->constData(), size_t(frame->size())));
}

void WebSocketLiveTransport::close()
{
    m_state->closeFromClient();
}
