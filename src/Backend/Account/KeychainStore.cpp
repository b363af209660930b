/*
 * Stores text items through a SecretItemStore and reduces its results to what AuthStore needs: an
 * optional string for reads, a flag with an error text for saves and deletes.
 */
#include "Backend/Account/KeychainStore.h"

#include "JSON/JSONValue.h"

QString KeychainStore::defaultService()
{
    return QStringLiteral("app.torvane.Torvane");
}

KeychainStore::KeychainStore(QString service, std::chrono::milliseconds timeout) : m_items(std::move(service), timeout)
{
}

QCoro::Task<std::optional<std::string>> KeychainStore::read(QString account) const
{
    // Tasks are named before they are awaited: GCC 12 may destroy temporaries of a co_await twice.
    QCoro::Task<SecretItemStore::ReadResult> reading = m_items.read(account);
    const SecretItemStore::ReadResult result = co_await std::move(reading);
    if (!result.ok())
        co_return std::nullopt;
    std::string text = result.data.toStdString();
    // Bytes such as FF FE give nothing, so callers can treat what they get as text.
    if (!isValidUTF8(text))
        co_return std::nullopt;
    co_return text;
}

QCoro::Task<KeychainStore::Result> KeychainStore::save(std::string value, QString account) const
{
    QCoro::Task<SecretItemStore::Result> writing = m_items.write(account, QByteArray::fromStdString(value));
    const SecretItemStore::Result result = co_await std::move(writing);
    co_return Result{result.ok(), result.errorText};
}

QCoro::Task<KeychainStore::Result> KeychainStore::deleteItem(QString account) const
{
    QCoro::Task<SecretItemStore::Result> removing = m_items.remove(account);
    const SecretItemStore::Result result = co_await std::move(removing);
    // Signing out with nothing stored has to succeed, or AuthStore would keep its signed-out
    // marker. itemNotFound therefore becomes ok with an empty errorText.
    const bool ok = result.ok() || result.status == SecretItemStore::Status::itemNotFound;
    co_return Result{ok, ok ? QString() : result.errorText};
}
