// The main window tried as a person would: signed out the login window comes first; signing in
// by typing connects the main window; the toolbar's connect button; the space bar in push-to-talk
// mode; logging out. Its card states are photographed on the way (see
// DesktopSession::screenshotDir()).
#include "ui/MainWindowUi.h"

#include <QSettings>

#include <cmath>

using namespace std::chrono_literals;
using testing_support::spinUntil;

namespace {

// A tone as the voice service sends its answers: 24 kHz 16-bit mono PCM.
QByteArray tone(std::chrono::milliseconds length)
{
    const int samples = int(24 * length.count());
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i) {
        const auto value = qint16(3000 * std::sin(2 * M_PI * 440 * i / 24000.0));
        pcm[2 * i] = char(value & 0xff);
        pcm[2 * i + 1] = char((value >> 8) & 0xff);
    }
    return pcm;
}

}  // namespace

TEST_F(MainWindowUi, SignedOutTheLoginWindowFirstThenTheCardsFollowTheConnectionAndLogOutReturnsToLogin)
{
    ASSERT_TRUE(desktop.launchApp()) << desktop.error().toStdString();
    const auto main = desktop.waitForWindow(kMainWindow);
    ASSERT_TRUE(main);
    // The login window opens over the main window's corner (no window manager places it).
    const auto firstLogin = desktop.waitForWindow(kLoginWindow);
    ASSERT_TRUE(firstLogin);
    ASSERT_TRUE(desktop.moveWindow(*firstLogin, 880, 0));
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-1-signed-out")).isEmpty());
    const auto signedIn = signInByTyping();
    ASSERT_TRUE(signedIn) << "sign-in by typing did not reach the main window";
    ASSERT_EQ(*signedIn, *main);
    // The first connection starts the Codex app-server: a moment long enough to catch it
    // connecting (what was seen is kept, the state may be gone a moment later).
    QByteArray connecting;
    const QRect area = desktop.geometry(*main);
    spinUntil(
        [&] {
            const QByteArray now = desktop.look(*main);
            if (DesktopSession::pixelsOfColour(now, area.width(), kToolbarBand, kConnectingYellow) > 10)
                connecting = now;
            return !connecting.isEmpty() || framesOfKind("setup") > 0;
        },
        30s);
    if (!connecting.isEmpty())
        desktop.screenshotOfLook(connecting, area.size(), QStringLiteral("main-5-connecting"));

    ASSERT_TRUE(spinUntil([&] { return framesOfKind("setup") == 1; }, 60s)) << "no live session";
    ASSERT_TRUE(waitForPill(*main, kReadyGreen)) << "no Ready pill";
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-2-connected-listening")).isEmpty());

    // The model answers aloud: the pill and the voice card leave Ready while the answer plays.
    ASSERT_TRUE(desktop.upstream().sendAudioDelta(tone(3s)));
    EXPECT_TRUE(spinUntil([&] { return pillPixels(*main, kReadyGreen) == 0; }, 30s)) << "the answer did not show";
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-3-speaking"), 1s).isEmpty());
    ASSERT_TRUE(desktop.upstream().sendTurnComplete());
    EXPECT_TRUE(waitForPill(*main, kReadyGreen)) << "not Ready again after the answer";

    // Disconnect from the toolbar: the pill goes, the card offers to connect.
    ASSERT_TRUE(desktop.focus(*main));
    ASSERT_TRUE(desktop.click(*main, kDisconnectButton.x(), kDisconnectButton.y()));
    ASSERT_TRUE(spinUntil([&] { return desktop.upstream().openConnectionCount() == 0; }, 30s));
    ASSERT_TRUE(spinUntil([&] { return pillPixels(*main, kReadyGreen) == 0; }, 30s));
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-4-disconnected")).isEmpty());

    // Connect again from the same button; then the service drops the session and takes no new
    // one: past the session's reconnect window, the connection has failed.
    ASSERT_TRUE(desktop.click(*main, kDisconnectButton.x(), kDisconnectButton.y()));
    ASSERT_TRUE(spinUntil([&] { return framesOfKind("setup") == 2; }, 30s));
    ASSERT_TRUE(waitForPill(*main, kReadyGreen));
    desktop.upstream().refuseConnectionsFor(5min);
    ASSERT_TRUE(desktop.upstream().closeConnection(1011, QStringLiteral("internal error")));
    ASSERT_TRUE(spinUntil([&] { return pillPixels(*main, kFailedRed) > 10; }, 90s)) << "no failure shown";
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-6-error")).isEmpty());
    desktop.upstream().stopRefusing();

    // Log Out from the application menu, by keyboard: the login window comes back.
    ASSERT_TRUE(desktop.focus(*main));
    ASSERT_TRUE(desktop.key(QStringLiteral("alt+t")));
    for (const char *key : {"Down", "Down", "Return"})
        ASSERT_TRUE(desktop.key(QString::fromLatin1(key)));
    const auto login = desktop.waitForWindow(kLoginWindow, 30s);
    ASSERT_TRUE(login) << "no login window after logging out";
    ASSERT_TRUE(desktop.moveWindow(*login, 880, 0));
    EXPECT_FALSE(desktop.screenshotWithPopups(*main, QStringLiteral("main-7-logged-out")).isEmpty());
    EXPECT_TRUE(desktop.quitApp()) << desktop.appOutput().toStdString();
}

