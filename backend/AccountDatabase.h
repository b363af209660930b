// The backend's users and login tokens in an SQLite file (Qt SQL, QSQLITE).
// Tokens are kept only as SHA-256 hashes, so the file does not hold a usable
// token; a restart keeps everyone signed in. Main thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

class AccountDatabase {
public:
    AccountDatabase();
    ~AccountDatabase();
    AccountDatabase(const AccountDatabase &) = delete;
    AccountDatabase &operator=(const AccountDatabase &) = delete;

    // Opens (creating when needed) the file; on failure the text says why.
    bool open(const QString &path, QString *error);

    // Adds the user when new (role "user") and records the token's hash. False on a database error.
    bool addToken(const QByteArray &token, const std::string &email, const std::string &deviceName);

    struct Account {
        std::string email;
        std::string role;
    };
    // The account the token belongs to.
    std::optional<Account> accountForToken(const QByteArray &token) const;

    static QByteArray hashToken(const QByteArray &token);

private:
    QString m_connectionName;
};
