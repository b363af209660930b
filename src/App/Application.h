// The running application: builds the store, the update controller's dialog, the main window
// with its menu, the settings window and the login window, and the login gate that opens the
// login window while nobody is signed in. The one place that wires the windows to the store.
// Main thread.
#pragma once

#include "Views/Main/MainWindowActions.h"
#include "Views/Main/SessionCardActions.h"
#include "Views/Settings/SettingsActions.h"
#include "Async/OneShot.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

class AppStore;
class MainWindow;
class QAction;
class SettingsWindow;
class SparkleUpdateController;

class Application : public QObject {
    Q_OBJECT

public:
    explicit Application(QObject *parent = nullptr);
    ~Application() override;

    // Shows the main window; the login gate follows once the saved sign-in is read.
    void start();
    // At quit, once the event loop has ended: closes the windows and runs the store's shut-down
    // (live session torn down, Codex app-server stopped) in a loop of its own, bounded in time.
    // The destructor runs it when nobody did.
    void shutDown();

    AppStore &store() { return *m_store; }
    MainWindow &mainWindow() { return *m_mainWindow; }
    void openSettings();
    void openLogin();
    QWidget *loginWindow() const { return m_loginWindow; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    MainWindowActions mainWindowActions();
    SessionCardActions sessionCardActions();
    SettingsActions settingsActions();
    void buildMenu();
    void refreshAccountAction();
    void signedIn();

    std::unique_ptr<AppStore> m_store;
    SparkleUpdateController *m_updates = nullptr;
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<SettingsWindow> m_settingsWindow;
    QPointer<QWidget> m_loginWindow;
    QAction *m_updateAction = nullptr;
    QAction *m_accountAction = nullptr;
    bool m_mainWindowPainted = false;
    OneShot<> m_firstPaint;
    bool m_shutDown = false;
};
