// Generic password items (service + account -> bytes) in the desktop's Secret
// Service, through QtKeychain with its plain-text fallback off: a secret is kept
// in the keyring or not at all. Each call reports the keyring's own status.
//
// Main thread (QtKeychain jobs need the caller's event loop). A call that the
// keyring leaves unanswered (a locked keyring waiting on an unlock prompt) ends
// with timedOut after the configured limit; the job is left to finish on its own.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <chrono>

class SecretItemStore {
public:
    enum class Status {
        success,
        itemNotFound,
        accessDenied,  // refused by the user or the keyring (a locked keyring counts here)
        noService,  // no Secret Service on the session bus
        failed,  // any other keyring error
        timedOut,
    };

    struct Result {
        Status status = Status::failed;
        QString errorText;  // the keyring's description; empty on success
        bool ok() const { return status == Status::success; }
    };

    struct ReadResult {
        Status status = Status::failed;
        QString errorText;
        QByteArray data;  // set on success only
        bool ok() const { return status == Status::success; }
    };

    static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

    explicit SecretItemStore(QString service, std::chrono::milliseconds timeout = kDefaultTimeout);

    const QString &service() const { return m_service; }

    QCoro::Task<ReadResult> read(QString account) const;
    // Replaces the item's data, or adds the item when there is none.
    QCoro::Task<Result> write(QString account, QByteArray data) const;
    // A missing item is reported as itemNotFound. An item a locked keyring keeps (which QtKeychain
    // reports as deleted) is reported as accessDenied.
    QCoro::Task<Result> remove(QString account) const;

private:
    QString m_service;
    std::chrono::milliseconds m_timeout;
};

const char *statusName(SecretItemStore::Status status);
