/*
 * Plays the server end of a Gemini Live WebSocket session on the loopback interface. A plain TCP
 * server takes connections first, so a bad opening request can be refused with a real HTTP status;
 * an accepted one goes on to a QWebSocketServer for the upgrade. Every upgraded socket gets a
 * lasting record in m_connections and an entry in m_live, joined by a 1-based index. Client
 * messages are classified, optionally recorded, held to the rule that setup comes first, and then
 * trigger the steps of the loaded script. The send and fault methods act on the newest open
 * socket.
 */
#include "support/live/GeminiLiveStandIn.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cmath>
#include <numbers>
#include <cstdio>

namespace {

constexpr char kProxyPrefix[] = "/v1/live/google/";
// In bytes; tested only while the blank line that ends the head has not arrived.
constexpr int kMaxRequestHead = 16 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// "2.5" anywhere in the model name selects v1alpha; other names get v1beta. inspectRequest()
// compares the result with the whole decoded path.
std::string directPath(const std::string &model)
{
    const std::string version = model.find("2.5") != std::string::npos ? "v1alpha" : "v1beta";
    return "/ws/google.ai.generativelanguage." + version + ".GenerativeService.BidiGenerateContent";
}

// Strict standard Base64: alphabet, "=" padding, length a multiple of four.
std::optional<QByteArray> strictBase64(const std::string &text)
{
    // Qt's decoder accepts text without padding, so the length is checked here: "QUI" is rejected,
    // while "QUI=" decodes to the two bytes "AB". Empty text passes and gives no bytes.
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Without the abort flag Qt skips illegal characters and would return bytes for damaged input.
    auto result = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                 QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

// Gives the frame kind that onMessage() tests and turns into script triggers. A message that is
// not an object, or is an empty one, is "invalid"; {"setup": {}} gives "setup".
std::string classify(const JSONValue &message)
{
    const auto *object = message.objectValue();
    if (!object || object->empty())
        return "invalid";
    // Looked for before the general case, so it wins over other top-level keys. When it holds
    // several of the listed parts, the first in the list decides: audio together with text gives
    // "realtime_input.audio".
    if (const JSONValue *r = message["realtime_input"]) {
        for (const char *k : {"audio", "activityStart", "activityEnd", "text", "audioStreamEnd"})
            if ((*r)[k])
                return std::string("realtime_input.") + k;
        return "realtime_input";
    }
    return object->begin()->first;
}

}  // namespace

// Working state of one upgraded socket. The index is 1-based, so its record is m_connections[index
// - 1].
struct GeminiLiveStandIn::Live {
    int index = 0;
    // Becomes null when the socket object is destroyed, while the entry stays in m_live; test it
    // before use.
    QPointer<QWebSocket> socket;
    bool setupSeen = false;
};

GeminiLiveStandIn::GeminiLiveStandIn() : GeminiLiveStandIn(Options{})
{
}

GeminiLiveStandIn::GeminiLiveStandIn(Options options)
    : m_options(std::move(options)), m_tcp(std::make_unique<QTcpServer>()),
      m_ws(std::make_unique<QWebSocketServer>(QStringLiteral("GeminiLiveStandIn"), QWebSocketServer::NonSecureMode))
{
    QObject::connect(m_tcp.get(), &QTcpServer::newConnection, m_tcp.get(), [this] { onTcpConnection(); });
    // This server is never told to listen: its connections come from inspectRequest() through
    // handleConnection().
    QObject::connect(m_ws.get(), &QWebSocketServer::newConnection, m_ws.get(), [this] { onUpgraded(); });
}

GeminiLiveStandIn::~GeminiLiveStandIn()
{
    for (auto &live : m_live)
        if (live->socket) {
            // Handlers go first, because abort() would otherwise run the disconnected handler and
            // update records during destruction.
            live->socket->disconnect();
            live->socket->abort();
            // Also cancels delayed script steps, since their timers use the socket as context
            // object.
            delete live->socket.data();
        }
    m_tcp->close();
}

bool GeminiLiveStandIn::listen(quint16 port)
{
    // Port 0 lets the system pick a free port, which port() then reports. The result is false when
    // the port cannot be bound.
    return m_tcp->listen(QHostAddress::LocalHost, port);
}

quint16 GeminiLiveStandIn::port() const
{
    return m_tcp->serverPort();
}

QUrl GeminiLiveStandIn::baseURL() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port()));
}

