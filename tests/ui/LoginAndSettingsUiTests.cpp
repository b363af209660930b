// The login and settings windows tried as a person would: the torvane program on its own X
// server, typed into with xdotool, its windows photographed at each step (see
// DesktopSession::screenshotDir()), what it stores read back from its settings file.
#include "ui/DesktopSession.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::spinUntil;

namespace {

const QString kEmail = QStringLiteral("person@example.com");

// A code that differs from the real one in every digit.
QString wrongCode(const std::string &code)
{
    QString wrong;
    for (char c : code)
        wrong += QChar(u'0' + ((c - '0' + 1) % 10));
    return wrong;
}

}  // namespace

class LoginAndSettingsUi : public ::testing::Test {
protected:
    DesktopSession desktop;

    void SetUp() override
    {
        if (const QString missing = DesktopSession::missingTools(); !missing.isEmpty())
            GTEST_SKIP() << "not installed: " << missing.toStdString();
        ASSERT_TRUE(desktop.start()) << desktop.error().toStdString();
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "torvane output:\n"
                      << desktop.appOutput().toStdString() << "\ntrace log:\n"
                      << desktop.traceLogTail().toStdString() << std::endl;
    }

    // Waits until the window's height is no longer `from` (the login window grows and shrinks
    // with its step and its error line); the new height, or `from` when it never changed.
    int waitForHeightChange(const QString &window, int from)
    {
        int height = from;
        spinUntil(
            [&] {
                height = desktop.geometry(window).height();
                return height != from && height > 0;
            },
            30s);
        return height;
    }

    QString settingsText()
    {
        QFile file(desktop.settingsFile());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                              : QStringLiteral("(no settings file)");
    }

    QString settingValue(const char *key)
    {
        QSettings settings(desktop.settingsFile(), QSettings::NativeFormat);
        return settings.value(QLatin1String(key)).toString();
    }
};

TEST_F(LoginAndSettingsUi, SignInByTypingAWrongCodeFirstThenTheRightOneAndStaySignedInAfterARestart)
{
    ASSERT_TRUE(desktop.launchApp()) << desktop.error().toStdString();

    // Signed out: the login window comes up by itself, the e-mail field focused.
    const auto login = desktop.waitForWindow(QStringLiteral("^Login$"));
    ASSERT_TRUE(login) << "no login window";
    ASSERT_TRUE(desktop.focus(*login));
    EXPECT_FALSE(desktop.screenshot(*login, QStringLiteral("login-1-email")).isEmpty());

    ASSERT_TRUE(desktop.type(kEmail));
    EXPECT_FALSE(desktop.screenshot(*login, QStringLiteral("login-2-email-typed")).isEmpty());
    const QByteArray emailLook = desktop.look(*login);
    ASSERT_TRUE(desktop.key(QStringLiteral("Return")));

    // The backend prints the code; the window turns to the code step.
    const std::optional<std::string> code = desktop.backend().codeFor(kEmail.toStdString(), 1, 30s);
    ASSERT_TRUE(code) << desktop.backend().output().toStdString();
    ASSERT_TRUE(desktop.waitForNewLook(*login, emailLook)) << "the code step did not come";
    EXPECT_FALSE(desktop.screenshot(*login, QStringLiteral("login-3-code")).isEmpty());
    const int codeHeight = desktop.geometry(*login).height();

    // A wrong code: the sixth digit submits it, the error line appears (the window grows by it)
    // and the window stays.
    ASSERT_TRUE(desktop.type(wrongCode(*code)));
    const int errorHeight = waitForHeightChange(*login, codeHeight);
    ASSERT_GT(errorHeight, codeHeight) << "no error line after a wrong code";
    EXPECT_FALSE(desktop.screenshot(*login, QStringLiteral("login-4-wrong-code")).isEmpty());
    EXPECT_FALSE(desktop.visibleWindows(QStringLiteral("^Login$")).isEmpty());

    // The right code, six digits and nothing else: the login window closes and the main window
    // connects to the voice service through the backend.
    ASSERT_TRUE(desktop.type(QString::fromStdString(*code)));
    EXPECT_TRUE(desktop.waitForNoWindow(QStringLiteral("^Login$"))) << "the login window stayed";
    ASSERT_TRUE(spinUntil([&] { return !desktop.upstream().frames().empty(); }, 60s)) << "no live session";
    EXPECT_EQ(desktop.upstream().frames().front().kind, "setup");

    // Quit and start again: still signed in (the keyring), so no login window, and it connects.
    ASSERT_TRUE(desktop.quitApp()) << desktop.appOutput().toStdString();
    const size_t framesBefore = desktop.upstream().frames().size();
    ASSERT_TRUE(desktop.launchApp()) << desktop.error().toStdString();
    ASSERT_TRUE(desktop.waitForWindow(QStringLiteral("^Codex$")));
    ASSERT_TRUE(spinUntil([&] { return desktop.upstream().frames().size() > framesBefore; }, 60s))
        << "no live session after the restart";
    EXPECT_TRUE(desktop.visibleWindows(QStringLiteral("^Login$")).isEmpty());
    EXPECT_TRUE(desktop.quitApp()) << desktop.appOutput().toStdString();
}

