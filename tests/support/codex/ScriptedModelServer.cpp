/*
 * Plays scripted model answers over plain HTTP on the loopback address, as server-sent events.
 * Bytes from a client collect in its Connection until a whole request is there; a POST to a path
 * ending in /responses is recorded, takes the next turn from the script queue, and has that turn
 * streamed back event by event. A stalled turn stops after its first event and waits in the
 * Connection until releaseStalls() sends the rest. The work is driven by socket signals, so a Qt
 * event loop has to run, and start() has to succeed before baseUrl() gives a usable address.
 */
#include "support/codex/ScriptedModelServer.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>
#include <atomic>

namespace codex_test {

namespace {

// Ids only need to be unique within a test process.
std::string uniqueId(const char *prefix)
{
    // One counter serves all prefixes, so a message and the response that carries it might get
    // msg_1 and resp_2. The numbers depend on what ran before, so a test should not expect a fixed
    // one.
    static std::atomic<uint64_t> counter{1};
    return std::string(prefix) + std::to_string(counter.fetch_add(1));
}

// Slashes stay unescaped, so a path inside a scripted command reads the same on the wire as in the
// test.
std::string encodeJSON(const JSONValue &value)
{
    return value.encode({.sortedKeys = false, .escapeSlashes = false});
}

// Gives null when the member is absent, so callers test the result before reading it.
const std::string *stringMember(const JSONValue &value, std::string_view key)
{
    const JSONValue *member = value[key];
    return member ? member->stringValue() : nullptr;
}

// Request head parsed from the connection's buffer.
struct RequestHead {
    QByteArray method;
    QByteArray path;
    // Stays 0 when the header is missing or not a number, which makes the request count as
    // complete right after its head.
    qsizetype contentLength = 0;
    bool chunked = false;
    // Connections persist by default in HTTP/1.1; parseHead() turns this off for HTTP/1.0 or
    // "Connection: close".
    bool keepAlive = true;
    QByteArray contentEncoding;
};

RequestHead parseHead(const QByteArray &head)
{
    RequestHead out;
    // Splitting at the line feed leaves a carriage return on the lines, which trimmed() removes
    // below.
    const QList<QByteArray> lines = head.split('\n');
    if (!lines.isEmpty()) {
        const QList<QByteArray> parts = lines.first().trimmed().split(' ');
        // value() yields an empty array for a missing part, so a short request line does not index
        // out of range.
        out.method = parts.value(0);
        out.path = parts.value(1);
        if (parts.value(2) == "HTTP/1.0")
            out.keepAlive = false;
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Skips lines without a colon and lines with nothing before it.
        if (colon <= 0)
            continue;
        // Header names are case-insensitive, hence the lower-casing before the comparisons.
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length")
            out.contentLength = value.toLongLong();
        else if (name == "transfer-encoding")
            out.chunked = value.toLower().contains("chunked");
        else if (name == "connection")
            out.keepAlive = value.toLower() != "close";
        else if (name == "content-encoding")
            out.contentEncoding = value.toLower();
    }
    return out;
}

// Decodes a chunked body that starts at `from`; nullopt while incomplete. `end` receives
// the offset just past the body.
std::optional<QByteArray> decodeChunked(const QByteArray &buffer, qsizetype from, qsizetype &end)
{
    // Example with from = 0 and "5\r\nhello\r\n0\r\n\r\n": the size line ends at 1, the data
    // starts at 3, and the next size line at 3 + 5 + 2 = 10. The zero size moves pos to 13, where
    // the empty line is found, so end becomes 15, the full length.
    QByteArray body;
    qsizetype pos = from;
    for (;;) {
        const qsizetype lineEnd = buffer.indexOf("\r\n", pos);
        if (lineEnd < 0)
            return std::nullopt;
        bool ok = false;
        // Sizes are hexadecimal, and anything after a semicolon is a chunk extension, which is
        // dropped.
        const qsizetype size = buffer.mid(pos, lineEnd - pos).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok)
            return std::nullopt;
        pos = lineEnd + 2;
        if (size == 0) {
            // Trailers end with an empty line.
            const qsizetype trailerEnd = buffer.indexOf("\r\n", pos);
            if (trailerEnd < 0)
                return std::nullopt;
            pos = trailerEnd + 2;
            end = pos;
            return body;
        }
        // The 2 covers the line break that closes the chunk data; without it pos could pass the
        // end of what has arrived.
        if (buffer.size() < pos + size + 2)
            return std::nullopt;
        body.append(buffer.mid(pos, size));
        pos += size + 2;
    }
}

}  // namespace

