// The application's one update controller: starts the updater at launch after applying the
// automatic-update policy, follows its callbacks into a three-state menu (check, downloading,
// restart), installs a downloaded update on request and relaunches, couples the two automatic
// settings, and writes each step to the system log. Main thread.
#pragma once

#include "Updates/StandardUpdaterController.h"
#include "Updates/UpdateControllerHost.h"
#include "Updates/UpdaterDelegate.h"
#include "Updates/UpdateUserDriver.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class SparkleUpdateController : public QObject, private UpdaterDelegate, private UserDriverDelegate {
    Q_OBJECT

public:
    enum class MenuState { checkForUpdate, downloadingUpdate, restartToUpdate };
    Q_ENUM(MenuState)

    struct Dependencies {
        UpdaterConfiguration configuration;
        std::shared_ptr<UpdateControllerHost> host;
        // One line of the system log; never read as a format.
        std::function<void(const QString &line)> systemLog;
    };

    // The controller of the process, made on first use with this build's configuration.
    static SparkleUpdateController &shared();

    explicit SparkleUpdateController(Dependencies dependencies, QObject *parent = nullptr);
    ~SparkleUpdateController() override;

    MenuState menuState() const { return m_menuState; }
    std::optional<QString> pendingUpdateVersion() const { return m_pendingUpdateVersion; }
    std::optional<QString> downloadingVersion() const { return m_downloadingVersion; }
    bool holdsInstallationBlock() const { return bool(m_installationBlock); }

    QString menuTitle() const;
    void performMenuAction();
    void installUpdateNow();
    void relaunchApplication();
    QString feedURLText() const;
    void setAutomaticallyChecksForUpdates(bool enabled);
    void setAutomaticallyDownloadsUpdates(bool enabled);

    StandardUpdaterController &updaterController();
    void applyAutomaticUpdatePolicy(Updater &updater);

signals:
    void menuStateChanged();
    void pendingUpdateVersionChanged();
    void downloadingVersionChanged();
    // The automatic-update settings changed (read them from the updater).
    void automaticUpdateSettingsChanged();

private:
    // UpdaterDelegate
    void willDownloadUpdate(const AppcastItem &item) override;
    void didDownloadUpdate(const AppcastItem &item) override;
    void failedToDownloadUpdate(const AppcastItem &item, const UpdateError &error) override;
    void userDidCancelDownload() override;
    void updaterDidNotFindUpdate() override;
    void didFindValidUpdate(const AppcastItem &item) override;
    bool willInstallUpdateOnQuit(const AppcastItem &item, ImmediateInstallationBlock immediateInstall) override;
    void didFinishUpdateCycle(UpdateCheck check, const std::optional<UpdateError> &error) override;
    void didAbortWithError(const UpdateError &error) override;
    bool updaterShouldPromptForPermissionToCheckForUpdates() override;
    // UserDriverDelegate
    void standardUserDriverDidShowModalAlert() override;

    void log(const QString &text) const;
    // State changes land on the main thread's queue, shortly after the callback returned.
    void later(std::function<void()> change);
    void setMenuState(MenuState state);
    void setDownloadingVersion(std::optional<QString> version);
    void setPendingUpdateVersion(std::optional<QString> version);
    QString automaticSettingsText();

    std::shared_ptr<UpdateControllerHost> m_host;
    std::function<void(const QString &)> m_systemLog;
    UpdaterConfiguration m_configuration;
    MenuState m_menuState = MenuState::checkForUpdate;
    std::optional<QString> m_pendingUpdateVersion;
    std::optional<QString> m_downloadingVersion;
    ImmediateInstallationBlock m_installationBlock;
    std::unique_ptr<StandardUpdaterController> m_updaterController;
};
