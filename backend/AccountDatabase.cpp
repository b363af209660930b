/*
 * Keeps users and token hashes in two SQLite tables, reached through a named Qt connection. The
 * methods look the connection up by name each time instead of holding a handle, so open must
 * succeed before addToken or accountForToken is used. Tokens pass through hashToken both when
 * stored and when looked up; changing the hash would make the stored tokens unmatchable.
 */
#include "AccountDatabase.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

// Qt keeps connections in a process-wide registry by name; a fresh UUID keeps two objects from
// replacing each other's connection.
AccountDatabase::AccountDatabase() : m_connectionName(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

AccountDatabase::~AccountDatabase()
{
    {
        // The handle lives in its own block because it must be gone before removeDatabase, which
        // expects no handle to be in use. The false means that the lookup does not open the
        // connection.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool AccountDatabase::open(const QString &path, QString *error)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    if (!db.isValid()) {
        *error = QStringLiteral("the SQLite driver (QSQLITE) is not installed");
        return false;
    }
    db.setDatabaseName(path);
    if (!db.open()) {
        *error = db.lastError().text();
        return false;
    }
    const char *statements[] = {
        "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=NORMAL",
        "PRAGMA foreign_keys=ON",
        "CREATE TABLE IF NOT EXISTS users (email TEXT PRIMARY KEY, role TEXT NOT NULL, created_at TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS tokens (token_hash BLOB PRIMARY KEY, email TEXT NOT NULL REFERENCES users(email), "
        "device_name TEXT NOT NULL, created_at TEXT NOT NULL)",
    };
    for (const char *statement : statements) {
        QSqlQuery query(db);
        if (!query.exec(QString::fromLatin1(statement))) {
            *error = query.lastError().text();
            return false;
        }
    }
    return true;
}

bool AccountDatabase::addToken(const QByteArray &token, const std::string &email, const std::string &deviceName)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    // One transaction covers both inserts, so a failed token insert does not leave a new user
    // behind.
    if (!db.transaction())
        return false;
    QSqlQuery user(db);
    // For a returning address the insert is ignored, and the row keeps its role and creation time.
    user.prepare(QStringLiteral("INSERT OR IGNORE INTO users (email, role, created_at) VALUES (?, 'user', ?)"));
    user.addBindValue(QString::fromStdString(email));
    user.addBindValue(now);
    QSqlQuery insert(db);
    insert.prepare(
        QStringLiteral("INSERT INTO tokens (token_hash, email, device_name, created_at) VALUES (?, ?, ?, ?)"));
    insert.addBindValue(hashToken(token));
    insert.addBindValue(QString::fromStdString(email));
    insert.addBindValue(QString::fromStdString(deviceName));
    insert.addBindValue(now);
    // The user goes first because tokens.email references it; with foreign keys on, the token
    // insert would fail for a new address otherwise.
    if (!user.exec() || !insert.exec()) {
        db.rollback();
        return false;
    }
    return db.commit();
}

std::optional<AccountDatabase::Account> AccountDatabase::accountForToken(const QByteArray &token) const
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery query(db);
    query.prepare(QStringLiteral(
        "SELECT users.email, users.role FROM tokens JOIN users ON users.email = tokens.email WHERE token_hash = ?"));
    query.addBindValue(hashToken(token));
    // A failed query and an unknown token look the same to the caller: no account. The hash is the
    // primary key, so at most one row can match.
    if (!query.exec() || !query.next())
        return std::nullopt;
    return Account{query.value(0).toString().toStdString(), query.value(1).toString().toStdString()};
}

QByteArray AccountDatabase::hashToken(const QByteArray &token)
{
    // The raw 32-byte digest, without a salt, so that a lookup can find the row by equality.
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}
