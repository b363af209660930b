/*
 * Finds the session to send on and forwards text, audio and tool results to it. A flow first asks
 * liveSessionForSending() and stops if it gets none; the static wrappers dereference their session
 * unchecked, so it must not be null.
 */
#include "Backend/Store/LiveSender.h"

#include "Backend/Store/ConnectionViewState.h"

LiveSender::LiveSender(const Session &session, const ConnectionViewState &connection, FailLiveSession failLiveSession)
    : m_session(session), m_connection(connection), m_failLiveSession(std::move(failLiveSession))
{
}

// The caller receives its own shared reference, which stays valid if the store clears its field
// later.
QCoro::Task<LiveSender::Session> LiveSender::liveSessionForSending(std::string reason)
{
    if (m_session)
        co_return m_session;
    // A missing session is a failure just while the state says connected. Otherwise, for example
    // during a connect, the caller simply gets none.
    if (m_connection.isConnected() && m_failLiveSession) {
        std::string detail = "Gemini session is missing during " + reason + ".";
        QCoro::Task<> failing = m_failLiveSession("Connection lost", std::move(detail));
        // The failure is awaited, so its handling has finished before the caller learns that there
        // is no session.
        co_await std::move(failing);
    }
    co_return Session();
}

// The parameters keep the session and the data alive until the send has ended; no caller
// token is passed, so nothing cancels a send once it is in the session's queue.
QCoro::Task<> LiveSender::sendClientText(Session session, std::string text)
{
    QCoro::Task<> sending = session->sendText(std::move(text));
    co_await std::move(sending);
}

QCoro::Task<> LiveSender::appendLiveAudio(Session session, QByteArray pcm)
{
    QCoro::Task<> sending = session->appendInputAudio(std::move(pcm));
    co_await std::move(sending);
}

QCoro::Task<> LiveSender::sendToolOutput(Session session, std::string callId, std::string output)
{
    QCoro::Task<> sending = session->sendToolResult(std::move(callId), std::move(output));
    co_await std::move(sending);
}

QCoro::Task<> LiveSender::beginInputAudio(Session session)
{
    QCoro::Task<> sending = session->beginInputAudio();
    co_await std::move(sending);
}

QCoro::Task<> LiveSender::commitInputAudio(Session session)
{
    QCoro::Task<> sending = session->commitInputAudio(true);
    co_await std::move(sending);
}
