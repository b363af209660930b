// The running application as main() builds it, in folders of its own: the login gate, a
// saved sign-in that connects at launch through the live proxy of the configured account
// service (here a local torvane-backend relaying to the voice-service stand-in), and the
// torvane program quitting while connected, under the sanitizers of the test build.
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
#include <QFile>
#include <QProcess>
#include <QSettings>

#include <csignal>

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

    // Keeps a sign-in in the keyring, as the login window does.
    void saveSignIn()
    {
        AuthClient::Payload payload;
        ASSERT_NO_FATAL_FAILURE(signInWithMailedCode("user@example.com", "test", payload));
        const KeychainStore keychain;
        ASSERT_TRUE(runSync(keychain.save(payload.token, KeychainStore::kProxyTokenAccount)).ok);
        ASSERT_TRUE(runSync(keychain.save(payload.email, KeychainStore::kUserEmailAccount)).ok);
    }
};

// Running, and not a zombie left for someone to reap.
bool processRuns(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) != "Z";
}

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

// Quit (here SIGTERM, as ./run.sh stops it) while connected and while a Codex turn that the model
// never answers keeps a tool call waiting on Codex: the live session is closed, the codex child is
// stopped and reaped, and the process ends with status 0 and no sanitizer report (leaks included).
TEST_F(ApplicationTest, QuittingWhileConnectedWithACodexCallPendingEndsEverythingCleanly)
{
    ASSERT_NO_FATAL_FAILURE(saveSignIn());
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(TORVANE_APP_EXECUTABLE), {});
    ASSERT_TRUE(app.waitForStarted(10000)) << app.errorString().toStdString();
    QByteArray output;
    QObject::connect(&app, &QProcess::readyRead, [&] { output += app.readAll(); });
    auto introduced = [&] {
        for (const auto &frame : upstream.frames())
            if (frame.kind == "client_content")
                return true;
        return false;
    };
    ASSERT_TRUE(spinUntil(introduced, 120s)) << output.toStdString();

    modelServer.enqueue(codex_test::ScriptedTurn::stalled());
    const std::string path = harness->workDir().toStdString();
    upstream.sendToolCall({JSONValue::object({{"id", "new-1"},
                                              {"name", "codex_new_session"},
                                              {"args", JSONValue::object({{"path", path}, {"message", "Say hello"}})}})});
    ASSERT_TRUE(spinUntil([&] { return modelServer.stalledCount() == 1; }, 120s)) << output.toStdString();
    const std::vector<qint64> children = testing_support::childProcesses(app.processId());
    ASSERT_FALSE(children.empty()) << "the codex app-server runs as the program's child";

    ::kill(pid_t(app.processId()), SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return app.state() == QProcess::NotRunning; }, 90s)) << output.toStdString();
    output += app.readAll();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains("Sanitizer")) << output.toStdString();
    for (const qint64 child : children)
        EXPECT_FALSE(processRuns(child)) << "codex child " << child << " outlived the program";
    // The program closed its live session (the backend then closes its side to the voice service).
    EXPECT_TRUE(spinUntil([&] { return upstream.openConnectionCount() == 0; }, 30s));
    EXPECT_TRUE(backend.stop()) << backend.output().toStdString();
}

}  // namespace