// ---- ScriptedTurn ----

JSONValue ScriptedTurn::messageItem(const std::string &text)
{
    // The content is a list of parts because finishStream() walks it and takes the delta events
    // from the "text" of the parts.
    return JSONValue::object({
        {"type", "message"},
        {"role", "assistant"},
        {"id", uniqueId("msg_")},
        {"status", "completed"},
        {"content",
         JSONValue::array(
             {JSONValue::object({{"type", "output_text"}, {"text", text}, {"annotations", JSONValue::Array{}}})})},
    });
}

JSONValue ScriptedTurn::functionCallItem(const std::string &name, const JSONValue &arguments, const std::string &callId)
{
    // The id names the item, while call_id is what the client repeats in its function_call_output.
    // Pass a callId when the test will look up the result with functionCallOutput(); an empty one
    // is replaced by a generated id. The arguments travel as JSON text inside a string, so
    // {"cmd":"ls"} is sent as "{\"cmd\":\"ls\"}".
    return JSONValue::object({
        {"type", "function_call"},
        {"id", uniqueId("fc_")},
        {"call_id", callId.empty() ? uniqueId("call_") : callId},
        {"name", name},
        {"arguments", encodeJSON(arguments)},
        {"status", "completed"},
    });
}

ScriptedTurn ScriptedTurn::text(const std::string &text)
{
    return ScriptedTurn{.items = {messageItem(text)}};
}

ScriptedTurn ScriptedTurn::functionCall(const std::string &name, const JSONValue &arguments, const std::string &callId)
{
    return ScriptedTurn{.items = {functionCallItem(name, arguments, callId)}};
}

ScriptedTurn ScriptedTurn::execCommand(const std::string &command, const std::string &callId)
{
    return functionCall("exec_command", JSONValue::object({{"cmd", command}}), callId);
}

ScriptedTurn ScriptedTurn::stalled(const std::string &text)
{
    ScriptedTurn turn;
    turn.stall = true;
    // With an empty text the turn has no items, and releasing it sends just the completion event.
    if (!text.empty())
        turn.items.push_back(messageItem(text));
    return turn;
}

ScriptedTurn ScriptedTurn::failed(const std::string &message)
{
    // When failure is set, finishStream() sends response.failed and ignores the items.
    return ScriptedTurn{.failure = message};
}

// ---- ScriptedModelServer ----

struct ScriptedModelServer::Connection {
    // Turns null by itself when the socket is deleted, which the handlers check before using it.
    QPointer<QTcpSocket> socket;
    // Received bytes not yet consumed: a partial request, or requests that arrived while a
    // response was open.
    QByteArray buffer;
    bool keepAlive = true;
    bool streaming = false;  // a response is open on this connection
    // Set from the moment a stalled stream has sent its first event until releaseStalls() takes
    // the turn out.
    std::optional<ScriptedTurn> stalledTurn;
    // The created event and the closing event of a stream must carry the same id, so it is kept
    // here across a stall.
    std::string responseId;
};

ScriptedModelServer::ScriptedModelServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedModelServer::onNewConnection);
}

ScriptedModelServer::~ScriptedModelServer()
{
    for (auto &connection : m_connections) {
        if (connection->socket) {
            // Cut the signals first, since abort() can emit disconnected() and this object is
            // already being destroyed.
            connection->socket->disconnect(this);
            connection->socket->abort();
        }
    }
}

bool ScriptedModelServer::start()
{
    // Port 0 lets the system pick a free port, so several test processes can run side by side.
    // Read it through port() or baseUrl() afterwards.
    if (!m_server.listen(QHostAddress::LocalHost, 0)) {
        m_error = m_server.errorString();
        return false;
    }
    return true;
}

quint16 ScriptedModelServer::port() const
{
    return m_server.serverPort();
}

QString ScriptedModelServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(port());
}

QString ScriptedModelServer::errorString() const
{
    return m_error;
}

void ScriptedModelServer::enqueue(ScriptedTurn turn)
{
    m_script.push_back(std::move(turn));
}