// Takes the 1-based connection index; refused requests never get one. The frames are copies in
// order of arrival, and there are none when recordFrames is off.
std::vector<GeminiLiveStandIn::Frame> GeminiLiveStandIn::framesOn(int connection) const
{
    std::vector<Frame> out;
    for (const auto &f : m_frames)
        if (f.connection == connection)
            out.push_back(f);
    return out;
}

// Counts records rather than sockets, so a closing connection is still counted until its
// disconnected signal arrives.
int GeminiLiveStandIn::openConnectionCount() const
{
    int n = 0;
    for (const auto &c : m_connections)
        n += c.open ? 1 : 0;
    return n;
}

void GeminiLiveStandIn::clearFrames()
{
    // m_frameCount is left alone and keeps counting across a clear.
    m_frames.clear();
}

void GeminiLiveStandIn::log(const QString &line) const
{
    if (m_options.verbose) {
        std::fprintf(stdout, "%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    }
}

// --- opening requests ----------------------------------------------------------------

void GeminiLiveStandIn::onTcpConnection()
{
    while (m_tcp->hasPendingConnections()) {
        QTcpSocket *socket = m_tcp->nextPendingConnection();
        // The request head may come in pieces; each arrival examines everything buffered so far
        // from the start.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { inspectRequest(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that came in before readyRead was connected raise no further signal, so look at
        // once.
        inspectRequest(socket);
    }
}

void GeminiLiveStandIn::inspectRequest(QTcpSocket *socket)
{
    // Peeking leaves the request in the socket. The WebSocket server must read the same bytes
    // again for its handshake, so consuming them here would break every upgrade.
    const QByteArray head = socket->peek(socket->bytesAvailable());
    const qsizetype end = head.indexOf("\r\n\r\n");
    // The head is still incomplete: wait for the next readyRead, unless it has already outgrown
    // the limit.
    if (end < 0) {
        if (head.size() > kMaxRequestHead)
            refuse(socket, 431, QStringLiteral("request head too large"), {});
        return;
    }
    const QList<QByteArray> lines = head.left(end).split('\n');
    // value() yields an empty array for a missing part, so a malformed request line ends in one of
    // the refusals below instead of an out-of-range access.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    std::map<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines without a name before the colon are skipped. Names are lower-cased because HTTP
        // treats them without regard to case; a repeated header keeps its last value.
        if (colon > 0)
            headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
    }
    const QString targetText = QString::fromLatin1(target);
    if (method != "GET") {
        refuse(socket, 405, QStringLiteral("only GET opens a WebSocket"), targetText);
        return;
    }
    // Comes before the path and credential checks, so during the window even a correct GET gets
    // 503.
    if (std::chrono::steady_clock::now() < m_refuseUntil) {
        refuse(socket, 503, QStringLiteral("refusing connections for a while"), targetText);
        return;
    }

    // The path is decoded before comparison and the query is kept raw, so that an escaped "&"
    // inside a value does not split it. "/p?x=1" gives "/p" and "x=1".
    const qsizetype q = target.indexOf('?');
    const QByteArray rawPath = q < 0 ? target : target.left(q);
    const QByteArray rawQuery = q < 0 ? QByteArray() : target.mid(q + 1);
    const std::string path = QByteArray::fromPercentEncoding(rawPath).toStdString();
    auto header = [&headers](const char *name) -> std::optional<std::string> {
        if (auto it = headers.find(name); it != headers.end())
            return it->second.toStdString();
        return std::nullopt;
    };

    // Proxy form: the model must appear both in the path and in the query. The order of checks
    // fixes the status a client sees: 404 for the model path, then 400 for the query, then 401 for
    // the token.
    if (path.rfind(kProxyPrefix, 0) == 0) {
        if (path != kProxyPrefix + m_options.model) {
            refuse(socket, 404, QStringLiteral("unknown model path"), targetText);
            return;
        }
        const QList<QByteArray> items = rawQuery.split('&');
        // Exactly one item is allowed: "model=a&x=1" splits into two and is refused. The 6 skips
        // "model=".
        if (rawQuery.isEmpty() || items.size() != 1 || !items[0].startsWith("model=") ||
            QByteArray::fromPercentEncoding(items[0].mid(6)).toStdString() != m_options.model) {
            refuse(socket, 400, QStringLiteral("the query must be exactly model=<model>"), targetText);
            return;
        }
        const auto authorization = header("authorization");
        if (!authorization) {
            refuse(socket, 401, QStringLiteral("missing Authorization"), targetText);
            return;
        }
        // An exact comparison, including the capital B and the single space.
        if (*authorization != "Bearer " + m_options.token) {
            refuse(socket, 401, QStringLiteral("invalid token"), targetText);
            return;
        }
    } else if (path == directPath(m_options.model)) {
        // Direct form: the key is taken from its header alone. A key sent in the query is refused
        // with 400 before the header is examined.
        if (!rawQuery.isEmpty()) {
            refuse(socket, 400, QStringLiteral("the direct address carries no query"), targetText);
            return;
        }
        const auto key = header("x-goog-api-key");
        if (!key || *key != m_options.apiKey) {
            refuse(socket, 401, QStringLiteral("invalid API key"), targetText);
            return;
        }
    } else {
        refuse(socket, 404, QStringLiteral("unknown path"), targetText);
        return;
    }

    // Accepted: the WebSocket server reads the same request again and upgrades.
    socket->disconnect();
    // With the handlers removed just above, later bytes on this socket, which are WebSocket
    // frames, are not parsed here as another HTTP request.
    m_ws->handleConnection(socket);
}

// Records the refusal, answers with a complete HTTP response and closes. Callers must return
// straight after it.
void GeminiLiveStandIn::refuse(QTcpSocket *socket, int status, const QString &reason, const QString &target)
{
    // Stops inspectRequest() from running again on the same unread bytes and recording a second
    // refusal.
    socket->disconnect();
    m_refusals.push_back({status, reason, target});
    log(QStringLiteral("refused %1 (%2)").arg(status).arg(reason));
    const QByteArray body = reason.toUtf8();
    socket->write("HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status) +
                  "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
    // Closes only after the response has been written out, unlike abort().
    socket->disconnectFromHost();
    // The disconnect() at the top also removed the cleanup set in onTcpConnection(), so it is
    // connected again.
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A socket that is already closed will not signal any more and has to be scheduled for
    // deletion here.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

// --- connections -------------------------------------------------------------------

void GeminiLiveStandIn::onUpgraded()
{
    while (m_ws->hasPendingConnections()) {
        QWebSocket *socket = m_ws->nextPendingConnection();
        auto live = std::make_unique<Live>();
        // The first connection gets 1. Since the number derives from the size of m_connections,
        // records must not be removed while indexes are in use.
        live->index = int(m_connections.size()) + 1;
        live->socket = socket;

        Connection info;
        info.index = live->index;
        const QUrl url = socket->request().url();
        info.path = url.path();
        info.query = url.query(QUrl::FullyEncoded);
        // inspectRequest() let through only the proxy and direct paths, so a path without the
        // proxy prefix must be the direct one.
        info.direct = !info.path.startsWith(QLatin1String(kProxyPrefix));
        for (const QByteArray &name : socket->request().rawHeaderList())
            info.headers[name.toLower()] = socket->request().rawHeader(name);
        m_connections.push_back(info);
        log(QStringLiteral("[%1] connected (%2)").arg(info.index).arg(info.direct ? "direct" : "proxy"));

        // Stays valid as m_live grows: the vector moves its unique_ptrs, not the Live objects they
        // own.
        Live *raw = live.get();
        const int index = live->index;
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [this, raw](const QString &text) { onMessage(raw, text.toUtf8(), false); });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                         [this, raw](const QByteArray &bytes) { onMessage(raw, bytes, true); });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [this, index, socket] {
            // Looked up by index on each call, because a reference kept in the lambda would dangle
            // once m_connections reallocates.
            Connection &c = m_connections[size_t(index - 1)];
            c.open = false;
            c.closeCode = int(socket->closeCode());
            log(QStringLiteral("[%1] disconnected (close code %2)").arg(index).arg(*c.closeCode));
        });
        m_live.push_back(std::move(live));
    }
}

