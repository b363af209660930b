/*
 * Builds one store and hands the windows pointers into it plus bundles of closures, so a click or
 * key press in a window travels through a closure to the store. The constructor makes the store
 * first, then the windows, then the menu, because each step uses what came before; shutDown takes
 * them apart with the windows going before the store. start shows the main window, whose first
 * paint releases work that was held back, and the saved sign-in then decides between the login
 * window and an automatic connect. The closures look up m_store when they run, not when they are
 * made, so those that can fire late test it for null.
 */
#include "App/Application.h"

#include "Backend/Account/AccountEndpoints.h"
#include "Backend/Account/AuthClient.h"
#include "Backend/Store/AppStore.h"
#include "Backend/Store/SignInGate.h"
#include "Platform/MicrophonePermission.h"
#include "Trace/LiveTrace.h"
#include "Updates/SparkleUpdateController.h"
#include "Updates/StandardUpdaterController.h"
#include "Updates/UpdaterConfiguration.h"
#include "Views/Login/LoginView.h"
#include "Views/Main/CodexCLIOpener.h"
#include "Views/Main/MainWindow.h"
#include "Views/Settings/PrivacySettingsPane.h"
#include "Views/Settings/SettingsWindow.h"
#include "Views/Settings/UpdatesSettingsPane.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QMessageBox>
#include <QVBoxLayout>

namespace {

// A task that is finished as soon as it runs. It gives the conditional in refreshCodexModels a
// second branch of the same task type when there is no store left to ask.
QCoro::Task<> nothing()
{
    // The co_return is what makes this function a coroutine, and so what produces the returned
    // task.
    co_return;
}

// Runs `then` once the main window has first been painted (at once afterwards).
QCoro::Task<> afterFirstPaint(OneShot<> painted, std::function<QCoro::Task<>()> then)
{
    // Both parameters are taken by value, so they live in the coroutine's frame across this
    // suspension and the caller's temporaries may go.
    co_await painted.wait();
    co_await then();
}

}  // namespace

