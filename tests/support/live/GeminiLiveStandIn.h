// A loopback stand-in for the Gemini Live service and the account backend's
// WebSocket proxy, speaking the service's side of the wire protocol.
//
// It checks the opening request (proxy: path "/v1/live/google/<model>", query
// "model=<model>", "Authorization: Bearer <token>"; direct: the service path and
// "x-goog-api-key"), answers a bad one with an HTTP error, requires "setup" as
// the first frame, answers it with "setupComplete", records every client frame
// in order (audio decoded) and plays server messages on demand or from a
// script. It can abort a connection, close it with a code, refuse new ones for
// a while and send malformed frames.
//
// The message spellings are written out here on their own, not taken from the
// client's constants, so a misspelling on the client side is caught.
//
// Not thread-safe: use it on the thread that created it (which runs an event loop).
#pragma once

#include "JSON/JSONValue.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

class GeminiLiveStandIn {
public:
    struct Options {
        std::string model = "gemini-3.1-flash-live-preview";
        // Proxy road: the login token expected in "Authorization: Bearer <token>".
        std::string token = "stand-in-token";
        // Direct road: the key expected in "x-goog-api-key".
        std::string apiKey = "stand-in-api-key";
        // Answer every setup with "setupComplete".
        bool answerSetup = true;
        // Keep every client frame (turn off for long benchmark runs).
        bool recordFrames = true;
        // Print one line per connection and frame (the executable).
        bool verbose = false;
    };

    // One frame a client sent.
    struct Frame {
        int connection = 0;  // 1-based index of the connection it came on
        bool binary = false;
        QByteArray raw;
        std::optional<JSONValue> message;  // nothing when the frame was no JSON
        // "setup", "client_content", "tool_response", "realtime_input.audio",
        // "realtime_input.activityStart", "realtime_input.activityEnd", "realtime_input.text",
        // another top-level key, or "invalid".
        std::string kind;
        std::string audioMimeType;  // realtime_input.audio.mimeType
        QByteArray audio;  // realtime_input.audio.data decoded (strict Base64)
        bool audioDecoded = false;
    };

    // One accepted (upgraded) connection.
    struct Connection {
        int index = 0;
        bool direct = false;
        QString path;
        QString query;
        std::map<QByteArray, QByteArray> headers;  // names lower-cased
        bool open = true;
        std::optional<int> closeCode;  // the code the client closed with, when it did
        QString protocolViolation;  // why the stand-in closed it, if it did
    };

    // An opening request refused with an HTTP status.
    struct Refusal {
        int status = 0;
        QString reason;
        QString target;
    };

    GeminiLiveStandIn();
    explicit GeminiLiveStandIn(Options options);
    ~GeminiLiveStandIn();
    GeminiLiveStandIn(const GeminiLiveStandIn &) = delete;
    GeminiLiveStandIn &operator=(const GeminiLiveStandIn &) = delete;

    // Listens on 127.0.0.1 (port 0: any free port).
    bool listen(quint16 port = 0);
    quint16 port() const;
    // ws://127.0.0.1:<port>: the proxy base and the direct service base.
    QUrl baseURL() const;

    const Options &options() const { return m_options; }
    // Whether later setups get "setupComplete".
    void setAnswerSetup(bool answer) { m_options.answerSetup = answer; }

    // --- what clients did ---
    const std::vector<Frame> &frames() const { return m_frames; }
    std::vector<Frame> framesOn(int connection) const;
    const std::vector<Connection> &connections() const { return m_connections; }
    int connectionCount() const { return int(m_connections.size()); }
    // Connections still open.
    int openConnectionCount() const;
    const std::vector<Refusal> &refusals() const { return m_refusals; }
    size_t frameCount() const { return m_frameCount; }
    void clearFrames();

    // --- server messages, to the newest open connection ---
    bool send(const JSONValue &message);
    bool sendRawText(const QString &text);
    bool sendRawBinary(const QByteArray &bytes);
    bool sendSetupComplete();
    bool sendInputTranscription(const std::string &text);
    bool sendOutputTranscription(const std::string &text);
    bool sendModelText(const std::string &text);
    // 16-bit little-endian PCM at 24 kHz, as one inline-data part.
    bool sendAudioDelta(const QByteArray &pcm, const std::string &mimeType = "audio/pcm;rate=24000");
    bool sendInterrupted();
    bool sendTurnComplete();
    bool sendGenerationComplete();
    bool sendUsage(int64_t prompt, int64_t response, int64_t total, int64_t thoughts = 0);
    // calls: objects with "id", "name", "args".
    bool sendToolCall(const JSONValue::Array &calls);
    bool sendResumptionUpdate(const std::string &handle, bool resumable = true);
    // timeLeft: a number, a duration text such as "12.5s", or null for none.
    bool sendGoAway(const JSONValue &timeLeft);

    // --- faults ---
    // Drops the newest open connection's TCP connection without a close frame.
    bool abortConnection();
    bool closeConnection(int code, const QString &reason = {});
    // Answers opening requests with 503 until the time has passed.
    void refuseConnectionsFor(std::chrono::milliseconds duration);
    void stopRefusing();

    // --- script ---
    // {"steps": [{"on": "<trigger>", "every": false, "delay_ms": 0,
    //             "send": [<server message>...], "raw": "<text>", "action": "abort" | "close",
    //             "code": 1011, "reason": "..."}]}
    // Triggers: "setup" (after setupComplete), "client_content", "tool_response",
    // "activityStart", "activityEnd", "audio". A step fires on its trigger's first occurrence
    // (every occurrence with "every": true). A message {"synth_audio": {"duration_ms": 600,
    // "frequency_hz": 440, "chunk_ms": 40}} expands into 24 kHz audio deltas of a tone.
    // Throws JSONDecodingError for a malformed script.
    void loadScript(const JSONValue &script);
    // The program's default: each utterance and each text turn gets a transcript, a short tone
    // and the end of the turn; a tool response gets a short spoken acknowledgement.
    static JSONValue conversationScript();

    // A 24 kHz 16-bit tone, for audio deltas.
    static QByteArray tone(int durationMs, double frequencyHz, int sampleRate = 24000);

private:
    struct Step {
        std::string on;
        bool every = false;
        bool fired = false;
        int delayMs = 0;
        std::vector<JSONValue> messages;
        std::optional<QString> raw;
        std::string action;
        int code = 1000;
        QString reason;
    };
    struct Live;

    void onTcpConnection();
    void inspectRequest(QTcpSocket *socket);
    void refuse(QTcpSocket *socket, int status, const QString &reason, const QString &target);
    void onUpgraded();
    void onMessage(Live *live, const QByteArray &raw, bool binary);
    void fire(const std::string &trigger, Live *live);
    void runStep(const Step &step, QPointer<QWebSocket> socket);
    Live *newestOpen() const;
    bool sendOn(QWebSocket *socket, const JSONValue &message);
    void log(const QString &line) const;

    Options m_options;
    std::unique_ptr<QTcpServer> m_tcp;
    std::unique_ptr<QWebSocketServer> m_ws;
    std::vector<Frame> m_frames;
    size_t m_frameCount = 0;
    std::vector<Connection> m_connections;
    std::vector<std::unique_ptr<Live>> m_live;
    std::vector<Refusal> m_refusals;
    std::chrono::steady_clock::time_point m_refuseUntil{};
    std::vector<Step> m_steps;
};