// Handles text and binary messages alike. The frame is recorded before the protocol checks, so a
// message that gets the connection closed can still be found among the frames.
void GeminiLiveStandIn::onMessage(Live *live, const QByteArray &raw, bool binary)
{
    Frame frame;
    frame.connection = live->index;
    frame.binary = binary;
    frame.raw = raw;
    // Undecodable input is kept too: the raw bytes stay in the frame, the kind becomes "invalid"
    // and message remains unset.
    try {
        frame.message = JSONValue::decode(std::string_view(raw.constData(), size_t(raw.size())));
        frame.kind = classify(*frame.message);
    } catch (const JSONDecodingError &) {
        frame.kind = "invalid";
    }
    if (frame.kind == "realtime_input.audio") {
        // classify() returns this kind only when both keys exist, so the two lookups can be
        // dereferenced without a test.
        const JSONValue *audio = (*(*frame.message)["realtime_input"])["audio"];
        if (const JSONValue *mime = (*audio)["mimeType"]; mime && mime->stringValue())
            frame.audioMimeType = *mime->stringValue();
        // audioDecoded tells bad or missing Base64 (false) from valid data that happens to be
        // empty (true).
        if (const JSONValue *data = (*audio)["data"]; data && data->stringValue())
            if (auto bytes = strictBase64(*data->stringValue())) {
                frame.audio = *bytes;
                frame.audioDecoded = true;
            }
    }
    // Counted even when recordFrames is off.
    ++m_frameCount;
    if (frame.kind == "realtime_input.audio")
        log(QStringLiteral("[%1] %2 (%3 bytes)")
                .arg(live->index)
                .arg(QString::fromStdString(frame.kind))
                .arg(frame.audio.size()));
    else
        log(QStringLiteral("[%1] %2").arg(live->index).arg(QString::fromStdString(frame.kind)));
    // Copied because the frame may be moved away on the next line, while the kind is needed to the
    // end.
    const std::string kind = frame.kind;
    if (m_options.recordFrames)
        m_frames.push_back(std::move(frame));

    QWebSocket *socket = live->socket.data();
    if (!socket)
        return;
    // An undecodable first message breaks this rule as well. The reason is stored in the
    // connection record before the close begins.
    if (!live->setupSeen && kind != "setup") {
        m_connections[size_t(live->index - 1)].protocolViolation = QStringLiteral("first message was not setup");
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("setup must be the first message"));
        return;
    }
    if (kind == "setup") {
        if (live->setupSeen) {
            m_connections[size_t(live->index - 1)].protocolViolation = QStringLiteral("second setup");
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("setup was already sent"));
            return;
        }
        live->setupSeen = true;
        // Sent before the "setup" steps fire, so scripted messages follow setupComplete. With
        // answerSetup off, a script or sendSetupComplete() has to supply it.
        if (m_options.answerSetup)
            sendOn(socket, JSONValue::object({{"setupComplete", JSONValue(JSONValue::Object{})}}));
        fire("setup", live);
        return;
    }
    // Realtime kinds lose their prefix: "realtime_input.activityEnd" fires "activityEnd". A bare
    // "realtime_input", "invalid" and unknown kinds are recorded but trigger nothing.
    if (kind == "client_content" || kind == "tool_response")
        fire(kind, live);
    else if (kind.rfind("realtime_input.", 0) == 0)
        fire(kind.substr(std::string("realtime_input.").size()), live);
}

