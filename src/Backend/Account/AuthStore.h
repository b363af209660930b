// The sign-in state: whether a login token is known, for which address and role.
// The token is kept in memory and in the keyring only (KeychainStore), never in
// the settings, a log or a trace record.
//
// A logout whose keyring delete fails leaves a signed-out marker in the settings
// (a flag, no secret): while it is set, start-up treats the user as signed out
// and retries the delete, until a delete or a later sign-in succeeds. So a token
// that should be gone is never used for an automatic connect.
//
// Main thread. isLoggedIn, email and role notify only when they change.
#pragma once

#include "Backend/Account/AuthClient.h"
#include "Backend/Account/KeychainStore.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class QSettings;

class AuthStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)

public:
    // The settings key of the signed-out marker.
    static constexpr const char *kSignedOutMarkerKey = "torvane.account.signedOut";

    struct SignOutResult {
        // Both keyring items are gone (or were never there).
        bool keychainCleared = false;
        // Why not: the keyring's description, for the user; empty when cleared.
        QString errorText;
    };

    // settings: where the signed-out marker lives (nullptr: the application's default settings).
    explicit AuthStore(KeychainStore keychain = KeychainStore(), std::shared_ptr<QSettings> settings = nullptr,
                       QObject *parent = nullptr);
    ~AuthStore() override;

    bool isLoggedIn() const { return m_isLoggedIn; }
    const std::optional<QString> &email() const { return m_email; }
    const std::optional<QString> &role() const { return m_role; }
    const std::optional<std::string> &token() const { return m_token; }

    bool signedOutMarkerSet() const;
    const KeychainStore &keychain() const { return m_keychain; }

    // Start-up: the saved sign-in from the keyring, unless the signed-out marker is set (then the
    // items are deleted again and the state is cleared). An empty stored token counts as signed out.
    QCoro::Task<> loadFromKeychain();
    // Forgets the sign-in in memory (the keyring is left alone).
    void clear();
    // After a verified code: saves token and address in the keyring, then signs in for this run
    // even when a save failed. True when both saves succeeded (the signed-out marker is then lifted).
    QCoro::Task<bool> storeSession(AuthClient::Payload payload);

    // Logout, run by the store under its lifecycle lock. beginSignOut (synchronous) forgets the
    // token at once and sets the signed-out marker; deleteStoredSignIn deletes both keyring items
    // and lifts the marker when both deletes succeed. signOut runs both.
    void beginSignOut();
    QCoro::Task<SignOutResult> deleteStoredSignIn();
    QCoro::Task<SignOutResult> signOut();

signals:
    void isLoggedInChanged(bool isLoggedIn);
    void emailChanged();
    void roleChanged();

private:
    void setState(bool isLoggedIn, std::optional<std::string> token, std::optional<QString> email,
                  std::optional<QString> role);
    void setSignedOutMarker(bool set);

    KeychainStore m_keychain;
    std::shared_ptr<QSettings> m_settings;
    bool m_isLoggedIn = false;
    std::optional<QString> m_email;
    std::optional<QString> m_role;
    std::optional<std::string> m_token;
};
