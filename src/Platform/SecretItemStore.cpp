#include "Platform/SecretItemStore.h"

#include "Async/OneShot.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <qt6keychain/keychain.h>

namespace {

SecretItemStore::Status statusOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return SecretItemStore::Status::success;
    case QKeychain::EntryNotFound:
        return SecretItemStore::Status::itemNotFound;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return SecretItemStore::Status::accessDenied;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return SecretItemStore::Status::noService;
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::OtherError:
        break;
    }
    return SecretItemStore::Status::failed;
}

// Plain standard strings, copied out inside the job's signal: nothing here shares data with the job,
// which deletes itself afterwards.
struct JobOutcome {
    SecretItemStore::Status status = SecretItemStore::Status::failed;
    std::string errorText;
    std::string data;
};

// Starts the job and waits for its end or the time limit. The job deletes itself when it ends,
// also after we stopped waiting for it.
QCoro::Task<JobOutcome> run(QKeychain::Job *job, std::chrono::milliseconds timeout)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    OneShot<JobOutcome> finished;
    QObject::connect(job, &QKeychain::Job::finished, job, [finished](QKeychain::Job *j) mutable {
        JobOutcome outcome;
        outcome.status = statusOf(j->error());
        if (j->error() != QKeychain::NoError)
            outcome.errorText = j->errorString().toStdString();
        auto *reader = qobject_cast<QKeychain::ReadPasswordJob *>(j);
        if (reader && outcome.status == SecretItemStore::Status::success)
            outcome.data = reader->binaryData().toStdString();
        finished.trySet(std::move(outcome));
    });
    job->start();
    auto waiting = finished.wait({}, timeout);
    std::optional<JobOutcome> outcome = co_await std::move(waiting);
    if (!outcome)
        co_return JobOutcome{SecretItemStore::Status::timedOut, "The keyring did not answer in time.", {}};
    JobOutcome result = std::move(*outcome);
    co_return result;
}

// How many items of the service and account the Secret Service still holds, locked ones included
// (QtKeychain's attributes: "server" = service, "user" = account). Nothing when the Secret Service
// cannot be asked (another keyring backend, no session bus).
QCoro::Task<std::optional<int>> countRemainingItems(QString service, QString account, std::chrono::milliseconds timeout)
{
    static const bool registered = [] {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        return true;
    }();
    (void)registered;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    const QMap<QString, QString> attributes{{QStringLiteral("server"), service}, {QStringLiteral("user"), account}};
    call << QVariant::fromValue(attributes);
    // No D-Bus activation here: a Secret Service that is not running is not started just to be asked.
    call.setAutoStartService(false);
    OneShot<std::optional<int>> answered;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, int(timeout.count())));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [answered](QDBusPendingCallWatcher *w) mutable {
                         const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply = *w;
                         if (reply.isError())
                             answered.trySet(std::nullopt);
                         else
                             answered.trySet(int(reply.argumentAt<0>().size() + reply.argumentAt<1>().size()));
                         w->deleteLater();
                     });
    auto waiting = answered.wait();
    const std::optional<std::optional<int>> count = co_await std::move(waiting);
    co_return count ? *count : std::nullopt;
}

}  // namespace

SecretItemStore::SecretItemStore(QString service, std::chrono::milliseconds timeout)
    : m_service(std::move(service)), m_timeout(timeout)
{
}

QCoro::Task<SecretItemStore::ReadResult> SecretItemStore::read(QString account) const
{
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(account);
    QCoro::Task<JobOutcome> task = run(job, m_timeout);
    const JobOutcome outcome = co_await std::move(task);
    co_return ReadResult{outcome.status, QString::fromStdString(outcome.errorText),
                         QByteArray::fromStdString(outcome.data)};
}

QCoro::Task<SecretItemStore::Result> SecretItemStore::write(QString account, QByteArray data) const
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(account);
    // Text items stay readable with the desktop's own tools (secret-tool, Seahorse).
    if (const QString text = QString::fromUtf8(data); text.toUtf8() == data)
        job->setTextData(text);
    else
        job->setBinaryData(data);
    QCoro::Task<JobOutcome> task = run(job, m_timeout);
    const JobOutcome outcome = co_await std::move(task);
    co_return Result{outcome.status, QString::fromStdString(outcome.errorText)};
}

QCoro::Task<SecretItemStore::Result> SecretItemStore::remove(QString account) const
{
    const QString service = m_service;
    const std::chrono::milliseconds timeout = m_timeout;
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    QCoro::Task<JobOutcome> task = run(job, timeout);
    const JobOutcome outcome = co_await std::move(task);
    if (outcome.status != Status::success && outcome.status != Status::itemNotFound)
        co_return Result{outcome.status, QString::fromStdString(outcome.errorText)};
    // A locked keyring hides its items: the delete then reports success or "not found" while the item
    // stays. Ask the Secret Service whether anything is left.
    QCoro::Task<std::optional<int>> counting = countRemainingItems(service, account, timeout);
    const std::optional<int> remaining = co_await std::move(counting);
    if (remaining && *remaining > 0)
        co_return Result{Status::accessDenied, QStringLiteral("The keyring is locked; the item was not deleted.")};
    co_return Result{outcome.status, QString::fromStdString(outcome.errorText)};
}

const char *statusName(SecretItemStore::Status status)
{
    switch (status) {
    case SecretItemStore::Status::success:
        return "success";
    case SecretItemStore::Status::itemNotFound:
        return "itemNotFound";
    case SecretItemStore::Status::accessDenied:
        return "accessDenied";
    case SecretItemStore::Status::noService:
        return "noService";
    case SecretItemStore::Status::failed:
        return "failed";
    case SecretItemStore::Status::timedOut:
        return "timedOut";
    }
    return "failed";
}
