// A local stand-in for the model service behind the real `codex` app-server: an HTTP/1.1
// server on 127.0.0.1 that answers `POST /v1/responses` with Server-Sent Events of the
// Responses streaming API, one scripted turn per request, and records every request body.
// See CodexTestHarness.h for what codex needs from it and how to script a scenario.
// Lives on the thread that created it (the test's main thread); not thread-safe.
#pragma once

#include "JSON/JSONValue.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QTcpSocket;

namespace codex_test {

// One model answer: the output items streamed for one `POST /v1/responses`.
struct ScriptedTurn {
    // Responses output items, in order ("message" or "function_call" objects; see the helpers).
    std::vector<JSONValue> items;
    // Send `response.created`, then hold the stream open until releaseStalls() (which sends
    // the items) or until codex closes the connection (an interrupted turn does).
    bool stall = false;
    // Instead of items, end the stream with `response.failed` carrying this message: the
    // turn completes with status "failed" and this text in its error.
    std::optional<std::string> failure;

    // An assistant message with this text.
    static ScriptedTurn text(const std::string &text);
    // A call of the named function; `arguments` is the JSON object codex receives (sent as
    // its encoded text, as the real service does). An empty callId gets a unique one.
    static ScriptedTurn functionCall(const std::string &name, const JSONValue &arguments,
                                     const std::string &callId = {});
    // `exec_command` with {"cmd": command}: codex runs the shell command in the thread's cwd.
    static ScriptedTurn execCommand(const std::string &command, const std::string &callId = {});
    // A turn that stalls after `response.created`; once released it sends `text` (if any).
    static ScriptedTurn stalled(const std::string &text = {});
    static ScriptedTurn failed(const std::string &message);

    // Item builders, for turns with several items.
    static JSONValue messageItem(const std::string &text);
    static JSONValue functionCallItem(const std::string &name, const JSONValue &arguments, const std::string &callId);
};

class ScriptedModelServer : public QObject {
    Q_OBJECT
public:
    explicit ScriptedModelServer(QObject *parent = nullptr);
    ~ScriptedModelServer() override;

    // Listens on 127.0.0.1 at a random port; false (with errorString()) when that fails.
    bool start();
    quint16 port() const;
    // "http://127.0.0.1:PORT/v1", the provider's base_url.
    QString baseUrl() const;
    QString errorString() const;

    // Queues turns; each `POST /v1/responses` takes the oldest.
    void enqueue(ScriptedTurn turn);
    size_t pendingTurns() const { return m_script.size(); }
    // The reply to a request that finds the script empty (an assistant message).
    void setDefaultReply(const std::string &text) { m_defaultReply = text; }

    // Bodies of every `POST /v1/responses` received, in order (a body that is not JSON is
    // kept as a JSON string of its raw text).
    const std::vector<JSONValue> &requests() const { return m_requests; }
    // "METHOD /path" of every other request (answered 404, or an empty model list).
    const QStringList &otherRequests() const { return m_otherRequests; }
    // The "output" text of the `function_call_output` with this call id in the newest request
    // that holds one: what codex reported back after running the call.
    std::optional<std::string> functionCallOutput(const std::string &callId) const;

    // Streams now held by a stalled turn.
    int stalledCount() const;
    // Sends the remaining items of every stalled stream and ends them.
    void releaseStalls();

signals:
    // A request body was recorded as requests()[index].
    void requestReceived(int index);
    // A stalled turn has sent `response.created` and now waits.
    void streamStalled();

private:
    struct Connection;

    void onNewConnection();
    void onReadyRead(Connection *connection);
    void handleRequest(Connection *connection, const QByteArray &method, const QByteArray &path,
                       const QByteArray &body);
    void startStream(Connection *connection, ScriptedTurn turn);
    void finishStream(Connection *connection, const ScriptedTurn &turn);
    void writeEvent(Connection *connection, const JSONValue &event);
    void writeJSONResponse(Connection *connection, int status, const QByteArray &reason, const JSONValue &body);
    void dropConnection(Connection *connection);

    QTcpServer m_server;
    QString m_error;
    std::deque<ScriptedTurn> m_script;
    std::string m_defaultReply = "OK";
    std::vector<JSONValue> m_requests;
    QStringList m_otherRequests;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

}  // namespace codex_test
