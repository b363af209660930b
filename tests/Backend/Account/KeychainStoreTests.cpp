// The keyring items through a real Secret Service (gnome-keyring): in this
// process on the test session's bus, and in probe processes on private buses
// where the Secret Service is missing or its keyring is locked.
#include "Backend/Account/AuthStore.h"
#include "JSON/JSONValue.h"
#include "support/AsyncTestSupport.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::runSync;
using testing_support::TempDir;

namespace {

// Asks the bus daemon whether the name org.freedesktop.secrets has an owner right now.
// NameHasOwner starts nothing, so a service that could be launched on demand but is not running
// gives false.
bool secretServiceOnBus(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    // Without an address, dbus-send would fall back to libdbus's own search for a session bus and
    // might report on a different one.
    if (environment.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")).isEmpty())
        return false;
    QProcess send;
    send.setProcessEnvironment(environment);
    send.start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:org.freedesktop.secrets")});
    // waitForFinished is also false when dbus-send cannot be started, so a missing tool, a timeout
    // and a name without an owner all give false.
    return send.waitForFinished(5000) && send.readAllStandardOutput().contains("boolean true");
}

QString uniqueService()
{
    // Id128 prints the UUID as 32 hex digits without braces or dashes. Each call gives a new
    // service name, so tests that share one keyring never see each other's items.
    return QStringLiteral("app.torvane.Torvane.test.") + QUuid::createUuid().toString(QUuid::Id128);
}

// The item as the desktop's own tool sees it (QtKeychain's attributes: server = service, user = account).
std::optional<QByteArray>
lookUpWithSecretTool(const QString &service, const QString &account,
                     const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("server"), service, QStringLiteral("user"), account});
    // An absent item, a timeout and a tool that cannot start all end in nullopt. An expected
    // nullopt therefore says more after an earlier lookup in the same test has returned the
    // secret.
    if (!tool.waitForFinished(5000) || tool.exitCode() != 0)
        return std::nullopt;
    return tool.readAllStandardOutput();
}

class SessionKeyringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip keeps the test body from running, but GoogleTest still calls TearDown, which is
        // why TearDown asks for the service again.
        if (!secretServiceOnBus())
            GTEST_SKIP() << "no Secret Service on the session bus (run under tools/with-test-services.sh)";
    }
    void TearDown() override
    {
        if (!secretServiceOnBus())
            return;
        // Removes both items whatever the test stored, since the keyring outlives this process.
        // The results are ignored: most tests leave at least one of the two accounts empty.
        for (const char *account : {KeychainStore::kProxyTokenAccount, KeychainStore::kUserEmailAccount})
            runSync(keychain.deleteItem(QString::fromLatin1(account)));
    }

    // Declared before settings, whose initializer uses the path. Members are destroyed in reverse
    // order, so the fixture lets go of its QSettings before the folder.
    TempDir folder;
    KeychainStore keychain{uniqueService(), 10s};
    std::shared_ptr<QSettings> settings = std::make_shared<QSettings>(
        QString::fromStdString(folder.path()) + QStringLiteral("/settings.ini"), QSettings::IniFormat);
};

TEST_F(SessionKeyringTest, ItemsAreAddedUpdatedReadAndDeleted)
{
    const QString account = QString::fromLatin1(KeychainStore::kProxyTokenAccount);
    // The service name is new for this test, so the first read has to find nothing.
    EXPECT_EQ(runSync(keychain.read(account)), std::nullopt);
    // The ø takes two bytes in UTF-8, so a conversion through Latin-1 or ASCII on either side
    // would show up in the next two checks.
    EXPECT_TRUE(runSync(keychain.save("first-tøken", account)).ok);
    EXPECT_EQ(runSync(keychain.read(account)), "first-tøken");
    // Reads the item without KeychainStore, which proves that it lies under the expected
    // attributes and that its bytes are plain UTF-8.
    EXPECT_EQ(lookUpWithSecretTool(keychain.service(), account), QByteArray("first-tøken"));
    // A second save to the same account must replace the first value, not fail because the item
    // exists.
    EXPECT_TRUE(runSync(keychain.save("second", account)).ok);
    EXPECT_EQ(runSync(keychain.read(account)), "second");

    EXPECT_TRUE(runSync(keychain.deleteItem(account)).ok);
    EXPECT_EQ(runSync(keychain.read(account)), std::nullopt);
    EXPECT_EQ(lookUpWithSecretTool(keychain.service(), account), std::nullopt);
    // Deleting what is not there counts as deleted.
    EXPECT_TRUE(runSync(keychain.deleteItem(account)).ok);
}

