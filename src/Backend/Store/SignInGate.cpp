/*
 * Hands the sign-in token to a connect and takes the sign-in away at logout. The token check is
 * synchronous and takes no lock, so a connect that must be ordered against a logout has to hold
 * the lifecycle lock when it asks. Logout takes that lock, has the session torn down, signs out
 * and reports a failed keyring delete before the state becomes needsLogin.
 */
#include "Backend/Store/SignInGate.h"

#include "Backend/Account/AuthStore.h"
#include "Backend/Store/AppStoreError.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Backend/Store/LiveSessionTeardown.h"
#include "Async/AsyncFifoLock.h"

SignInGate::SignInGate(AsyncFifoLock &lifecycleLock, AuthStore &auth, ConnectionViewState &connection,
                       ConversationViewState &conversation, LiveSessionTeardown &teardown, LiveTraceRecorderPtr trace)
    : m_lifecycleLock(lifecycleLock), m_auth(auth), m_connection(connection), m_conversation(conversation),
      m_teardown(teardown), m_trace(std::move(trace))
{
}

std::string SignInGate::requireSignedIn(const std::string &attemptId)
{
    // Being logged in is not enough: a missing or empty token is treated as signed out.
    if (m_auth.isLoggedIn() && m_auth.token() && !m_auth.token()->empty())
        return *m_auth.token();
    // Set before the callback runs, so a login window opened by it already finds needsLogin.
    m_connection.setState(ConnectionState::needsLogin());
    if (requestLoginWindow)
        requestLoginWindow();
    if (m_trace)
        m_trace->recordWithThread(LiveTraceLevel::error, "connection", LiveTraceDirection::internalEvent,
                                  "Connect rejected because the user is not signed in", std::nullopt, std::nullopt,
                                  {{"attempt", attemptId}});
    throw AppStoreError::needsLogin();
}

QCoro::Task<> SignInGate::logout()
{
    if (m_trace)
        m_trace->recordWithThread(LiveTraceLevel::info, "connection", LiveTraceDirection::internalEvent,
                                  "Logout requested");
    // The guard lives in the coroutine frame across both waits below, so the lock passes on only
    // after the last state change.
    AsyncFifoLock::Guard guard = co_await m_lifecycleLock.lock();
    if (m_trace)
        m_trace->record(LiveTraceLevel::info, "connection", LiveTraceDirection::internalEvent, "Tearing down session");
    QCoro::Task<> teardown = m_teardown.teardownSession(ConnectionState::ended(), false);
    co_await std::move(teardown);

    // Still under the lock: a connect waiting for it must not find the old token.
    QCoro::Task<AuthStore::SignOutResult> signingOut = m_auth.signOut();
    const AuthStore::SignOutResult signedOut = co_await std::move(signingOut);
    if (!signedOut.keychainCleared) {
        const std::string reason = redactKeyValues(signedOut.errorText.toStdString());
        m_conversation.append(ChatMessage::Kind::toolError, kKeychainDeleteFailedPrefix + reason);
        if (m_trace)
            m_trace->record(LiveTraceLevel::error, "connection", LiveTraceDirection::internalEvent,
                            "Logout keyring delete failed", std::nullopt, std::nullopt, {{"error", reason}});
    }
    // Replaces the ended state given to the teardown, also when the keyring delete failed.
    m_connection.setState(ConnectionState::needsLogin());
}
