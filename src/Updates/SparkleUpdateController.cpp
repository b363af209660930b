/*
 * Carries an update from the updater's callbacks to a restarted program. The constructor builds
 * the updater, applies the automatic policy and starts it, in that order. Callbacks that change
 * the menu queue the change through later(), so the state, the versions and the installation block
 * move on a later turn of the event loop. A menu action then either starts a check or, with a
 * block in hand, runs it and relaunches if it succeeds. Listeners hear of state and version
 * changes only when a value really differs.
 */
#include "Updates/SparkleUpdateController.h"

#include "Platform/FileLogger.h"
#include "Updates/ProcessUpdateControllerHost.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace {

const QString kPrefix = QStringLiteral("Torvane Sparkle: ");

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

SparkleUpdateController &SparkleUpdateController::shared()
{
    // The application owns the controller as its child. QPointer turns null when that child is
    // deleted, so a dangling pointer is never dereferenced here; a call after that would build a
    // new controller.
    static QPointer<SparkleUpdateController> instance;
    if (!instance) {
        UpdaterConfiguration configuration = UpdaterConfiguration::forRunningApplication();
        // Worked out before the configuration is moved into the dependencies. Without an install
        // directory the path stays empty, and the host then reports a failed start when asked for
        // a new instance.
        const auto program = configuration.installDirectory.empty()
            ? std::filesystem::path()
            : configuration.installDirectory / configuration.executable.toStdString();
        // Parented to the application so it goes before the event loop's objects do.
        instance = new SparkleUpdateController(
            Dependencies{std::move(configuration), std::make_shared<ProcessUpdateControllerHost>(program),
                         [](const QString &line) { writeSystemLog(line.toStdString()); }},
            QCoreApplication::instance());
    }
    return *instance;
}

