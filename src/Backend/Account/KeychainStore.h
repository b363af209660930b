// The two keyring items that keep the sign-in across launches: "proxyToken"
// (the login token) and "userEmail", under the application id as service name,
// stored as UTF-8 text. Never falls back to a plain-text file.
//
// Main thread. Failures never throw: read gives nothing, save and deleteItem
// give a failed Result carrying the keyring's description.
#pragma once

#include "Platform/SecretItemStore.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>
#include <string>

class KeychainStore {
public:
    static constexpr const char *kProxyTokenAccount = "proxyToken";
    static constexpr const char *kUserEmailAccount = "userEmail";

    struct Result {
        bool ok = false;
        QString errorText;  // empty on success
        explicit operator bool() const { return ok; }
    };

    // The application id, the keyring service name of both items.
    static QString defaultService();

    explicit KeychainStore(QString service = defaultService(),
                           std::chrono::milliseconds timeout = SecretItemStore::kDefaultTimeout);

    const QString &service() const { return m_items.service(); }

    // The item's text; nothing when it is missing, is no valid UTF-8 or the keyring failed.
    QCoro::Task<std::optional<std::string>> read(QString account) const;
    // Updates the item in place, or adds it.
    QCoro::Task<Result> save(std::string value, QString account) const;
    // A missing item counts as deleted.
    QCoro::Task<Result> deleteItem(QString account) const;

private:
    SecretItemStore m_items;
};