std::optional<std::string> ScriptedModelServer::functionCallOutput(const std::string &callId) const
{
    // Searches from the newest request back, because later requests can repeat earlier
    // conversation items. The result is nullopt until a request carrying the output has been
    // recorded.
    for (auto request = m_requests.rbegin(); request != m_requests.rend(); ++request) {
        const JSONValue *input = (*request)["input"];
        const JSONValue::Array *items = input ? input->arrayValue() : nullptr;
        if (!items)
            continue;
        for (const JSONValue &item : *items) {
            const std::string *type = stringMember(item, "type");
            const std::string *id = stringMember(item, "call_id");
            if (type && *type == "function_call_output" && id && *id == callId) {
                if (const std::string *output = stringMember(item, "output"))
                    return *output;
                // Some outputs come as a list of content parts.
                if (const JSONValue *output = item["output"])
                    return encodeJSON(*output);
            }
        }
    }
    return std::nullopt;
}

int ScriptedModelServer::stalledCount() const
{
    return int(std::count_if(m_connections.begin(), m_connections.end(), [](const auto &c) {
        // A client may have closed a stalled stream while its queued dropConnection() is still
        // pending, so the socket state is checked too.
        return c->stalledTurn.has_value() && c->socket && c->socket->state() == QAbstractSocket::ConnectedState;
    }));
}

void ScriptedModelServer::releaseStalls()
{
    // Pick the connections first and finish them afterwards, so that the loop over m_connections
    // does not run while streams are being closed.
    std::vector<Connection *> stalled;
    for (auto &connection : m_connections)
        if (connection->stalledTurn)
            stalled.push_back(connection.get());
    for (Connection *connection : stalled) {
        ScriptedTurn turn = std::move(*connection->stalledTurn);
        // Cleared before the rest is sent, so the connection no longer counts as stalled and a
        // second release cannot send the turn again.
        connection->stalledTurn.reset();
        finishStream(connection, turn);
    }
}

void ScriptedModelServer::onNewConnection()
{
    // Drains the queue, as more than one connection can be pending when the signal is handled.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        // The handlers keep this plain pointer. It stays valid when m_connections moves its
        // elements, because the Connection itself is on the heap, and ends with dropConnection().
        Connection *raw = connection.get();
        m_connections.push_back(std::move(connection));
        connect(socket, &QTcpSocket::readyRead, this, [this, raw] { onReadyRead(raw); });
        // Queued: disconnectFromHost() may emit at once, inside a handler still using the connection.
        connect(
            socket, &QTcpSocket::disconnected, this, [this, raw] { dropConnection(raw); }, Qt::QueuedConnection);
    }
}

void ScriptedModelServer::onReadyRead(Connection *connection)
{
    if (!connection->socket)
        return;
    // Read even while a response is open; the loop below is then skipped and the bytes wait in the
    // buffer until finishStream() schedules another pass.
    connection->buffer.append(connection->socket->readAll());
    // A client waits for the answer before its next request; parse one at a time.
    while (!connection->streaming) {
        const qsizetype headEnd = connection->buffer.indexOf("\r\n\r\n");
        // An incomplete head or body leaves the buffer untouched, and the next readyRead parses
        // the request again from its start.
        if (headEnd < 0)
            return;
        const RequestHead head = parseHead(connection->buffer.left(headEnd));
        const qsizetype bodyStart = headEnd + 4;
        QByteArray body;
        qsizetype end = bodyStart;
        if (head.chunked) {
            const auto decoded = decodeChunked(connection->buffer, bodyStart, end);
            if (!decoded)
                return;
            body = *decoded;
        } else {
            if (connection->buffer.size() < bodyStart + head.contentLength)
                return;
            body = connection->buffer.mid(bodyStart, head.contentLength);
            end = bodyStart + head.contentLength;
        }
        // Removed before handling, since finishStream() takes a non-empty buffer as a sign of a
        // further request.
        connection->buffer.remove(0, end);
        // Must be set before handleRequest(), which picks the Connection header and decides about
        // closing from it.
        connection->keepAlive = head.keepAlive;
        // Compressed bodies are not decoded. A note such as "<body with content-encoding gzip, 120
        // bytes>" takes their place; it is not JSON, so it is recorded as a string and shows up in
        // a failing test.
        if (!head.contentEncoding.isEmpty() && head.contentEncoding != "identity")
            body = "<body with content-encoding " + head.contentEncoding + ", " + QByteArray::number(body.size()) +
                " bytes>";
        handleRequest(connection, head.method, head.path, body);
        if (!connection->keepAlive)
            return;
    }
}