TEST_F(SessionKeyringTest, BytesThatAreNoUtf8ReadAsNothing)
{
    const QString account = QString::fromLatin1(KeychainStore::kUserEmailAccount);
    // Opens the same service one level lower, where items are raw bytes, to store something that
    // is not valid text.
    const SecretItemStore items(keychain.service(), 10s);
    ASSERT_TRUE(runSync(items.write(account, QByteArray("\xff\xfe", 2))).ok());
    // The bytes come back unchanged here, so the nullopt from keychain.read on the next line comes
    // from the text conversion and not from a missing item.
    EXPECT_EQ(runSync(items.read(account)).data, QByteArray("\xff\xfe", 2));
    EXPECT_EQ(runSync(keychain.read(account)), std::nullopt);
}

TEST_F(SessionKeyringTest, TheSignInLastsAcrossStartsUntilLogout)
{
    // The stores first, second and third are built on the same keychain and settings. Each new one
    // plays a fresh start of the app that knows only what was saved.
    AuthStore first(keychain, settings);
    std::vector<std::string> changes;
    QObject::connect(&first, &AuthStore::isLoggedInChanged, [&](bool on) { changes.push_back(on ? "in" : "out"); });
    EXPECT_TRUE(runSync(first.storeSession({"tok-123", "ada@example.org", "user"})));
    EXPECT_TRUE(first.isLoggedIn());
    EXPECT_EQ(first.role(), QStringLiteral("user"));

    AuthStore second(keychain, settings);
    // A new store gets the saved session through this call; token and email then come from the
    // keyring items that first wrote.
    runSync(second.loadFromKeychain());
    EXPECT_TRUE(second.isLoggedIn());
    EXPECT_EQ(second.token(), "tok-123");
    EXPECT_EQ(second.email(), QStringLiteral("ada@example.org"));
    EXPECT_EQ(second.role(), std::nullopt);  // known only after a sign-in in this run

    const AuthStore::SignOutResult out = runSync(first.signOut());
    EXPECT_TRUE(out.keychainCleared) << out.errorText.toStdString();
    EXPECT_FALSE(first.isLoggedIn());
    EXPECT_EQ(first.token(), std::nullopt);
    // The marker stays unset because the keyring delete succeeded. The probe tests below cover the
    // failed delete, after which it is set.
    EXPECT_FALSE(first.signedOutMarkerSet());
    // One sign-in and one sign-out must give exactly one signal each, in that order.
    EXPECT_EQ(changes, (std::vector<std::string>{"in", "out"}));

    AuthStore third(keychain, settings);
    runSync(third.loadFromKeychain());
    EXPECT_FALSE(third.isLoggedIn());

    // The token never reaches the settings file.
    settings->sync();
    QFile file(settings->fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("tok-123"));
}

TEST_F(SessionKeyringTest, AStoredEmptyTokenCountsAsSignedOut)
{
    // An empty token is an existing item, unlike a deleted one, yet loading must treat both as
    // signed out. The e-mail is stored as well, to show that it is not reported without a usable
    // token.
    ASSERT_TRUE(runSync(keychain.save("", QString::fromLatin1(KeychainStore::kProxyTokenAccount))).ok);
    ASSERT_TRUE(runSync(keychain.save("ada@example.org", QString::fromLatin1(KeychainStore::kUserEmailAccount))).ok);
    AuthStore store(keychain, settings);
    runSync(store.loadFromKeychain());
    EXPECT_FALSE(store.isLoggedIn());
    EXPECT_EQ(store.email(), std::nullopt);
}

