// The fixture of the main window's tests under a private desktop (DesktopSession): the test
// services' live microphone chosen, helpers for signing in and for the status pill's colour.
#pragma once

#include "ui/DesktopSession.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <iostream>

inline const QString kEmail = QStringLiteral("person@example.com");
inline const QString kMainWindow = QStringLiteral("^Codex$");
inline const QString kLoginWindow = QStringLiteral("^Login$");

// Where the main window's controls are at its first size (760 x 620), in window coordinates.
inline const QPoint kDisconnectButton(602, 39);
inline const QPoint kPushToTalkChoice(618, 493);
// The status pill's dot is drawn in exactly these colours; the band above the cards holds it.
inline const QRect kToolbarBand(0, 20, 760, 40);
inline constexpr QRgb kReadyGreen = 0x34c759;
inline constexpr QRgb kConnectingYellow = 0xffcc00;
inline constexpr QRgb kFailedRed = 0xff3b30;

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

    std::optional<QString> signInByTyping() { return desktop.signInByTyping(kEmail); }

    int pillPixels(const QString &window, QRgb colour)
    {
        return DesktopSession::pixelsOfColour(desktop.look(window), desktop.geometry(window).width(), kToolbarBand,
                                              colour);
    }

    bool waitForPill(const QString &window, QRgb colour)
    {
        return testing_support::spinUntil([&] { return pillPixels(window, colour) > 10; }, std::chrono::seconds(60));
    }

    size_t framesOfKind(const std::string &kind)
    {
        size_t count = 0;
        for (const GeminiLiveStandIn::Frame &frame : desktop.upstream().frames())
            count += frame.kind == kind ? 1 : 0;
        return count;
    }
};