void ScriptedModelServer::handleRequest(Connection *connection, const QByteArray &method, const QByteArray &path,
                                        const QByteArray &body)
{
    // Matching the end of the path without its query accepts "/v1/responses?x=1" whatever the
    // prefix is.
    const QByteArray route = path.split('?').first();
    if (method == "POST" && route.endsWith("/responses")) {
        JSONValue recorded;
        try {
            recorded = JSONValue::decode(std::string_view(body.constData(), size_t(body.size())));
        } catch (const JSONDecodingError &) {
            // A body that is not JSON is kept as a string, so the request still gets its place and
            // index.
            recorded = JSONValue(body.toStdString());
        }
        m_requests.push_back(std::move(recorded));
        ScriptedTurn turn;
        if (!m_script.empty()) {
            turn = std::move(m_script.front());
            m_script.pop_front();
        } else {
            // An empty script is not an error: the client gets the default reply.
            turn = ScriptedTurn::text(m_defaultReply);
        }
        // Taken before streaming starts, so the number still means this request if a slot run by
        // streamStalled() changes the list. For a stalled turn that signal comes before
        // requestReceived().
        const int index = int(m_requests.size()) - 1;
        startStream(connection, std::move(turn));
        emit requestReceived(index);
        return;
    }
    // Requests outside the script are noted with method and full path, so a test can see what else
    // the client asked for.
    m_otherRequests.append(QString::fromLatin1(method + ' ' + path));
    if (method == "GET" && route.endsWith("/models")) {
        writeJSONResponse(
            connection, 200, "OK",
            JSONValue::object({{"object", "list"}, {"data", JSONValue::Array{}}, {"models", JSONValue::Array{}}}));
        return;
    }
    writeJSONResponse(connection, 404, "Not Found",
                      JSONValue::object({{"error",
                                          JSONValue::object({{"message", "not scripted: " + path.toStdString()},
                                                             {"type", "invalid_request_error"}})}}));
}

void ScriptedModelServer::startStream(Connection *connection, ScriptedTurn turn)
{
    // Set before anything is written; it keeps onReadyRead() from answering a second request in
    // the middle of this stream.
    connection->streaming = true;
    connection->responseId = uniqueId("resp_");
    QByteArray head = "HTTP/1.1 200 OK\r\n"
                      "Content-Type: text/event-stream\r\n"
                      "Cache-Control: no-cache\r\n"
                      "Transfer-Encoding: chunked\r\n";
    head += connection->keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    connection->socket->write(head);
    writeEvent(connection,
               JSONValue::object(
                   {{"type", "response.created"},
                    {"response",
                     JSONValue::object(
                         {{"id", connection->responseId}, {"object", "response"}, {"status", "in_progress"}})}}));
    if (turn.stall) {
        // Stored before the signal, so a slot connected to streamStalled() may call
        // releaseStalls() directly.
        connection->stalledTurn = std::move(turn);
        // Pushes the head and the first event towards the client now, as nothing more is written
        // until the release.
        connection->socket->flush();
        emit streamStalled();
        return;
    }
    finishStream(connection, turn);
}