// Searches from the latest connection back, skipping sockets that are destroyed, closing or
// closed. Returns null when none is connected.
GeminiLiveStandIn::Live *GeminiLiveStandIn::newestOpen() const
{
    for (auto it = m_live.rbegin(); it != m_live.rend(); ++it)
        if ((*it)->socket && (*it)->socket->state() == QAbstractSocket::ConnectedState)
            return it->get();
    return nullptr;
}

bool GeminiLiveStandIn::sendOn(QWebSocket *socket, const JSONValue &message)
{
    if (!socket)
        return false;
    const std::string text = message.encode({.sortedKeys = false, .escapeSlashes = false});
    return socket->sendTextMessage(QString::fromStdString(text)) > 0;
}

// --- server messages ------------------------------------------------------------------

bool GeminiLiveStandIn::send(const JSONValue &message)
{
    Live *live = newestOpen();
    return live && sendOn(live->socket.data(), message);
}

bool GeminiLiveStandIn::sendRawText(const QString &text)
{
    Live *live = newestOpen();
    // An empty frame has zero payload bytes, so zero counts as success here, unlike in sendOn().
    return live && live->socket->sendTextMessage(text) >= 0;
}

bool GeminiLiveStandIn::sendRawBinary(const QByteArray &bytes)
{
    Live *live = newestOpen();
    return live && live->socket->sendBinaryMessage(bytes) >= 0;
}

