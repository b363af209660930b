#include "Platform/SecretItemStore.h"

#include "Async/OneShot.h"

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

struct JobOutcome {
    SecretItemStore::Status status = SecretItemStore::Status::failed;
    QString errorText;
    QByteArray data;
};

// Starts the job and waits for its end or the time limit. The job deletes itself when it ends,
// also after we stopped waiting for it.
QCoro::Task<JobOutcome> run(QKeychain::Job *job, std::chrono::milliseconds timeout)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    OneShot<JobOutcome> finished;
    QObject::connect(job, &QKeychain::Job::finished, job, [finished](QKeychain::Job *j) mutable {
        JobOutcome outcome{statusOf(j->error()), j->error() == QKeychain::NoError ? QString() : j->errorString(), {}};
        if (auto *reader = qobject_cast<QKeychain::ReadPasswordJob *>(j);
            reader && outcome.status == SecretItemStore::Status::success)
            outcome.data = reader->binaryData();
        finished.trySet(std::move(outcome));
    });
    job->start();
    std::optional<JobOutcome> outcome = co_await finished.wait({}, timeout);
    if (!outcome)
        co_return JobOutcome{
            SecretItemStore::Status::timedOut, QStringLiteral("The keyring did not answer in time."), {}};
    JobOutcome result = std::move(*outcome);
    co_return result;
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
    const JobOutcome outcome = co_await run(job, m_timeout);
    co_return ReadResult{outcome.status, outcome.errorText, outcome.data};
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
    const JobOutcome outcome = co_await run(job, m_timeout);
    co_return Result{outcome.status, outcome.errorText};
}

QCoro::Task<SecretItemStore::Result> SecretItemStore::remove(QString account) const
{
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(account);
    const JobOutcome outcome = co_await run(job, m_timeout);
    co_return Result{outcome.status, outcome.errorText};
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