TEST_F(LoginAndSettingsUi, EverySettingsPaneFromTheKeyboardAndChoicesThatOutliveARestart)
{
    ASSERT_TRUE(desktop.launchApp()) << desktop.error().toStdString();
    const auto login = desktop.waitForWindow(QStringLiteral("^Login$"));
    ASSERT_TRUE(login);
    // Without a window manager every window opens at the screen's corner: the login window goes
    // aside so the settings window is seen whole.
    ASSERT_TRUE(desktop.moveWindow(*login, 880, 0));
    const auto main = desktop.waitForWindow(QStringLiteral("^Codex$"));
    ASSERT_TRUE(main);

    // Settings from the keyboard shortcut (signed out too); each of the five panes in turn.
    ASSERT_TRUE(desktop.focus(*main));
    ASSERT_TRUE(desktop.key(QStringLiteral("ctrl+comma")));
    const auto settings = desktop.waitForWindow(QStringLiteral("^Torvane Settings$"));
    ASSERT_TRUE(settings) << "no settings window";
    ASSERT_TRUE(desktop.focus(*settings));
    // A click into the sidebar gives it the keyboard; Home goes to its first row (Voice).
    ASSERT_TRUE(desktop.click(*settings, 60, 200));
    ASSERT_TRUE(desktop.key(QStringLiteral("Home")));
    const QStringList panes = {QStringLiteral("voice"), QStringLiteral("language"), QStringLiteral("privacy"),
                               QStringLiteral("updates"), QStringLiteral("diagnostics")};
    QByteArray previous;
    for (int i = 0; i < panes.size(); ++i) {
        if (i > 0) {
            ASSERT_TRUE(desktop.key(QStringLiteral("Down")));
        }
        const auto shown = desktop.waitForNewLook(*settings, previous);
        ASSERT_TRUE(shown) << "the " << panes[i].toStdString() << " pane did not come";
        previous = *shown;
        EXPECT_FALSE(
            desktop.screenshot(*settings, QStringLiteral("settings-%1-%2").arg(i + 1).arg(panes[i])).isEmpty());
    }

    // Back to Voice; Tab reaches the mode rows (not the scroll area), the arrow key picks the
    // next mode, and its note changes with it.
    ASSERT_TRUE(desktop.key(QStringLiteral("Home")));
    const auto voice = desktop.waitForNewLook(*settings, previous);
    ASSERT_TRUE(voice);
    ASSERT_TRUE(desktop.key(QStringLiteral("Tab")));
    const auto focused = desktop.waitForNewLook(*settings, *voice);
    ASSERT_TRUE(focused) << "Tab did not reach the pane";
    ASSERT_TRUE(desktop.key(QStringLiteral("Down")));
    ASSERT_TRUE(desktop.waitForNewLook(*settings, *focused)) << "the arrow key did not choose another mode";
    ASSERT_TRUE(spinUntil([&] { return settingValue("torvane.voiceMode") == QStringLiteral("wakeWord"); }, 20s))
        << settingsText().toStdString();
    // Tab on to the wake-word phrase and type a new one.
    ASSERT_TRUE(desktop.key(QStringLiteral("Tab")));
    ASSERT_TRUE(desktop.key(QStringLiteral("ctrl+a")));
    ASSERT_TRUE(desktop.type(QStringLiteral("Hey Torvane")));
    EXPECT_TRUE(spinUntil([&] { return settingValue("torvane.wakeWordPhrase") == QStringLiteral("Hey Torvane"); }, 20s))
        << settingsText().toStdString();
    EXPECT_FALSE(desktop.screenshot(*settings, QStringLiteral("settings-6-voice-changed")).isEmpty());

    // Quit and start again: the choices are read back and shown.
    ASSERT_TRUE(desktop.quitApp()) << desktop.appOutput().toStdString();
    ASSERT_TRUE(desktop.launchApp()) << desktop.error().toStdString();
    const auto loginAgain = desktop.waitForWindow(QStringLiteral("^Login$"));
    ASSERT_TRUE(loginAgain);
    ASSERT_TRUE(desktop.moveWindow(*loginAgain, 880, 0));
    const auto again = desktop.waitForWindow(QStringLiteral("^Codex$"));
    ASSERT_TRUE(again);
    ASSERT_TRUE(desktop.focus(*again));
    ASSERT_TRUE(desktop.key(QStringLiteral("ctrl+comma")));
    const auto reopened = desktop.waitForWindow(QStringLiteral("^Torvane Settings$"));
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(desktop.screenshot(*reopened, QStringLiteral("settings-7-after-restart")).isEmpty());
    EXPECT_EQ(settingValue("torvane.voiceMode"), QStringLiteral("wakeWord"));
    EXPECT_EQ(settingValue("torvane.wakeWordPhrase"), QStringLiteral("Hey Torvane"));
    EXPECT_TRUE(desktop.quitApp()) << desktop.appOutput().toStdString();
}
