// The sign-in side of the store: the token a connect needs, and logout.
//
// Logout runs whole under the lifecycle lock: the session is torn down, the sign-in
// is forgotten and its keyring items deleted before the lock passes on, so a connect
// queued behind the logout finds no token. When the keyring refuses the delete, the
// user is told in the conversation and the account's signed-out marker stays set, so
// the next start does not sign in (and connect) with the token that should be gone.
// Main thread.
#pragma once

#include "Trace/LiveTrace.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

class AsyncFifoLock;
class AuthStore;
class ConnectionViewState;
class ConversationViewState;
class LiveSessionTeardown;

class SignInGate {
public:
    static constexpr const char *kKeychainDeleteFailedPrefix =
        "Logout could not remove the saved sign-in from the keyring: ";

    SignInGate(AsyncFifoLock &lifecycleLock, AuthStore &auth, ConnectionViewState &connection,
               ConversationViewState &conversation, LiveSessionTeardown &teardown, LiveTraceRecorderPtr trace);

    // Opens the login window; installed by the main window's login gate.
    std::function<void()> requestLoginWindow;

    // The login token when signed in with a non-empty token. Otherwise the state becomes
    // needsLogin, the login window is requested and AppStoreError::needsLogin is thrown.
    std::string requireSignedIn(const std::string &attemptId);

    QCoro::Task<> logout();

private:
    AsyncFifoLock &m_lifecycleLock;
    AuthStore &m_auth;
    ConnectionViewState &m_connection;
    ConversationViewState &m_conversation;
    LiveSessionTeardown &m_teardown;
    LiveTraceRecorderPtr m_trace;
};