TEST_F(MainWindowUi, HoldingSpaceInPushToTalkModeGivesOnePressAndOneRelease)
{
    ASSERT_TRUE(desktop.launchApp()) << desktop.error().toStdString();
    const auto main = signInByTyping();
    ASSERT_TRUE(main) << "sign-in by typing did not reach the main window";
    ASSERT_TRUE(waitForPill(*main, kReadyGreen));

    // Push to talk, chosen with the mouse in the main window.
    ASSERT_TRUE(desktop.focus(*main));
    ASSERT_TRUE(desktop.click(*main, kPushToTalkChoice.x(), kPushToTalkChoice.y()));
    QSettings settings(desktop.settingsFile(), QSettings::NativeFormat);
    ASSERT_TRUE(spinUntil(
        [&] {
            settings.sync();
            return settings.value(QStringLiteral("torvane.voiceMode")).toString() == QStringLiteral("pushToTalk");
        },
        30s));
    const auto idle = desktop.waitForNewLook(*main, QByteArray());
    ASSERT_TRUE(idle);
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-8-push-to-talk")).isEmpty());

    // Held well past the auto-repeat delay: the repeats' release-press pairs are no new presses.
    ASSERT_TRUE(desktop.focus(*main));
    ASSERT_TRUE(desktop.keyDown(QStringLiteral("space")));
    const bool started = spinUntil([&] { return framesOfKind("realtime_input.activityStart") > 0; }, 60s);
    if (started) {
        testing_support::spinFor(1500ms);
        EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-9-push-to-talk-held")).isEmpty());
    }
    ASSERT_TRUE(desktop.keyUp(QStringLiteral("space")));
    ASSERT_TRUE(started) << "no activity start while space was held";
    ASSERT_TRUE(spinUntil([&] { return framesOfKind("realtime_input.activityEnd") > 0; }, 30s))
        << "no activity end after space was let go";
    // Anything a stray repeat set off would have arrived by now.
    testing_support::spinFor(1s);
    EXPECT_EQ(framesOfKind("realtime_input.activityStart"), 1u);
    EXPECT_EQ(framesOfKind("realtime_input.activityEnd"), 1u);
    // The trace reaches its file a moment later.
    spinUntil([&] { return desktop.traceCount(QStringLiteral("Push-to-talk released")) > 0; }, 30s);
    EXPECT_EQ(desktop.traceCount(QStringLiteral("Push-to-talk pressed")), 1);
    EXPECT_EQ(desktop.traceCount(QStringLiteral("Push-to-talk released")), 1);
    EXPECT_TRUE(desktop.quitApp()) << desktop.appOutput().toStdString();
}
