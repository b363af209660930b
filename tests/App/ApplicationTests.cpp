// The running application as main() builds it, in folders of its own: the login gate, and a
// saved sign-in that connects at launch through the live proxy of the configured account
// service (here a local torvane-backend relaying to the voice-service stand-in).
#include "App/Application.h"

#include "Backend/Account/AuthClient.h"
#include "Backend/Account/AuthStore.h"
#include "Backend/Account/KeychainStore.h"
#include "Backend/Store/AppStore.h"
#include "Backend/Store/SettingsPersistence.h"
#include "Views/Main/MainWindow.h"
#include "support/AsyncTestSupport.h"
#include "support/peers/LivePeers.h"

#include <QApplication>
#include <QSettings>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::runSync;
using testing_support::spinUntil;

namespace {

class ApplicationTest : public ::testing::Test, protected LivePeers {
protected:
    testing_support::TempDir dir;

    void SetUp() override
    {
        // The sign-in goes into the test services' private keyring, never a user's own.
        if (qEnvironmentVariableIsEmpty("TORVANE_TEST_SERVICES_DIR"))
            GTEST_SKIP() << "needs tools/with-test-services.sh";
        startPeers();
        if (IsSkipped() || HasFatalFailure())
            return;

        // As main() and ./run.sh set them up; this process is this test's alone.
        const QProcessEnvironment codex = harness->environment();
        for (const QString &name : codex.keys())
            qputenv(name.toLocal8Bit().constData(), codex.value(name).toLocal8Bit());
        const QString root = QString::fromStdString(dir.path());
        qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toLocal8Bit());
        qputenv("TORVANE_LOCAL_BACKEND_URL", backend.accountURL().toString().toLocal8Bit());
        qunsetenv("TORVANE_ACCOUNT_URL");
        qunsetenv("TORVANE_LIVE_PROXY_URL");
        QApplication::setApplicationName(QStringLiteral("Torvane"));
        QApplication::setOrganizationName(QStringLiteral("Torvane"));
        // No sound device is needed: capture waits for the push-to-talk key.
        QSettings().setValue(QString::fromLatin1(SettingsPersistence::kVoiceModeKey), QStringLiteral("pushToTalk"));
    }

    void TearDown() override { testing_support::spinFor(100ms); }
};

TEST_F(ApplicationTest, ASavedSignInConnectsAtLaunchThroughTheConfiguredProxy)
{
    AuthClient::Payload payload;
    ASSERT_NO_FATAL_FAILURE(signInWithMailedCode("user@example.com", "test", payload));
    const KeychainStore keychain;
    ASSERT_TRUE(runSync(keychain.save(payload.token, KeychainStore::kProxyTokenAccount)).ok);
    ASSERT_TRUE(runSync(keychain.save(payload.email, KeychainStore::kUserEmailAccount)).ok);

    {
        Application application;
        application.start();
        // The keyring answers after the window came up; the launch connect still happens.
        ASSERT_TRUE(spinUntil([&] { return application.store().connection().isConnected(); }, 60s))
            << application.store().connection().state().detail();
        EXPECT_TRUE(application.mainWindow().isVisible());
        EXPECT_EQ(application.loginWindow(), nullptr);
        EXPECT_TRUE(application.store().auth().isLoggedIn());
        // The backend opens its side to the voice service as it relays.
        EXPECT_TRUE(spinUntil([&] { return upstream.connectionCount() == 1; }));

        runSync(application.store().logout(), 30s);
    }
    EXPECT_FALSE(runSync(keychain.read(KeychainStore::kProxyTokenAccount)).has_value());
    EXPECT_TRUE(backend.stop()) << backend.output().toStdString();
}

TEST_F(ApplicationTest, SignedOutTheLoginWindowOpensBesideTheMainWindow)
{
    QSettings().setValue(QString::fromLatin1(AuthStore::kSignedOutMarkerKey), true);
    Application application;
    application.start();
    ASSERT_TRUE(spinUntil([&] { return application.loginWindow() && application.loginWindow()->isVisible(); }));
    EXPECT_TRUE(application.mainWindow().isVisible());
    EXPECT_FALSE(application.store().auth().isLoggedIn());
    testing_support::spinFor(600ms);  // past the launch delay: nothing connects
    EXPECT_EQ(application.store().connection().state(), ConnectionState::disconnected());
    EXPECT_EQ(upstream.connectionCount(), 0);
    EXPECT_TRUE(backend.stop()) << backend.output().toStdString();
}

}  // namespace