bool GeminiLiveStandIn::sendSetupComplete()
{
    return send(JSONValue::object({{"setupComplete", JSONValue(JSONValue::Object{})}}));
}

bool GeminiLiveStandIn::sendInputTranscription(const std::string &text)
{
    return send(JSONValue::object(
        {{"serverContent", JSONValue::object({{"inputTranscription", JSONValue::object({{"text", text}})}})}}));
}

bool GeminiLiveStandIn::sendOutputTranscription(const std::string &text)
{
    return send(JSONValue::object(
        {{"serverContent", JSONValue::object({{"outputTranscription", JSONValue::object({{"text", text}})}})}}));
}

bool GeminiLiveStandIn::sendModelText(const std::string &text)
{
    return send(JSONValue::object(
        {{"serverContent",
          JSONValue::object(
              {{"modelTurn",
                JSONValue::object({{"parts", JSONValue::array({JSONValue::object({{"text", text}})})}})}})}}));
}

// Sends the whole buffer as one message, however long; the synth_audio script entry is what splits
// audio into chunks. The MIME type is passed on without being compared with the data.
bool GeminiLiveStandIn::sendAudioDelta(const QByteArray &pcm, const std::string &mimeType)
{
    const JSONValue part = JSONValue::object(
        {{"inlineData", JSONValue::object({{"mimeType", mimeType}, {"data", pcm.toBase64().toStdString()}})}});
    return send(JSONValue::object(
        {{"serverContent",
          JSONValue::object({{"modelTurn", JSONValue::object({{"parts", JSONValue::array({part})}})}})}}));
}

bool GeminiLiveStandIn::sendInterrupted()
{
    return send(JSONValue::object({{"serverContent", JSONValue::object({{"interrupted", true}})}}));
}

bool GeminiLiveStandIn::sendTurnComplete()
{
    return send(JSONValue::object({{"serverContent", JSONValue::object({{"turnComplete", true}})}}));
}

bool GeminiLiveStandIn::sendGenerationComplete()
{
    return send(JSONValue::object({{"serverContent", JSONValue::object({{"generationComplete", true}})}}));
}

bool GeminiLiveStandIn::sendUsage(int64_t prompt, int64_t response, int64_t total, int64_t thoughts)
{
    return send(JSONValue::object({{"usageMetadata",
                                    JSONValue::object({{"promptTokenCount", JSONValue(prompt)},
                                                       {"responseTokenCount", JSONValue(response)},
                                                       {"totalTokenCount", JSONValue(total)},
                                                       {"thoughtsTokenCount", JSONValue(thoughts)}})}}));
}

bool GeminiLiveStandIn::sendToolCall(const JSONValue::Array &calls)
{
    return send(JSONValue::object({{"toolCall", JSONValue::object({{"functionCalls", JSONValue(calls)}})}}));
}

bool GeminiLiveStandIn::sendResumptionUpdate(const std::string &handle, bool resumable)
{
    return send(JSONValue::object(
        {{"sessionResumptionUpdate", JSONValue::object({{"newHandle", handle}, {"resumable", resumable}})}}));
}