void ScriptedModelServer::finishStream(Connection *connection, const ScriptedTurn &turn)
{
    // The client may have hung up during the stall, for example after an interrupted turn; there
    // is then nobody to write to.
    if (!connection->socket || connection->socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (turn.failure) {
        writeEvent(
            connection,
            JSONValue::object(
                {{"type", "response.failed"},
                 {"response",
                  JSONValue::object(
                      {{"id", connection->responseId},
                       {"status", "failed"},
                       {"error", JSONValue::object({{"code", "server_error"}, {"message", *turn.failure}})}})}}));
    } else {
        int outputIndex = 0;
        for (const JSONValue &item : turn.items) {
            const std::string *type = stringMember(item, "type");
            // "added" carries the item in progress, as the real service sends it.
            JSONValue::Object added = item.objectValue() ? *item.objectValue() : JSONValue::Object{};
            // Changes a copy; the complete item goes out unchanged in the "done" event below. A
            // message starts without content and a function call with empty arguments.
            added["status"] = "in_progress";
            if (type && *type == "message")
                added["content"] = JSONValue::Array{};
            else if (type && *type == "function_call")
                added["arguments"] = "";
            writeEvent(connection,
                       JSONValue::object({{"type", "response.output_item.added"},
                                          {"output_index", outputIndex},
                                          {"item", JSONValue(std::move(added))}}));
            if (type && *type == "message") {
                const JSONValue *content = item["content"];
                const JSONValue::Array *parts = content ? content->arrayValue() : nullptr;
                const std::string *itemId = stringMember(item, "id");
                for (size_t part = 0; parts && part < parts->size(); ++part) {
                    if (const std::string *text = stringMember((*parts)[part], "text")) {
                        // The whole text of a part goes out as one delta, not word by word.
                        writeEvent(connection,
                                   JSONValue::object({{"type", "response.output_text.delta"},
                                                      {"output_index", outputIndex},
                                                      {"content_index", int(part)},
                                                      {"item_id", itemId ? *itemId : std::string()},
                                                      {"delta", *text}}));
                    }
                }
            }
            writeEvent(connection,
                       JSONValue::object(
                           {{"type", "response.output_item.done"}, {"output_index", outputIndex}, {"item", item}}));
            ++outputIndex;
        }
        // Closes the turn for the client. The usage numbers are fixed at 1 + 1 = 2 and do not
        // measure the text.
        writeEvent(
            connection,
            JSONValue::object(
                {{"type", "response.completed"},
                 {"response",
                  JSONValue::object(
                      {{"id", connection->responseId},
                       {"status", "completed"},
                       {"usage",
                        JSONValue::object({{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}})}})}}));
    }
    // The zero-length chunk ends the body, which is how a client on a kept-alive connection knows
    // the response is over.
    connection->socket->write("0\r\n\r\n");
    connection->streaming = false;
    if (!connection->keepAlive) {
        // Closes after the pending bytes are written, unlike abort(), which would discard them.
        connection->socket->disconnectFromHost();
        return;
    }
    // A request that arrived behind this one (pipelined) is waiting in the buffer.
    if (!connection->buffer.isEmpty())
        QMetaObject::invokeMethod(
            this,
            [this, socket = connection->socket] {
                // The connection may be dropped before this queued call runs, so it is looked up
                // again by socket instead of being captured. Queuing also avoids entering
                // onReadyRead() from within its own loop; if that loop has used up the buffer by
                // then, the call finds nothing to do.
                for (auto &c : m_connections)
                    if (c->socket == socket && socket)
                        onReadyRead(c.get());
            },
            Qt::QueuedConnection);
}

void ScriptedModelServer::writeEvent(Connection *connection, const JSONValue &event)
{
    const std::string *type = stringMember(event, "type");
    // JSON escapes line breaks inside strings, so a text of several lines cannot break up the data
    // line. The blank line ends the event.
    const QByteArray payload = "event: " + QByteArray::fromStdString(type ? *type : std::string()) +
        "\ndata: " + QByteArray::fromStdString(encodeJSON(event)) + "\n\n";
    // One event makes one chunk, with its byte count in hexadecimal: 300 bytes are announced as
    // 12c.
    connection->socket->write(QByteArray::number(payload.size(), 16) + "\r\n" + payload + "\r\n");
}

void ScriptedModelServer::writeJSONResponse(Connection *connection, int status, const QByteArray &reason,
                                            const JSONValue &body)
{
    // Encoded first because Content-Length counts UTF-8 bytes, not characters. The streaming flag
    // stays off here, so onReadyRead() goes straight on to the next buffered request.
    const QByteArray payload = QByteArray::fromStdString(encodeJSON(body));
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
        "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(payload.size()) +
        (connection->keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    connection->socket->write(response + payload);
    if (!connection->keepAlive)
        connection->socket->disconnectFromHost();
}

void ScriptedModelServer::dropConnection(Connection *connection)
{
    // The pointer is compared but not followed, so a call for an entry already removed does
    // nothing.
    auto it = std::find_if(m_connections.begin(), m_connections.end(),
                           [connection](const auto &c) { return c.get() == connection; });
    if (it == m_connections.end())
        return;
    if ((*it)->socket)
        (*it)->socket->deleteLater();
    // Destroys the Connection along with any turn still stalled on it; that turn does not go back
    // to the script.
    m_connections.erase(it);
}

}  // namespace codex_test