SparkleUpdateController::SparkleUpdateController(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_host(std::move(dependencies.host)), m_systemLog(std::move(dependencies.systemLog)),
      m_configuration(std::move(dependencies.configuration))
{
    // This first call builds and starts the updater, so the line below shows the settings after
    // the policy was applied. The log function and the configuration must already be in their
    // members, because both are used on the way.
    Updater &updater = updaterController().updater();
    const auto feed = updater.feedURL();
    // All three values go into one arg call, which replaces the markers in a single pass, so a
    // percent escape in the encoded address is not mistaken for a marker.
    log(QStringLiteral("Sparkle updater initialized: autoChecks=%1 autoDownloads=%2 feed=%3")
            .arg(flag(updater.automaticallyChecksForUpdates()), flag(updater.automaticallyDownloadsUpdates()),
                 feed ? feed->toString(QUrl::FullyEncoded) : QStringLiteral("(nil)")));
}

// The updater controller is the last member declared and so the first destroyed, while the log
// function and the state its callbacks use still exist.
SparkleUpdateController::~SparkleUpdateController() = default;

StandardUpdaterController &SparkleUpdateController::updaterController()
{
    if (!m_updaterController) {
        // The member must be set before the policy is applied: the policy logs through
        // automaticSettingsText(), which calls updaterController() again and has to find the
        // object there, or it would build another one without end.
        m_updaterController = std::make_unique<StandardUpdaterController>(
            m_configuration, static_cast<UpdaterDelegate *>(this), static_cast<UserDriverDelegate *>(this));
        // The policy always comes before the first check can start.
        applyAutomaticUpdatePolicy(m_updaterController->updater());
        m_updaterController->startUpdater();
    }
    return *m_updaterController;
}

void SparkleUpdateController::applyAutomaticUpdatePolicy(Updater &updater)
{
    // Only the presence of a stored choice counts: a stored false stays false.
    if (!updater.settings().contains(UpdaterConfiguration::kAutomaticChecksKey))
        updater.setAutomaticallyChecksForUpdates(true);
    if (!updater.settings().contains(UpdaterConfiguration::kAutomaticDownloadsKey))
        updater.setAutomaticallyDownloadsUpdates(true);
    log(QStringLiteral("Applied automatic update policy: ") + automaticSettingsText());
}

QString SparkleUpdateController::automaticSettingsText()
{
    const Updater &updater = updaterController().updater();
    return QStringLiteral("autoChecks=%1 autoDownloads=%2")
        .arg(flag(updater.automaticallyChecksForUpdates()), flag(updater.automaticallyDownloadsUpdates()));
}

QString SparkleUpdateController::menuTitle() const
{
    switch (m_menuState) {
    case MenuState::checkForUpdate:
        return QStringLiteral("Check for Updates...");
    case MenuState::downloadingUpdate:
        return m_downloadingVersion ? QStringLiteral("Downloading Update (%1)...").arg(*m_downloadingVersion)
                                    : QStringLiteral("Downloading Update...");
    case MenuState::restartToUpdate:
        return QStringLiteral("Restart to Update");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new state lacks a title.
    return QStringLiteral("Check for Updates...");
}

void SparkleUpdateController::performMenuAction()
{
    // The restart state alone is not enough: without a block there is nothing to install, and the
    // action goes on to an ordinary check.
    if (m_menuState == MenuState::restartToUpdate && m_installationBlock) {
        installUpdateNow();
        return;
    }
    // A check, download or other session already under way is left alone, and the application is
    // not brought forward either.
    if (updaterController().updater().sessionInProgress())
        return;
    updaterController().checkForUpdates();
    m_host->activateApplication();
}

void SparkleUpdateController::installUpdateNow()
{
    if (!m_installationBlock)
        return;
    // The block is taken out and the state reset before it runs, so it is used at most once: a
    // second call finds no block and returns. The explicit nullptr matters because a moved-from
    // function is not guaranteed to be empty. After a failure the menu therefore offers a new
    // check, not another restart.
    const ImmediateInstallationBlock block = std::move(m_installationBlock);
    m_installationBlock = nullptr;
    setPendingUpdateVersion(std::nullopt);
    setDownloadingVersion(std::nullopt);
    setMenuState(MenuState::checkForUpdate);
    // Relaunch only into a finished and checked install; a failed one leaves this run going.
    if (const auto failure = block()) {
        log(QStringLiteral("Update install failed: ") + failure->description);
        return;
    }
    relaunchApplication();
}

void SparkleUpdateController::relaunchApplication()
{
    // The completion may run later and on another thread, so it holds its own copy of the log
    // function and does not touch this object.
    const auto systemLog = m_systemLog;
    m_host->openNewInstance([systemLog](std::optional<QString> error) {
        if (error)
            systemLog(QStringLiteral("Torvane Sparkle relaunch failed: ") + *error);
    });
    m_host->terminate();
}

QString SparkleUpdateController::feedURLText() const
{
    // Reads the member directly, since updaterController() may create the updater and cannot be
    // called from a const method.
    const auto feed = m_updaterController ? m_updaterController->updater().feedURL() : std::nullopt;
    return feed ? feed->toString(QUrl::FullyEncoded) : QStringLiteral("Not configured");
}

void SparkleUpdateController::setAutomaticallyChecksForUpdates(bool enabled)
{
    Updater &updater = updaterController().updater();
    updater.setAutomaticallyChecksForUpdates(enabled);
    // Automatic downloads depend on automatic checks, so switching checks off takes downloads with
    // it. Switching checks on leaves the download setting as it was.
    if (!enabled)
        updater.setAutomaticallyDownloadsUpdates(false);
    emit automaticUpdateSettingsChanged();
    log(QStringLiteral("Updated automatic checks: ") + automaticSettingsText());
}

void SparkleUpdateController::setAutomaticallyDownloadsUpdates(bool enabled)
{
    Updater &updater = updaterController().updater();
    // The other half of the coupling: downloads bring checks with them, while switching downloads
    // off leaves checks alone.
    if (enabled)
        updater.setAutomaticallyChecksForUpdates(true);
    updater.setAutomaticallyDownloadsUpdates(enabled);
    emit automaticUpdateSettingsChanged();
    log(QStringLiteral("Updated automatic downloads: ") + automaticSettingsText());
}

void SparkleUpdateController::willDownloadUpdate(const AppcastItem &item)
{
    log(QStringLiteral("Starting update download: ") + item.displayVersionString);
    // The text is captured by value because the item is only a reference and the change runs after
    // this callback has returned. The version is set before the state, so a listener to
    // menuStateChanged already gets the full title, such as "Downloading Update (2.1)...".
    later([this, version = item.displayVersionString] {
        setDownloadingVersion(version);
        setMenuState(MenuState::downloadingUpdate);
    });
}

void SparkleUpdateController::didDownloadUpdate(const AppcastItem &item)
{
    // Only logged; the menu keeps its downloading title until willInstallUpdateOnQuit() delivers
    // the block.
    log(QStringLiteral("Update downloaded: ") + item.displayVersionString);
}

bool SparkleUpdateController::willInstallUpdateOnQuit(const AppcastItem &item,
                                                      ImmediateInstallationBlock immediateInstall)
{
    later([this, version = item.displayVersionString, block = std::move(immediateInstall)] {
        setDownloadingVersion(std::nullopt);
        setPendingUpdateVersion(version);
        // Stored before the state changes, so whoever reacts to the restart state can install at
        // once.
        m_installationBlock = block;
        setMenuState(MenuState::restartToUpdate);
    });
    return true;
}

void SparkleUpdateController::failedToDownloadUpdate(const AppcastItem &, const UpdateError &error)
{
    log(QStringLiteral("Failed to download update: ") + error.description);
    later([this] {
        setDownloadingVersion(std::nullopt);
        setMenuState(MenuState::checkForUpdate);
    });
}

void SparkleUpdateController::userDidCancelDownload()
{
    log(QStringLiteral("User canceled update download"));
    later([this] {
        setDownloadingVersion(std::nullopt);
        setMenuState(MenuState::checkForUpdate);
    });
}

void SparkleUpdateController::didAbortWithError(const UpdateError &error)
{
    log(QStringLiteral("Update aborted: ") + error.description);
    later([this] {
        setDownloadingVersion(std::nullopt);
        setMenuState(MenuState::checkForUpdate);
    });
}

void SparkleUpdateController::updaterDidNotFindUpdate()
{
    log(QStringLiteral("No update available"));
    later([this] { setMenuState(MenuState::checkForUpdate); });
}

void SparkleUpdateController::didFindValidUpdate(const AppcastItem &item)
{
    log(QStringLiteral("Found valid update: version=") + item.displayVersionString);
}

void SparkleUpdateController::didFinishUpdateCycle(UpdateCheck, const std::optional<UpdateError> &error)
{
    // A cycle that ends without an error writes nothing here, and the menu is left to the more
    // specific callbacks.
    if (error)
        log(error->description);
}

bool SparkleUpdateController::updaterShouldPromptForPermissionToCheckForUpdates()
{
    return true;
}

void SparkleUpdateController::standardUserDriverDidShowModalAlert()
{
    later([this] {
        m_host->activateApplication();
        // The windows are raised half a second after the activation, not together with it. With
        // this object as context, the timer's call is dropped if the controller is gone by then.
        QTimer::singleShot(500, this, [this] { m_host->raiseUpdaterStatusWindows(); });
    });
}

void SparkleUpdateController::log(const QString &text) const
{
    if (m_systemLog)
        m_systemLog(kPrefix + text);
}

void SparkleUpdateController::later(std::function<void()> change)
{
    // Queued even when already on the controller's thread, so no state changes inside an updater
    // callback. Changes run in the order they were queued, and those still waiting when the
    // controller is destroyed are dropped.
    QMetaObject::invokeMethod(this, std::move(change), Qt::QueuedConnection);
}

void SparkleUpdateController::setMenuState(MenuState state)
{
    if (m_menuState == state)
        return;
    // Assigned before the signal, so a slot that reads the state sees the new one; the two setters
    // below do the same.
    m_menuState = state;
    emit menuStateChanged();
}

void SparkleUpdateController::setDownloadingVersion(std::optional<QString> version)
{
    if (m_downloadingVersion == version)
        return;
    m_downloadingVersion = std::move(version);
    emit downloadingVersionChanged();
}

void SparkleUpdateController::setPendingUpdateVersion(std::optional<QString> version)
{
    if (m_pendingUpdateVersion == version)
        return;
    m_pendingUpdateVersion = std::move(version);
    emit pendingUpdateVersionChanged();
}