bool GeminiLiveStandIn::sendGoAway(const JSONValue &timeLeft)
{
    // JSON null leaves timeLeft out altogether; any other value is sent in the shape given, which
    // allows unusual types.
    if (timeLeft.isNull())
        return send(JSONValue::object({{"goAway", JSONValue(JSONValue::Object{})}}));
    return send(JSONValue::object({{"goAway", JSONValue::object({{"timeLeft", timeLeft}})}}));
}

// --- faults ----------------------------------------------------------------------------

bool GeminiLiveStandIn::abortConnection()
{
    Live *live = newestOpen();
    if (!live)
        return false;
    // Drops the connection without a WebSocket close handshake, whereas closeConnection() sends a
    // close code and reason.
    live->socket->abort();
    return true;
}

bool GeminiLiveStandIn::closeConnection(int code, const QString &reason)
{
    Live *live = newestOpen();
    if (!live)
        return false;
    live->socket->close(QWebSocketProtocol::CloseCode(code), reason);
    return true;
}

void GeminiLiveStandIn::refuseConnectionsFor(std::chrono::milliseconds duration)
{
    // Replaces any earlier window, so a shorter duration can end it sooner. Connections already
    // open are not affected.
    m_refuseUntil = std::chrono::steady_clock::now() + duration;
}

void GeminiLiveStandIn::stopRefusing()
{
    // The clock's epoch, a moment already past, so the test in inspectRequest() no longer holds.
    m_refuseUntil = {};
}

// --- script ------------------------------------------------------------------------------

void GeminiLiveStandIn::loadScript(const JSONValue &script)
{
    const JSONValue *steps = script["steps"];
    if (!steps || !steps->arrayValue())
        throw JSONDecodingError("a script is an object with a \"steps\" array");
    // Steps are collected here and installed only at the end, so a script that throws leaves the
    // previous one in force.
    std::vector<Step> parsed;
    for (const JSONValue &s : *steps->arrayValue()) {
        Step step;
        const JSONValue *on = s["on"];
        if (!on || !on->stringValue())
            throw JSONDecodingError("every step needs an \"on\" trigger");
        step.on = *on->stringValue();
        // From here on the fields are optional: one with the wrong type is ignored like a missing
        // one, and the Step default stays.
        if (const JSONValue *every = s["every"]; every && every->boolValue())
            step.every = *every->boolValue();
        if (const JSONValue *delay = s["delay_ms"]; delay && delay->intCase())
            step.delayMs = int(*delay->intCase());
        if (const JSONValue *messages = s["send"]; messages && messages->arrayValue())
            step.messages = *messages->arrayValue();
        if (const JSONValue *raw = s["raw"]; raw && raw->stringValue())
            step.raw = QString::fromStdString(*raw->stringValue());
        if (const JSONValue *action = s["action"]; action && action->stringValue())
            step.action = *action->stringValue();
        if (const JSONValue *code = s["code"]; code && code->intCase())
            step.code = int(*code->intCase());
        if (const JSONValue *reason = s["reason"]; reason && reason->stringValue())
            step.reason = QString::fromStdString(*reason->stringValue());
        parsed.push_back(std::move(step));
    }
    // Discards the fired marks of the old steps too, so loading the same script again re-arms its
    // one-time steps.
    m_steps = std::move(parsed);
}

// A ready-made script for loadScript() that answers each finished utterance, text message and tool
// result. Every step repeats, so it lasts for any number of turns.
JSONValue GeminiLiveStandIn::conversationScript()
{
    return JSONValue::decode(R"json({"steps": [
  {"on": "activityEnd", "every": true, "delay_ms": 300, "send": [
    {"serverContent": {"inputTranscription": {"text": "(speech received)"}}},
    {"serverContent": {"outputTranscription": {"text": "I heard you."}}},
    {"synth_audio": {"duration_ms": 600, "frequency_hz": 440, "chunk_ms": 40}},
    {"usageMetadata": {"promptTokenCount": 12, "responseTokenCount": 4, "totalTokenCount": 16}},
    {"serverContent": {"turnComplete": true}}]},
  {"on": "client_content", "every": true, "delay_ms": 200, "send": [
    {"serverContent": {"outputTranscription": {"text": "Noted."}}},
    {"synth_audio": {"duration_ms": 300, "frequency_hz": 660, "chunk_ms": 40}},
    {"serverContent": {"turnComplete": true}}]},
  {"on": "tool_response", "every": true, "delay_ms": 100, "send": [
    {"serverContent": {"outputTranscription": {"text": "Done."}}},
    {"serverContent": {"turnComplete": true}}]}
]})json");
}

