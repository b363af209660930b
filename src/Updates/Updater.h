// Our appcast updater: checks the feed (by request and on a schedule), downloads the newest
// release into a private folder, has it checked and unpacked off the main thread, and hands its
// owner a block that installs it; otherwise it is installed when the application quits.
// Lives on the main thread; its worker thread only prepares a downloaded archive.
#pragma once

#include "Updates/PreparedUpdate.h"
#include "Updates/UpdaterConfiguration.h"
#include "Updates/UpdaterDelegate.h"
#include "Updates/UpdateUserDriver.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

class QNetworkReply;

class Updater : public QObject {
    Q_OBJECT

public:
    using UpdateCheck = UpdaterDelegate::UpdateCheck;

    Updater(UpdaterConfiguration configuration, UpdaterDelegate *delegate, UpdateUserDriver *userDriver,
            QObject *parent = nullptr);
    ~Updater() override;

    // Starts the schedule of automatic checks (when they are on).
    void startUpdater();
    // A check the user asked for: an update found is downloaded and prepared at once.
    void checkForUpdates();
    // A scheduled check: an update is downloaded only when automatic downloads are on.
    void checkForUpdatesInBackground();
    // Stops a running download or preparation.
    void cancelDownload();

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool enabled);
    bool automaticallyDownloadsUpdates() const;
    void setAutomaticallyDownloadsUpdates(bool enabled);

    // The setting "SUFeedURL", else the built-in feed; std::nullopt when neither is set.
    std::optional<QUrl> feedURL() const;
    bool sessionInProgress() const;
    QSettings &settings() const;
    const UpdaterConfiguration &configuration() const { return m_configuration; }

    // Installs an update still waiting when the application quits (connected to aboutToQuit).
    void installPendingUpdateOnQuit();

private:
    enum class Phase { idle, checking, downloading, preparing };

    void beginCheck(UpdateCheck check);
    void feedFinished();
    void startDownload(const AppcastItem &item);
    void downloadReadyRead();
    void downloadFinished();
    void startPreparation();
    void preparationFinished(uint64_t session, std::variant<PreparedUpdate, UpdateError> result);
    void offerPendingUpdate();
    std::optional<UpdateError> installPending(uint64_t offer);

    void failDownload(const UpdateError &error);
    void abortCycle(const UpdateError &error);
    void finishCycle(const std::optional<UpdateError> &error);
    void clearDownload();
    void alert(UpdateAlert::Kind kind, const QString &title, const QString &message);
    void scheduleNextCheck(std::chrono::milliseconds atLeast);

    QNetworkReply *get(const QUrl &url);
    std::optional<UpdateError> checkAddress(const QUrl &url) const;
    QString publicEDKey() const;

    UpdaterConfiguration m_configuration;
    std::shared_ptr<QSettings> m_settings;
    UpdaterDelegate *m_delegate;
    UpdateUserDriver *m_userDriver;
    QNetworkAccessManager m_network;
    QTimer m_schedule;
    bool m_started = false;

    Phase m_phase = Phase::idle;
    UpdateCheck m_check = UpdateCheck::updates;
    // Renewed for every cycle: late results of an older one are dropped.
    uint64_t m_session = 0;
    QPointer<QNetworkReply> m_reply;
    std::optional<AppcastItem> m_item;
    std::optional<std::filesystem::path> m_downloadFolder;
    std::unique_ptr<QFile> m_archive;
    uint64_t m_received = 0;
    uint64_t m_expected = 0;
    std::optional<UpdateError> m_transferFailure;

    std::optional<PreparedUpdate> m_pending;
    // Renewed for every offer of the pending update, so only the newest block installs.
    uint64_t m_offer = 0;
    // Joined before anything it reports to goes away.
    std::jthread m_worker;
};
