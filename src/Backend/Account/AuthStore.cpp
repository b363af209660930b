/*
 * Keeps the sign-in in memory in step with two keyring items and a marker flag in the settings.
 * Changes to the sign-in state go through setState, which sends the signals. Keyring calls can
 * suspend, so the coroutines copy the KeychainStore and take a QPointer to the object first, and
 * test that pointer before they touch the object again. A logout runs beginSignOut before
 * deleteStoredSignIn, since the first sets the marker that the second lifts.
 */
#include "Backend/Account/AuthStore.h"

#include <QPointer>
#include <QSettings>

namespace {

const QString kTokenAccount = QString::fromLatin1(KeychainStore::kProxyTokenAccount);
const QString kEmailAccount = QString::fromLatin1(KeychainStore::kUserEmailAccount);

}  // namespace

AuthStore::AuthStore(KeychainStore keychain, std::shared_ptr<QSettings> settings, QObject *parent)
    : QObject(parent), m_keychain(std::move(keychain)),
      m_settings(settings ? std::move(settings) : std::make_shared<QSettings>())
{
}

AuthStore::~AuthStore() = default;

bool AuthStore::signedOutMarkerSet() const
{
    return m_settings->value(QString::fromLatin1(kSignedOutMarkerKey), false).toBool();
}

void AuthStore::setSignedOutMarker(bool set)
{
    if (set)
        m_settings->setValue(QString::fromLatin1(kSignedOutMarkerKey), true);
    else
        m_settings->remove(QString::fromLatin1(kSignedOutMarkerKey));
    // QSettings otherwise writes some time later from the event loop; a process that ends before
    // then would lose the marker.
    m_settings->sync();
}

// Stores the new values before the first signal, so a slot never sees a new address with an old
// login flag. A change of the token alone sends no signal.
void AuthStore::setState(bool isLoggedIn, std::optional<std::string> token, std::optional<QString> email,
                         std::optional<QString> role)
{
    m_token = std::move(token);
    // Compared before the moves below, which replace the old members and empty the parameters.
    const bool emailChanging = m_email != email;
    const bool roleChanging = m_role != role;
    const bool loggedInChanging = m_isLoggedIn != isLoggedIn;
    m_email = std::move(email);
    m_role = std::move(role);
    m_isLoggedIn = isLoggedIn;
    if (emailChanging)
        emit emailChanged();
    if (roleChanging)
        emit roleChanged();
    if (loggedInChanging)
        emit isLoggedInChanged(m_isLoggedIn);
}

void AuthStore::clear()
{
    setState(false, std::nullopt, std::nullopt, std::nullopt);
}

QCoro::Task<> AuthStore::loadFromKeychain()
{
    QPointer<AuthStore> self(this);
    const KeychainStore keychain = m_keychain;
    if (signedOutMarkerSet()) {
        // A logout whose delete failed: stay signed out, and try the delete once more.
        clear();
        QCoro::Task<SignOutResult> deleting = deleteStoredSignIn();
        co_await std::move(deleting);
        co_return;
    }
    // Tasks are named before they are awaited: GCC 12 may destroy temporaries of a co_await twice.
    QCoro::Task<std::optional<std::string>> readingToken = keychain.read(kTokenAccount);
    const std::optional<std::string> token = co_await std::move(readingToken);
    QCoro::Task<std::optional<std::string>> readingEmail = keychain.read(kEmailAccount);
    const std::optional<std::string> email = co_await std::move(readingEmail);
    if (!self)
        co_return;
    // A logout or sign-in that ran meanwhile decides.
    if (self->signedOutMarkerSet() || self->m_isLoggedIn)
        co_return;
    // A missing token and a failed read look the same here, and both leave the user signed out.
    if (!token || token->empty()) {
        self->clear();
        co_return;
    }
    // The role is not kept in the keyring, so the current one is passed back in; nullopt would
    // erase it. A missing address does not prevent the sign-in.
    self->setState(true, token, email ? std::optional<QString>(QString::fromStdString(*email)) : std::nullopt,
                   self->m_role);
}

QCoro::Task<bool> AuthStore::storeSession(AuthClient::Payload payload)
{
    QPointer<AuthStore> self(this);
    const KeychainStore keychain = m_keychain;
    QCoro::Task<KeychainStore::Result> savingToken = keychain.save(payload.token, kTokenAccount);
    const KeychainStore::Result tokenSaved = co_await std::move(savingToken);
    // The address is saved even when the token's save failed; both results are judged together
    // below.
    QCoro::Task<KeychainStore::Result> savingEmail = keychain.save(payload.email, kEmailAccount);
    const KeychainStore::Result emailSaved = co_await std::move(savingEmail);
    if (!self)
        co_return false;
    const bool saved = tokenSaved.ok && emailSaved.ok;
    // The saved items now replace whatever an earlier failed logout left behind.
    if (saved)
        self->setSignedOutMarker(false);
    // Comes after the marker is lifted, so slots of isLoggedInChanged already see the settled
    // marker. After a failed save a marker that was set stays, and the next start deletes the
    // items again.
    self->setState(true, payload.token, QString::fromStdString(payload.email), QString::fromStdString(payload.role));
    co_return saved;
}

void AuthStore::beginSignOut()
{
    // The marker first: should the process end before the deletes, the next start stays signed out.
    setSignedOutMarker(true);
    clear();
}

QCoro::Task<AuthStore::SignOutResult> AuthStore::deleteStoredSignIn()
{
    QPointer<AuthStore> self(this);
    const KeychainStore keychain = m_keychain;
    QCoro::Task<KeychainStore::Result> deletingToken = keychain.deleteItem(kTokenAccount);
    const KeychainStore::Result tokenDeleted = co_await std::move(deletingToken);
    // Tried even when the token's delete failed, so that as much as possible is removed; the
    // token's error text wins if both fail.
    QCoro::Task<KeychainStore::Result> deletingEmail = keychain.deleteItem(kEmailAccount);
    const KeychainStore::Result emailDeleted = co_await std::move(deletingEmail);
    SignOutResult result;
    result.keychainCleared = tokenDeleted.ok && emailDeleted.ok;
    if (!result.keychainCleared)
        result.errorText = !tokenDeleted.ok ? tokenDeleted.errorText : emailDeleted.errorText;
    // A sign-in that ran meanwhile keeps its marker state (it lifted it or left it on purpose).
    if (self && result.keychainCleared && !self->m_isLoggedIn)
        self->setSignedOutMarker(false);
    co_return result;
}

// Not a coroutine itself: beginSignOut has finished by the time the caller holds the task, so the
// token is out of memory before anything is awaited.
QCoro::Task<AuthStore::SignOutResult> AuthStore::signOut()
{
    beginSignOut();
    return deleteStoredSignIn();
}