// A private session bus, with or without an unlocked gnome-keyring on it, and probe runs against it.
class PrivateSecretService {
public:
    // Starts the bus, takes its address and then, if asked, starts the keyring on it. Each failed
    // step returns early and leaves m_ready false, so a test must check ready() before it uses the
    // object.
    explicit PrivateSecretService(bool withKeyring)
    {
        const QString root = QString::fromStdString(m_folder.path());
        QFile config(root + QStringLiteral("/bus.conf"));
        if (!config.open(QIODevice::WriteOnly))
            return;
        // No service folders: nothing is started on demand, so a missing Secret Service stays missing.
        config.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=)" +
                     root.toUtf8() + R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>)");
        // Closing flushes the file, which has to be complete before dbus-daemon reads it.
        config.close();
        // With --nofork the daemon stays the direct child that the destructor can kill. With
        // --print-address=1 it writes its address to standard output, where it is read below.
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                     QStringLiteral("--print-address=1")});
        if (!m_bus.waitForStarted(5000) || !m_bus.waitForReadyRead(5000))
            return;
        m_environment = QProcessEnvironment::systemEnvironment();
        // The address line ends in a newline, which must not get into the variable. Everything
        // that later runs with m_environment talks to this private bus.
        m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(m_bus.readLine().trimmed()));
        if (!withKeyring) {
            m_ready = true;
            return;
        }
        // Only the daemon gets these folders, so it creates its keyring files in the temporary
        // folder and leaves the keyrings of the user who runs the tests alone.
        QProcessEnvironment keyringEnvironment = m_environment;
        keyringEnvironment.insert(QStringLiteral("HOME"), root);
        keyringEnvironment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        keyringEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root);
        m_keyring.setProcessEnvironment(keyringEnvironment);
        m_keyring.start(
            QStringLiteral("gnome-keyring-daemon"),
            {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!m_keyring.waitForStarted(5000))
            return;
        // With --unlock the daemon reads the password from standard input up to its end, so the
        // channel has to be closed after the write or it would keep waiting.
        m_keyring.write("torvane-test");
        m_keyring.closeWriteChannel();
        // A started process is not yet a usable service: wait up to 10 seconds until it owns the
        // Secret Service name on the private bus.
        m_ready = testing_support::spinUntil([this] { return secretServiceOnBus(m_environment); }, 10s);
    }
    ~PrivateSecretService()
    {
        // Stops the keyring before the bus it is connected to. Waiting after kill makes sure that
        // both have ended before m_folder is removed.
        for (QProcess *process : {&m_keyring, &m_bus}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    bool ready() const { return m_ready; }
    // Empty until the bus has given its address, so it is of use only when ready() is true.
    const QProcessEnvironment &environment() const { return m_environment; }

    // Locks the default keyring; unlocking it again would need a prompt nobody can answer.
    bool lockKeyring() const
    {
        QProcess send;
        send.setProcessEnvironment(m_environment);
        // With --print-reply dbus-send waits for the answer and exits with an error if the call
        // fails, which is what makes the exit code below meaningful. The object locked is the
        // login collection.
        send.start(QStringLiteral("dbus-send"),
                   {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                    QStringLiteral("--dest=org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                    QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                    QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")});
        return send.waitForFinished(5000) && send.exitCode() == 0;
    }

private:
    // Declared first and so destroyed last, after the processes that keep their files in it.
    TempDir m_folder;
    QProcess m_bus;
    QProcess m_keyring;
    QProcessEnvironment m_environment;
    bool m_ready = false;
};

class ProbeTest : public ::testing::Test {
protected:
    // Runs the probe on the bus of service and returns its answer.
    JSONValue probe(const PrivateSecretService &service, QStringList arguments)
    {
        // Each run is a process of its own with the same settings file and service name, so
        // successive probes in one test act like successive starts of the app: only the file and
        // the keyring carry state between them.
        QProcess process;
        process.setProcessEnvironment(service.environment());
        process.start(QStringLiteral(TORVANE_KEYCHAIN_PROBE), QStringList{settingsFile, serviceName} + arguments);
        if (!process.waitForFinished(30000)) {
            process.kill();
            ADD_FAILURE() << "keychain-probe hung: " << arguments.join(' ').toStdString();
            return {};
        }
        // Standard output carries the answer as one JSON value; standard error is used only to
        // explain a failure.
        const QByteArray output = process.readAllStandardOutput();
        // A crash or a leak in the probe (sanitizers) fails the test too.
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        try {
            return JSONValue::decode(output.trimmed().toStdString());
        } catch (const JSONDecodingError &) {
            ADD_FAILURE() << "keychain-probe said: " << output.toStdString()
                          << process.readAllStandardError().toStdString();
            return {};
        }
    }

    TempDir folder;
    QString settingsFile = QString::fromStdString(folder.path()) + QStringLiteral("/settings.ini");
    QString serviceName = uniqueService();
};

const JSONValue kTrue(true), kFalse(false), kNull(nullptr);

TEST_F(ProbeTest, AMissingSecretServiceFailsEveryCallAndStillSignsInForTheRun)
{
    PrivateSecretService missing(false);
    ASSERT_TRUE(missing.ready());
    // A read that fails gives null, just like an item that does not exist; save and delete are the
    // calls that report the failure.
    EXPECT_EQ(*probe(missing, {"read", "proxyToken"})["value"], kNull);
    const JSONValue saved = probe(missing, {"save", "proxyToken", "t"});
    EXPECT_EQ(*saved["ok"], kFalse);
    EXPECT_NE(*saved["errorText"], JSONValue("")) << saved.jsonData();
    EXPECT_EQ(*probe(missing, {"delete", "proxyToken"})["ok"], kFalse);

    const JSONValue session = probe(missing, {"store-session", "tok", "ada@example.org", "user"});
    // The session counts as signed in within the probe that stored it, although nothing could be
    // saved.
    EXPECT_EQ(*session["saved"], kFalse);
    EXPECT_EQ(*session["isLoggedIn"], kTrue);

    const JSONValue out = probe(missing, {"sign-out"});
    EXPECT_EQ(*out["keychainCleared"], kFalse);
    EXPECT_NE(*out["errorText"], JSONValue("")) << out.jsonData();
    // The delete failed, so the sign-out is recorded in the settings file instead, where later
    // starts find it.
    EXPECT_EQ(*out["marker"], kTrue);
    EXPECT_EQ(*probe(missing, {"load"})["isLoggedIn"], kFalse);
}

TEST_F(ProbeTest, ALockedKeyringFailsEveryCall)
{
    PrivateSecretService service(true);
    ASSERT_TRUE(service.ready());
    // Save and read must work before the lock; otherwise the failures after it would prove nothing
    // about locking.
    ASSERT_EQ(*probe(service, {"save", "proxyToken", "t"})["ok"], kTrue);
    ASSERT_EQ(*probe(service, {"read", "proxyToken"})["value"], JSONValue("t"));
    ASSERT_TRUE(service.lockKeyring());
    EXPECT_EQ(*probe(service, {"read", "proxyToken"})["value"], kNull);
    EXPECT_EQ(*probe(service, {"save", "proxyToken", "u"})["ok"], kFalse);
    // The keyring hides a locked item from a delete, which then claims success: not believed.
    EXPECT_EQ(*probe(service, {"delete", "proxyToken"})["ok"], kFalse);
    const JSONValue out = probe(service, {"sign-out"});
    EXPECT_EQ(*out["keychainCleared"], kFalse);
    EXPECT_EQ(*out["marker"], kTrue);
    EXPECT_EQ(*probe(service, {"load"})["isLoggedIn"], kFalse);
}

TEST_F(ProbeTest, AFailedLogoutDeleteKeepsTheUserSignedOutUntilADeleteSucceeds)
{
    // Both buses are used with the same settings file and service name. Switching between them
    // plays one installation whose keyring is reachable at one start and gone at the next.
    PrivateSecretService keyring(true);
    PrivateSecretService missing(false);
    ASSERT_TRUE(keyring.ready() && missing.ready());

    ASSERT_EQ(*probe(keyring, {"store-session", "old-token", "ada@example.org", "user"})["saved"], kTrue);
    // Logout while the keyring cannot be reached: the items stay, the marker is set.
    const JSONValue out = probe(missing, {"sign-out"});
    EXPECT_EQ(*out["keychainCleared"], kFalse);
    EXPECT_EQ(*out["marker"], kTrue);
    // The token is still in the keyring, so only the marker can be what keeps the next load signed
    // out.
    ASSERT_EQ(*probe(keyring, {"read", "proxyToken"})["value"], JSONValue("old-token"));

    // The next start does not sign in with the token that should be gone, and deletes it.
    const JSONValue start = probe(keyring, {"load"});
    EXPECT_EQ(*start["isLoggedIn"], kFalse);
    EXPECT_EQ(*start["token"], kNull);
    // The marker goes away in the same start that deletes both items, as the two reads below
    // confirm.
    EXPECT_EQ(*start["marker"], kFalse);
    EXPECT_EQ(*probe(keyring, {"read", "proxyToken"})["value"], kNull);
    EXPECT_EQ(*probe(keyring, {"read", "userEmail"})["value"], kNull);

    // A new sign-in after another failed logout lifts the marker: the next start signs in.
    ASSERT_EQ(*probe(missing, {"sign-out"})["marker"], kTrue);
    ASSERT_EQ(*probe(keyring, {"store-session", "new-token", "ada@example.org", "user"})["marker"], kFalse);
    const JSONValue again = probe(keyring, {"load"});
    EXPECT_EQ(*again["isLoggedIn"], kTrue);
    EXPECT_EQ(*again["token"], JSONValue("new-token"));
}

}  // namespace
