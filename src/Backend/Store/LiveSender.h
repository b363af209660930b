// How the store's flows send to the live session: finding the session to send on
// (failing the conversation when it vanished while connected) and the send wrappers.
// A send is not tied to its caller: once started it runs to its end, and the caller
// waits for its outcome; the session keeps the order in which sends were entered.
// Main thread.
#pragma once

#include "Live/GeminiLiveSession.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

class ConnectionViewState;

class LiveSender {
public:
    using Session = std::shared_ptr<GeminiLiveSession>;
    // failLiveSession(short, detail): takes the lifecycle lock and tears the session down as failed.
    using FailLiveSession = std::function<QCoro::Task<>(std::string shortText, std::string detail)>;

    // session: the store's current-session field, read at each call.
    LiveSender(const Session &session, const ConnectionViewState &connection, FailLiveSession failLiveSession);

    // The session to send on, or none. None while connected fails the conversation with
    // "Connection lost" and "Gemini session is missing during <reason>." first.
    QCoro::Task<Session> liveSessionForSending(std::string reason);

    // Each rethrows the session's error unchanged.
    static QCoro::Task<> sendClientText(Session session, std::string text);
    static QCoro::Task<> appendLiveAudio(Session session, QByteArray pcm);
    static QCoro::Task<> sendToolOutput(Session session, std::string callId, std::string output);
    static QCoro::Task<> beginInputAudio(Session session);
    static QCoro::Task<> commitInputAudio(Session session);

private:
    const Session &m_session;
    const ConnectionViewState &m_connection;
    FailLiveSession m_failLiveSession;
};