Application::Application(QObject *parent) : QObject(parent)
{
    m_updates = &SparkleUpdateController::shared();
    // The presenter is modal: exec runs a nested event loop and returns once the user has
    // dismissed the box.
    m_updates->updaterController().userDriver().setPresenter([](const UpdateAlert &alert) {
        QMessageBox box(alert.kind == UpdateAlert::Kind::updateFailed || alert.kind == UpdateAlert::Kind::installFailed
                            ? QMessageBox::Warning
                            : QMessageBox::Information,
                        alert.title, alert.message);
        // Without this, Qt guesses the format, and a message holding tags would be rendered as
        // rich text instead of shown literally.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    });
    // The live proxy of the account service the login talks to (a local torvane-backend from
    // ./run.sh, the settings or the environment), not only the hosted default.
    for (const std::string &warning : AccountEndpoints::current().warnings) {
        // The text goes in as an argument, not as the format, so a percent sign in a warning is
        // printed as it is.
        qWarning("%s", warning.c_str());
    }
    AppStoreDependencies storeDependencies;
    storeDependencies.liveProxyBaseURL = AccountEndpoints::current().liveProxyBaseURL;
    m_store = std::make_unique<AppStore>(std::move(storeDependencies));

    auto permission = makeSystemMicrophonePermission();
    MainWindow::Dependencies main;
    main.connection = &m_store->connection();
    main.activity = &m_store->activityState();
    main.conversation = &m_store->conversation();
    main.settings = &m_store->settings();
    main.updates = m_updates;
    main.microphonePermission = permission;
    main.actions = mainWindowActions();
    main.codexPanel = &m_store->codexPanel();
    main.sessionActions = sessionCardActions();
    m_mainWindow = std::make_unique<MainWindow>(std::move(main));

    const UpdaterConfiguration configuration = UpdaterConfiguration::forRunningApplication();
    SettingsWindow::Dependencies settings;
    settings.settings = &m_store->settings();
    settings.actions = settingsActions();
    settings.updateController = m_updates;
    settings.microphonePermission = permission;
    settings.appVersionText =
        UpdatesSettingsPane::appVersionText(configuration.displayVersion, configuration.currentVersion);
    settings.traceLogFolder = QString::fromStdString(AppLogging::logDirectory().string());
    m_settingsWindow = std::make_unique<SettingsWindow>(std::move(settings));

    // A connect that finds nobody signed in asks for the login window.
    m_store->signIn().requestLoginWindow = [this] { openLogin(); };
    // The menu needs the main window's layout and the store's login state, and it creates the
    // account action that the connection below updates.
    buildMenu();
    connect(&m_store->auth(), &AuthStore::isLoggedInChanged, this, &Application::refreshAccountAction);
}

Application::~Application()
{
    shutDown();
    // After shutDown the QPointer is already null, and deleting null does nothing.
    delete m_loginWindow;
}

void Application::shutDown()
{
    using namespace std::chrono_literals;
    if (m_shutDown)
        return;
    // Set before the event loops below run, so a second call made from inside them, or later from
    // the destructor, returns at once.
    m_shutDown = true;
    // Each wait of the store's shut-down is bounded; this bounds the whole once more.
    constexpr auto kStoreLimit = 5s;
    // Caps the first loop only. The drain loop further down has its own limit of 5 s, so the two
    // timers together allow about 25 s of waiting.
    constexpr auto kQuitLimit = 20s;
    if (m_loginWindow)
        m_loginWindow->hide();
    m_settingsWindow->hide();
    m_mainWindow->hide();
    QEventLoop loop;
    // Covers a shut-down that completes before the loop starts: a quit sent to a loop that is not
    // running has no effect, and exec would then sit until the 20 s timer.
    bool finished = false;
    QCoro::connect(m_store->shutDown(kStoreLimit), &loop, [&finished, &loop] {
        finished = true;
        loop.quit();
    });
    // When the store has not finished by then, the loop ends anyway and the tear-down goes on.
    QTimer::singleShot(kQuitLimit, &loop, &QEventLoop::quit);
    if (!finished)
        loop.exec();

    // The windows and the store go now, while the event loop can still run what their end sets
    // off: cancelled waits resume and finish, and the Codex client's last holders let go.
    const std::weak_ptr<CodexAppToolService> codex = m_store->codexService();
    // The login view and both windows hold references or pointers into the store, so they are
    // destroyed before it.
    delete m_loginWindow;
    m_settingsWindow.reset();
    m_mainWindow.reset();
    m_store.reset();
    // Work held back for a first paint that never came now finds the store gone.
    m_firstPaint.trySet();
    QEventLoop drain;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &drain, [&codex, &drain] {
        if (codex.expired())
            drain.quit();
    });
    // Checks every 10 ms whether the last owner has let go; the weak pointer observes this without
    // keeping the service alive. Even if it is already gone, the loop runs until the first tick,
    // which gives queued work a turn.
    poll.start(10);
    QTimer::singleShot(kStoreLimit, &drain, &QEventLoop::quit);
    drain.exec();
    // Delivers events that were posted but not yet handled when the drain loop ended.
    QCoreApplication::sendPostedEvents();
}

void Application::start()
{
    // Installed before show, so the first paint cannot slip past the filter.
    m_mainWindow->installEventFilter(this);
    m_mainWindow->show();
    QCoro::connect(m_store->signInLoaded(), this, [this] {
        if (!m_store->auth().isLoggedIn()) {
            openLogin();
        } else if (m_mainWindow->isVisible()) {
            // The keyring answers after the window came on screen: its launch request found nobody
            // signed in yet.
            m_store->scheduleLaunchAutoConnect();
        }
    });
}

bool Application::eventFilter(QObject *watched, QEvent *event)
{
    // The moment the user first sees the window: the start-up figure the trace keeps.
    if (watched == m_mainWindow.get() && event->type() == QEvent::Paint && !m_mainWindowPainted) {
        // The flag makes this branch run once, however often the window is repainted.
        m_mainWindowPainted = true;
        m_mainWindow->removeEventFilter(this);
        m_store->trace()->record(LiveTraceLevel::info, "app", LiveTraceDirection::internalEvent, "Main window shown");
        // Releases the model refresh that sessionCardActions holds back until now.
        m_firstPaint.trySet();
        // Once the window is on screen: the first voice start then finds the models loaded.
        QTimer::singleShot(0, this, [this] {
            // The timer may fire in one of shutDown's loops, after the store has been destroyed.
            if (m_store)
                m_store->preloadVoiceModels();
        });
    }
    // The paint is only observed: the base class returns false, so the event still reaches the
    // window.
    return QObject::eventFilter(watched, event);
}

// The closures use m_store unchecked, which relies on shutDown destroying the window that holds
// them before the store.
MainWindowActions Application::mainWindowActions()
{
    MainWindowActions actions;
    actions.connect = [this] { return m_store->connect(); };
    actions.disconnect = [this] { return m_store->requestDisconnect(); };
    actions.toggleVoiceMute = [this] { m_store->toggleVoiceMute(); };
    actions.pushToTalkPressed = [this] { m_store->pushToTalkPressed(); };
    actions.pushToTalkReleased = [this] { m_store->pushToTalkReleased(); };
    actions.scheduleLaunchAutoConnect = [this] { m_store->scheduleLaunchAutoConnect(); };
    actions.setVoiceMode = [this](VoiceModeOption mode) { m_store->setVoiceMode(mode); };
    actions.openSettings = [this] { openSettings(); };
    actions.openSoundSettings = [] { PrivacySettingsPane::openDesktopSoundSettings(); };
    return actions;
}

SessionCardActions Application::sessionCardActions()
{
    SessionCardActions actions;
    actions.refreshRecentSessions = [this] { return m_store->refreshRecentSessions(); };
    actions.createTemporaryCodexSession = [this](CodexSessionPanelState::RecentFolder folder) {
        return m_store->createTemporaryCodexSession(std::move(folder));
    };
    actions.selectCodexSession = [this](CodexSessionPanelState::RecentSession session) {
        return m_store->selectCodexSession(std::move(session));
    };
    actions.setCodexReasoning = [this](CodexReasoningEffort effort) { return m_store->setCodexReasoning(effort); };
    actions.updateCodexModelSettings = [this](JSONValue::Object patch) {
        return m_store->updateCodexModelSettings(std::move(patch));
    };
    // The model menu asks as the card comes on screen; the codex child it starts is not needed
    // for the first paint.
    actions.refreshCodexModels = [this] {
        // The wait can outlast the store or this object, so the continuation holds a guarded
        // pointer instead of a bare this.
        QPointer<Application> self(this);
        return afterFirstPaint(m_firstPaint, [self]() -> QCoro::Task<> {
            // Tested after the wait, not before it. If shutDown ends the wait, self is still set
            // but m_store is null, and the empty task is returned.
            return self && self->m_store ? self->m_store->refreshCodexModels() : nothing();
        });
    };
    actions.setCodexPermission = [this](CodexSessionPanelState::PermissionProfile profile) {
        return m_store->setCodexPermission(profile);
    };
    actions.openSessionInCLI = [](const std::string &sessionId, const std::string &sessionPath) {
        CodexCLIOpener::openSessionInCLI(sessionId, sessionPath);
    };
    actions.appendMessage = [this](ChatMessage::Kind kind, std::string text) {
        m_store->appendMessage(kind, std::move(text));
    };
    return actions;
}

SettingsActions Application::settingsActions()
{
    SettingsActions actions;
    actions.setVoiceMode = [this](VoiceModeOption mode) { m_store->setVoiceMode(mode); };
    actions.setLanguage = [this](LanguageOption language) { m_store->setLanguage(language); };
    actions.setInputDevice = [this](QString id) { m_store->setInputDevice(id); };
    actions.setOutputDevice = [this](QString id) { m_store->setOutputDevice(id); };
    actions.refreshAudioDevices = [this] {
        m_store->refreshAudioDevices();
        m_store->applyAudioDevices();
    };
    return actions;
}

void Application::buildMenu()
{
    auto *bar = new QMenuBar(m_mainWindow.get());
    QMenu *menu = bar->addMenu(tr("&Torvane"));
    QAction *settings = menu->addAction(tr("Settings…"), this, &Application::openSettings);
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // Lets the shortcut work while another of the application's windows, such as the login window,
    // has the focus.
    settings->setShortcutContext(Qt::ApplicationShortcut);
    // Created without a text; refreshUpdate fills it in at the end of this function and again on
    // each of the three update signals.
    m_updateAction = menu->addAction(QString(), m_updates, &SparkleUpdateController::performMenuAction);
    menu->addSeparator();
    m_accountAction = menu->addAction(QString(), this, [this] {
        // One action serves for both login and logout, and the state is read when it is triggered,
        // not taken from its label.
        if (!m_store->auth().isLoggedIn()) {
            openLogin();
            return;
        }
        // The login window opens only after the logout task has completed.
        QCoro::connect(m_store->logout(), this, [this] { openLogin(); });
    });
    menu->addSeparator();
    QAction *quit = menu->addAction(tr("Quit"), qApp, &QApplication::quit);
    quit->setShortcut(QKeySequence::Quit);
    m_mainWindow->layout()->setMenuBar(bar);

    // Captures only this, so the copies held by the connections stay valid after buildMenu
    // returns.
    auto refreshUpdate = [this] {
        QString title = m_updates->menuTitle();
        // A single ampersand in an action's text marks a mnemonic and is not shown. Doubled, "A &
        // B" becomes "A && B" and reads as "A & B" in the menu.
        m_updateAction->setText(title.replace(u'&', QStringLiteral("&&")));
        m_updateAction->setEnabled(m_updates->menuState() != SparkleUpdateController::MenuState::downloadingUpdate);
    };
    connect(m_updates, &SparkleUpdateController::menuStateChanged, this, refreshUpdate);
    connect(m_updates, &SparkleUpdateController::pendingUpdateVersionChanged, this, refreshUpdate);
    connect(m_updates, &SparkleUpdateController::downloadingVersionChanged, this, refreshUpdate);
    refreshUpdate();
    refreshAccountAction();
}

// Needs m_accountAction, so buildMenu must have created it first.
void Application::refreshAccountAction()
{
    m_accountAction->setText(m_store->auth().isLoggedIn() ? tr("Log Out") : tr("Log In..."));
}

void Application::openSettings()
{
    m_settingsWindow->present();
}

void Application::openLogin()
{
    // Closing the window deletes it and the QPointer turns null, so the next call builds a new
    // one. While it is open, further calls only bring it to the front.
    if (!m_loginWindow) {
        // A fresh form and account client each time the window is opened.
        auto *window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(QStringLiteral("loginWindow"));
        window->setWindowTitle(tr("Login"));
        window->setAttribute(Qt::WA_DeleteOnClose);
        auto *layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        // Ties the window to the layout's size hint: it follows the form as that changes, and the
        // user cannot resize it.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        layout->addWidget(new LoginView(
            m_store->auth(), std::make_shared<AuthClient>(), [this] { signedIn(); }, window));
        m_loginWindow = window;
    }
    m_loginWindow->show();
    m_loginWindow->raise();
    m_loginWindow->activateWindow();
}

void Application::signedIn()
{
    if (m_loginWindow) {
        // This runs from the login view's own callback. Delete-on-close defers the deletion to the
        // event loop, so the view outlives the call it is still in.
        m_loginWindow->close();
    }
    // A failed connect shows in the connection state and the conversation, not here.
    QCoro::connect(m_store->connect(), this, [] {});
}