// Runs all steps waiting for this trigger, in script order. The fired mark belongs to the step,
// not the connection: a one-time step used on one connection does not run on the next.
void GeminiLiveStandIn::fire(const std::string &trigger, Live *live)
{
    for (Step &step : m_steps) {
        if (step.on != trigger || (step.fired && !step.every))
            continue;
        // Set before the delay starts, so a second trigger during the wait cannot schedule a
        // one-time step twice.
        step.fired = true;
        QPointer<QWebSocket> socket = live->socket;
        if (step.delayMs <= 0)
            runStep(step, socket);
        else
            QTimer::singleShot(step.delayMs, socket.data(), [this, step, socket] { runStep(step, socket); });
    }
}

// Sends the listed messages first, then the raw text, then performs the action, so a step can
// deliver data and break the connection right after it.
void GeminiLiveStandIn::runStep(const Step &step, QPointer<QWebSocket> socket)
{
    if (!socket)
        return;
    for (const JSONValue &message : step.messages) {
        // A script instruction, not a message for the client: it is replaced by a series of
        // generated audio messages.
        if (const JSONValue *synth = message["synth_audio"]) {
            auto number = [synth](const char *k, int fallback) {
                const JSONValue *v = (*synth)[k];
                return v && v->intCase() ? int(*v->intCase()) : fallback;
            };
            // A chunk of at least 1 ms keeps the loop below advancing; with zero it would never
            // end.
            const int duration = number("duration_ms", 600), chunk = std::max(1, number("chunk_ms", 40));
            const double frequency = number("frequency_hz", 440);
            const QByteArray pcm = tone(duration, frequency);
            // 24 samples per millisecond at 24000 Hz, two bytes each: 40 ms is 1920 bytes. A 600
            // ms tone at that rate has 28800 bytes and goes out as 15 messages, back to back
            // without pacing. The last chunk may be shorter.
            const qsizetype chunkBytes = qsizetype(chunk) * 24 * 2;
            for (qsizetype at = 0; at < pcm.size(); at += chunkBytes) {
                const JSONValue part = JSONValue::object(
                    {{"inlineData",
                      JSONValue::object({{"mimeType", "audio/pcm;rate=24000"},
                                         {"data", pcm.mid(at, chunkBytes).toBase64().toStdString()}})}});
                sendOn(socket.data(),
                       JSONValue::object(
                           {{"serverContent",
                             JSONValue::object(
                                 {{"modelTurn", JSONValue::object({{"parts", JSONValue::array({part})}})}})}}));
            }
            continue;
        }
        sendOn(socket.data(), message);
    }
    if (step.raw)
        socket->sendTextMessage(*step.raw);
    // Any other action text, including none, leaves the connection open.
    if (step.action == "abort")
        socket->abort();
    else if (step.action == "close")
        socket->close(QWebSocketProtocol::CloseCode(step.code), step.reason);
}

// Generates a sine wave as single-channel, 16-bit little-endian PCM.
QByteArray GeminiLiveStandIn::tone(int durationMs, double frequencyHz, int sampleRate)
{
    // Integer division drops a partial sample: 1 ms at 22050 Hz gives 22 samples. At 24000 Hz, 600
    // ms gives 14400.
    const int samples = durationMs * sampleRate / 1000;
    QByteArray pcm(qsizetype(samples) * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i) {
        // The factor 0.3 puts the peak near 9830, well within the 16-bit range, so nothing clips.
        const auto v =
            int16_t(std::lround(0.3 * 32767.0 * std::sin(2.0 * std::numbers::pi * frequencyHz * i / sampleRate)));
        // The low byte is written first whatever the host's byte order: 9830 (0x2666) becomes
        // 0x66, 0x26.
        pcm[2 * i] = char(v & 0xFF);
        pcm[2 * i + 1] = char((v >> 8) & 0xFF);
    }
    return pcm;
}
