// The main window tried as a person would: signed out the login window comes first; signing in
// by typing connects the main window; the toolbar's connect button; the space bar in push-to-talk
// mode; logging out. Its card states are photographed on the way (see
// DesktopSession::screenshotDir()).
#include "ui/DesktopSession.h"

#include <QSet>
#include <QSettings>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::spinUntil;

namespace {

const QString kEmail = QStringLiteral("person@example.com");
const QString kMainWindow = QStringLiteral("^Codex$");
const QString kLoginWindow = QStringLiteral("^Login$");

// Where the main window's controls are at its first size (760 x 620), in window coordinates.
const QPoint kDisconnectButton(602, 39);
const QPoint kPushToTalkChoice(618, 493);
// The status pill's dot is drawn in exactly these colours; the band above the cards holds it.
const QRect kToolbarBand(0, 20, 760, 40);
constexpr QRgb kReadyGreen = 0x34c759;

}  // namespace

class MainWindowUi : public ::testing::Test {
protected:
    DesktopSession desktop;

    void SetUp() override
    {
        if (const QString missing = DesktopSession::missingTools(); !missing.isEmpty())
            GTEST_SKIP() << "not installed: " << missing.toStdString();
        ASSERT_TRUE(desktop.start()) << desktop.error().toStdString();
        // The test services' remapped microphone delivers silence on its own clock (the default
        // pipe microphone delivers nothing until a test writes to it).
        QSettings settings(desktop.settingsFile(), QSettings::NativeFormat);
        settings.setValue(QStringLiteral("torvane.audio.inputDeviceID"), QStringLiteral("test_mic2"));
        settings.setValue(QStringLiteral("torvane.audio.inputDeviceName"), QStringLiteral("TestMic2"));
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "torvane output:\n"
                      << desktop.appOutput().toStdString() << "\ntrace log:\n"
                      << desktop.traceLogTail().toStdString() << std::endl;
    }

    // Signs in through the login window by typing; the main window once the login window has
    // gone.
    std::optional<QString> signInByTyping()
    {
        const auto login = desktop.waitForWindow(kLoginWindow);
        if (!login || !desktop.focus(*login))
            return std::nullopt;
        int codesBefore = 0;
        for (const auto &[email, code] : desktop.backend().codes())
            codesBefore += email == kEmail.toStdString() ? 1 : 0;
        const QByteArray emailStep = desktop.look(*login);
        if (!desktop.type(kEmail) || !desktop.key(QStringLiteral("Return")))
            return std::nullopt;
        const std::optional<std::string> code = desktop.backend().codeFor(kEmail.toStdString(), codesBefore + 1, 30s);
        if (!code || !desktop.waitForNewLook(*login, emailStep) || !desktop.type(QString::fromStdString(*code)) ||
            !desktop.waitForNoWindow(kLoginWindow))
            return std::nullopt;
        return desktop.waitForWindow(kMainWindow);
    }

    int pillPixels(const QString &window, QRgb colour)
    {
        return DesktopSession::pixelsOfColour(desktop.look(window), desktop.geometry(window).width(), kToolbarBand,
                                              colour);
    }

    bool waitForPill(const QString &window, QRgb colour)
    {
        return spinUntil([&] { return pillPixels(window, colour) > 10; }, 60s);
    }

    size_t framesOfKind(const std::string &kind)
    {
        size_t count = 0;
        for (const GeminiLiveStandIn::Frame &frame : desktop.upstream().frames())
            count += frame.kind == kind ? 1 : 0;
        return count;
    }

    // Trace records with this message (each record once, though the journal may hold it twice).
    int traceCount(const QString &message)
    {
        QSet<QString> ids;
        const QString needle = QStringLiteral("\"message\":\"") + message + u'"';
        for (const QString &line : desktop.traceLogTail(1000000).split(u'\n'))
            if (line.contains(needle))
                ids.insert(line.section(QStringLiteral("\"id\":\""), 1).section(u'"', 0, 0));
        return int(ids.size());
    }
};

TEST_F(MainWindowUi, SignedOutTheLoginWindowFirstThenTheCardsFollowTheConnectionAndLogOutReturnsToLogin)
{
    ASSERT_TRUE(desktop.launchApp()) << desktop.error().toStdString();
    const auto main = desktop.waitForWindow(kMainWindow);
    ASSERT_TRUE(main);
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-1-signed-out")).isEmpty());
    const auto signedIn = signInByTyping();
    ASSERT_TRUE(signedIn) << "sign-in by typing did not reach the main window";
    ASSERT_EQ(*signedIn, *main);

    ASSERT_TRUE(spinUntil([&] { return framesOfKind("setup") == 1; }, 60s)) << "no live session";
    ASSERT_TRUE(waitForPill(*main, kReadyGreen)) << "no Ready pill";
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-2-connected-listening")).isEmpty());

    // Disconnect from the toolbar: the pill goes, the card offers to connect.
    ASSERT_TRUE(desktop.focus(*main));
    ASSERT_TRUE(desktop.click(*main, kDisconnectButton.x(), kDisconnectButton.y()));
    ASSERT_TRUE(spinUntil([&] { return desktop.upstream().openConnectionCount() == 0; }, 30s));
    ASSERT_TRUE(spinUntil([&] { return pillPixels(*main, kReadyGreen) == 0; }, 30s));
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-3-disconnected")).isEmpty());

    // Connect again from the same button; then the service drops the session: an error.
    ASSERT_TRUE(desktop.click(*main, kDisconnectButton.x(), kDisconnectButton.y()));
    ASSERT_TRUE(spinUntil([&] { return framesOfKind("setup") == 2; }, 30s));
    ASSERT_TRUE(waitForPill(*main, kReadyGreen));
    ASSERT_TRUE(desktop.upstream().closeConnection(1011, QStringLiteral("internal error")));
    ASSERT_TRUE(spinUntil([&] { return pillPixels(*main, kReadyGreen) == 0; }, 90s)) << "still Ready";
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-4-error")).isEmpty());

    // Log Out from the application menu, by keyboard: the login window comes back.
    ASSERT_TRUE(desktop.focus(*main));
    ASSERT_TRUE(desktop.key(QStringLiteral("alt+t")));
    for (const char *key : {"Down", "Down", "Return"})
        ASSERT_TRUE(desktop.key(QString::fromLatin1(key)));
    const auto login = desktop.waitForWindow(kLoginWindow, 30s);
    ASSERT_TRUE(login) << "no login window after logging out";
    EXPECT_FALSE(desktop.screenshotWithPopups(*main, QStringLiteral("main-5-logged-out")).isEmpty());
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
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-6-push-to-talk")).isEmpty());

    // Held well past the auto-repeat delay: the repeats' release-press pairs are no new presses.
    ASSERT_TRUE(desktop.focus(*main));
    ASSERT_TRUE(desktop.keyDown(QStringLiteral("space")));
    const bool started = spinUntil([&] { return framesOfKind("realtime_input.activityStart") > 0; }, 60s);
    if (started) {
        testing_support::spinFor(1500ms);
        EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-7-push-to-talk-held")).isEmpty());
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
    spinUntil([&] { return traceCount(QStringLiteral("Push-to-talk released")) > 0; }, 30s);
    EXPECT_EQ(traceCount(QStringLiteral("Push-to-talk pressed")), 1);
    EXPECT_EQ(traceCount(QStringLiteral("Push-to-talk released")), 1);
    EXPECT_TRUE(desktop.quitApp()) << desktop.appOutput().toStdString();
}
