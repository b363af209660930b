// keychain-probe: runs one keyring or sign-in operation in a process of its own,
// so a test can point it at a session bus of its choice (a missing or locked
// Secret Service) through DBUS_SESSION_BUS_ADDRESS. Prints one JSON object.
//
//   keychain-probe SETTINGS_FILE SERVICE COMMAND [ARGS]
//   commands: read ACCOUNT | save ACCOUNT VALUE | delete ACCOUNT |
//             store-session TOKEN EMAIL ROLE | load | sign-out
#include "Backend/Account/AuthStore.h"
#include "JSON/JSONValue.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTimer>

#include <cstdio>

namespace {

// A missing value becomes JSON null, so a test can tell it from an empty string.
JSONValue optionalText(const std::optional<QString> &text)
{
    return text ? JSONValue(text->toStdString()) : JSONValue(nullptr);
}

// Takes a snapshot of what the store believes at this moment, so it must be called after the
// awaited operation whose effect it is to show.
JSONValue state(const AuthStore &store)
{
    return JSONValue::object({{"isLoggedIn", store.isLoggedIn()},
                              {"email", optionalText(store.email())},
                              {"role", optionalText(store.role())},
                              {"token", store.token() ? JSONValue(*store.token()) : JSONValue(nullptr)},
                              {"marker", store.signedOutMarkerSet()}});
}

// Both values must be objects, since objectValue() is dereferenced without a check. Where a key
// occurs in both, the one from b wins.
JSONValue merged(JSONValue a, const JSONValue &b)
{
    JSONValue::Object object = *a.objectValue();
    for (const auto &[key, value] : *b.objectValue())
        object[key] = value;
    return JSONValue(std::move(object));
}

// Every task is named before it is awaited (GCC 12 may destroy temporaries of a co_await twice).
QCoro::Task<JSONValue> run(QStringList arguments)
{
    // The command line is read by position: settings file, service, command, then the command's
    // own arguments. The first three are certain to exist because main checks for them.
    const auto settings = std::make_shared<QSettings>(arguments.at(0), QSettings::IniFormat);
    const KeychainStore keychain(arguments.at(1), std::chrono::seconds(10));
    const SecretItemStore items(arguments.at(1), std::chrono::seconds(10));
    const QString command = arguments.at(2);
    // Commands such as load take no further argument; value() then gives an empty string where
    // at() requires the index to exist.
    const QString account = arguments.value(3);
    AuthStore store(keychain, settings);
    if (command == QLatin1String("read")) {
        QCoro::Task<std::optional<std::string>> reading = keychain.read(account);
        const std::optional<std::string> value = co_await std::move(reading);
        co_return JSONValue::object({{"value", value ? JSONValue(*value) : JSONValue(nullptr)}});
    }
    if (command == QLatin1String("save") || command == QLatin1String("delete")) {
        // Only the chosen branch starts an operation. Both return the same task type, so awaiting
        // and reporting are shared.
        QCoro::Task<KeychainStore::Result> task = command == QLatin1String("save")
            ? keychain.save(arguments.at(4).toStdString(), account)
            : keychain.deleteItem(account);
        const KeychainStore::Result result = co_await std::move(task);
        co_return JSONValue::object({{"ok", result.ok}, {"errorText", result.errorText.toStdString()}});
    }
    // The raw commands go to SecretItemStore directly, without KeychainStore or AuthStore, and
    // print just the status, not the secret.
    if (command == QLatin1String("raw-read")) {
        QCoro::Task<SecretItemStore::ReadResult> reading = items.read(account);
        const SecretItemStore::ReadResult result = co_await std::move(reading);
        co_return JSONValue::object({{"status", statusName(result.status)}});
    }
    if (command == QLatin1String("raw-delete")) {
        QCoro::Task<SecretItemStore::Result> removing = items.remove(account);
        const SecretItemStore::Result result = co_await std::move(removing);
        co_return JSONValue::object({{"status", statusName(result.status)}});
    }
    if (command == QLatin1String("store-session")) {
        // For this command the fourth argument is the token, not an account, followed by email and
        // role in the order of Payload's fields.
        QCoro::Task<bool> storing = store.storeSession(
            AuthClient::Payload{account.toStdString(), arguments.at(4).toStdString(), arguments.at(5).toStdString()});
        const bool saved = co_await std::move(storing);
        // The outcome of saving is printed next to the resulting state, so a test can see what the
        // store holds even when saving failed.
        co_return merged(JSONValue::object({{"saved", saved}}), state(store));
    }
    if (command == QLatin1String("load")) {
        QCoro::Task<> loading = store.loadFromKeychain();
        co_await std::move(loading);
        co_return state(store);
    }
    if (command == QLatin1String("sign-out")) {
        QCoro::Task<AuthStore::SignOutResult> signingOut = store.signOut();
        const AuthStore::SignOutResult result = co_await std::move(signingOut);
        co_return merged(JSONValue::object({{"keychainCleared", result.keychainCleared},
                                            {"errorText", result.errorText.toStdString()}}),
                         state(store));
    }
    // An unknown command also prints a JSON object and ends with exit code 0, so callers have to
    // look at the output.
    co_return JSONValue::object({{"usage", "unknown command"}});
}

QCoro::Task<> runAndExit(QStringList arguments)
{
    QCoro::Task<JSONValue> running = run(arguments);
    const JSONValue result = co_await std::move(running);
    std::printf("%s\n", result.jsonData(true).c_str());
    // Output to a pipe is buffered in blocks, so the line is pushed out before the event loop is
    // told to stop.
    std::fflush(stdout);
    QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Drops the program name, which puts the settings file at index 0.
    QStringList arguments = app.arguments().mid(1);
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: keychain-probe SETTINGS_FILE SERVICE COMMAND [ARGS]\n");
        return 2;
    }
    // Started from the event loop because exit() has no effect before exec() is running, and an
    // unknown command finishes without ever suspending. The returned task is dropped, but QCoro
    // lets the coroutine run on to its end.
    QTimer::singleShot(0, &app, [arguments] { runAndExit(arguments); });
    return app.exec();
}
