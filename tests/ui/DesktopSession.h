// A private desktop for trying the torvane program as a person would: its own X server (Xvfb),
// session bus and unlocked keyring, the real torvane-backend relaying to the voice-service
// stand-in, the real codex app-server answering from a scripted model server, and the program
// itself in a scratch HOME. Windows are found, typed into and clicked with xdotool and
// photographed with ImageMagick's import. Nothing is shared with other tests, so they may run
// side by side. Main thread (the stand-in and the model server need its event loop); every wait
// spins the event loop against a deadline.
#pragma once

#include "support/AsyncTestSupport.h"
#include "support/backend/BackendProcess.h"
#include "support/codex/CodexTestHarness.h"
#include "support/codex/ScriptedModelServer.h"
#include "support/live/GeminiLiveStandIn.h"

#include <QColor>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

class DesktopSession {
public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession &) = delete;
    DesktopSession &operator=(const DesktopSession &) = delete;

    // The programs this needs (Xvfb, xdotool, import, dbus-daemon, gnome-keyring-daemon, codex);
    // empty when all are there, else what is missing (the test is skipped).
    static QString missingTools();

    // Starts the X server, bus, keyring and peers. False with error() telling why.
    bool start();
    // Starts torvane (again, after quit(): same HOME, settings and keyring); the build's program
    // unless another copy is given, with extra environment variables.
    bool launchApp(const QString &program = {}, const QProcessEnvironment &extra = {});
    // The program's exit code once it has ended by itself (nothing while it runs or after a crash).
    std::optional<int> appExitCode() const;
    // Quits the program as a person does (ctrl+q in the main window) and waits; true when it
    // ended by itself with status 0.
    bool quitApp(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool appRunning() const { return m_app && m_app->state() == QProcess::Running; }
    QString appOutput() const;
    // The running program's process id (0 when it is not running).
    qint64 appPid() const { return appRunning() ? m_app->processId() : 0; }
    // The tail of the program's own trace log (its data folder), for failure reports.
    QString traceLogTail(int lines = 60) const;
    // Trace records with this message (each record once, though the journal may hold it twice);
    // with `field`, only those whose metadata has that field with that value.
    int traceCount(const QString &message, const QString &field = {}, const QString &value = {}) const;
    const QString &error() const { return m_error; }

    // Windows (X11 ids as decimal text). name is a regular expression for the title.
    std::optional<QString> waitForWindow(const QString &name,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool waitForNoWindow(const QString &name, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    QStringList visibleWindows(const QString &name);
    QRect geometry(const QString &window);
    QString windowName(const QString &window);

    // Input as a person gives it: focus, then keys through XTEST.
    bool focus(const QString &window);
    bool type(const QString &text);
    bool key(const QString &keys);
    bool keyDown(const QString &keys);
    bool keyUp(const QString &keys);
    // Moves a window (there is no window manager: windows open at the screen's corner, on top
    // of each other).
    bool moveWindow(const QString &window, int x, int y);
    // A left click at (x, y) inside the window.
    bool click(const QString &window, int x, int y);

    // Signs in through the login window as a person does (the e-mail, Return, the code the
    // backend printed); the main window once the login window has gone.
    std::optional<QString> signInByTyping(const QString &email);
    // The program's visible windows of this size (popups have no name to search for).
    QStringList appWindowsSized(int width);

    // The window's pixels as they are now (raw RGB, 8 bits each; empty when it cannot be read).
    QByteArray look(const QString &window);
    // Waits until the window looks different from `before` and has stopped changing; the new look,
    // or nothing by the deadline.
    std::optional<QByteArray> waitForNewLook(const QString &window, const QByteArray &before,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // A small PNG of the window (cropped to it, a reduced palette) in screenshotDir(), once it
    // has stopped changing or `settle` has passed (an animation never stops); its path.
    QString screenshot(const QString &window, const QString &name,
                       std::chrono::milliseconds settle = std::chrono::seconds(10));
    // The same of the screen's pixels in the window's place, popups over it included.
    QString screenshotWithPopups(const QString &window, const QString &name);
    // The same of a look taken earlier (a state too brief to wait for); its path.
    QString screenshotOfLook(const QByteArray &look, const QSize &size, const QString &name);
    // build/…/ui-screenshots, or TORVANE_UI_SCREENSHOT_DIR when set (tools/screenshots.sh).
    static QString screenshotDir();
    // How many pixels of `look` (a window `width` pixels wide) inside `area` have exactly `rgb`.
    static int pixelsOfColour(const QByteArray &look, int width, const QRect &area, QRgb rgb);

    // Runs a program with this desktop's DISPLAY and bus; its standard output, or nothing on failure.
    std::optional<QByteArray> run(const QString &program, const QStringList &arguments,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

    GeminiLiveStandIn &upstream() { return m_upstream; }
    BackendProcess &backend() { return m_backend; }
    codex_test::ScriptedModelServer &modelServer() { return m_modelServer; }
    codex_test::CodexTestHarness &codex() { return *m_codex; }
    // The program's settings (QSettings' native file under the scratch XDG_CONFIG_HOME).
    QString settingsFile() const;
    QString homePath() const;
    // A scratch folder of this desktop's own, removed with it.
    QString scratchPath() const { return QString::fromStdString(m_dir.path()); }
    static QString appProgram();
    QProcessEnvironment appEnvironment() const;

private:
    bool startDaemon(QProcess &process, const QString &program, const QStringList &arguments,
                     const QProcessEnvironment &environment, QByteArray *firstLine);
    bool fail(const QString &why);

    testing_support::TempDir m_dir;
    QString m_error;
    QProcess m_xvfb;
    QProcess m_bus;
    QProcess m_keyring;
    QString m_display;
    QString m_busAddress;
    GeminiLiveStandIn m_upstream;
    BackendProcess m_backend;
    codex_test::ScriptedModelServer m_modelServer;
    // Before the program: its folders go only after it has ended.
    std::unique_ptr<codex_test::CodexTestHarness> m_codex;
    std::unique_ptr<QProcess> m_app;
    QString m_appLog;
};
