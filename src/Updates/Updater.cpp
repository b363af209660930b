/*
 * Runs one update cycle at a time as a state machine on the main thread: idle, checking,
 * downloading, preparing, and back to idle through finishCycle, which also arms the next scheduled
 * check. The feed reply leads to a download into a private folder, then to a worker thread that
 * checks and unpacks it, and its result is queued back here. A prepared update waits in m_pending,
 * outside the cycle, until the owner's block or the application's quit installs it. Session and
 * offer counters make late results and old blocks harmless.
 */
#include "Updates/Updater.h"

#include "Platform/FileLogger.h"
#include "Platform/PrivateDirectory.h"
#include "Updates/AppcastParser.h"
#include "Updates/UpdateInstaller.h"
#include "Updates/UpdatePreparation.h"
#include "Updates/UpdateVersion.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

using namespace std::chrono_literals;

// Settings are taken from m_configuration, not from the parameter, which has already been moved
// from; this relies on the members' declaration order. The delegate is called without a null check
// and must outlive the updater, while userDriver may be null.
Updater::Updater(UpdaterConfiguration configuration, UpdaterDelegate *delegate, UpdateUserDriver *userDriver,
                 QObject *parent)
    : QObject(parent), m_configuration(std::move(configuration)), m_settings(m_configuration.settings),
      m_delegate(delegate), m_userDriver(userDriver)
{
    if (!m_settings)
        m_settings = std::make_shared<QSettings>();
    // Single shot, because each finished cycle works out the next delay anew.
    m_schedule.setSingleShot(true);
    connect(&m_schedule, &QTimer::timeout, this, &Updater::checkForUpdatesInBackground);
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &Updater::installPendingUpdateOnQuit);
}

Updater::~Updater()
{
    // Stop is requested before joining so that the preparation can end early; the join still
    // blocks until prepare returns.
    m_worker.request_stop();
    if (m_worker.joinable())
        m_worker.join();
    if (m_reply)
        m_reply->abort();
    clearDownload();
    // An update nobody will install any more must not stay beside the installed folder.
    if (m_pending)
        UpdatePreparation::discard(*m_pending);
}

void Updater::startUpdater()
{
    if (m_started)
        return;
    m_started = true;
    // Without a choice of the user's the updater may not check on its own; it asks its owner
    // (who settles the choice before starting) and otherwise waits for the user to turn checks on.
    if (!m_settings->contains(UpdaterConfiguration::kAutomaticChecksKey))
        m_delegate->updaterShouldPromptForPermissionToCheckForUpdates();
    // Runs after the delegate was asked, so a choice it stored during that call already counts
    // here.
    scheduleNextCheck(m_configuration.launchCheckDelay);
}

bool Updater::automaticallyChecksForUpdates() const
{
    return m_settings->value(UpdaterConfiguration::kAutomaticChecksKey, false).toBool();
}

void Updater::setAutomaticallyChecksForUpdates(bool enabled)
{
    m_settings->setValue(UpdaterConfiguration::kAutomaticChecksKey, enabled);
    m_settings->sync();
    // Before startUpdater the choice is only stored. Afterwards this arms the timer, or stops it
    // when checks were turned off.
    if (m_started)
        scheduleNextCheck(m_configuration.launchCheckDelay);
}

bool Updater::automaticallyDownloadsUpdates() const
{
    return m_settings->value(UpdaterConfiguration::kAutomaticDownloadsKey, false).toBool();
}

void Updater::setAutomaticallyDownloadsUpdates(bool enabled)
{
    m_settings->setValue(UpdaterConfiguration::kAutomaticDownloadsKey, enabled);
    m_settings->sync();
}

std::optional<QUrl> Updater::feedURL() const
{
    // A setting of blanks only counts as unset and falls back to the built-in feed.
    QString text = m_settings->value(UpdaterConfiguration::kFeedURLKey).toString().trimmed();
    if (text.isEmpty())
        text = m_configuration.feedURL.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // Strict parsing leaves a malformed address as an invalid QUrl, which checkAddress turns into
    // an error instead of a repaired guess.
    return QUrl(text, QUrl::StrictMode);
}

QString Updater::publicEDKey() const
{
    // Read anew for each preparation, so a changed setting applies to the next archive.
    const QString fromSettings = m_settings->value(UpdaterConfiguration::kPublicKeyKey).toString().trimmed();
    return fromSettings.isEmpty() ? m_configuration.publicEDKey : fromSettings;
}

bool Updater::sessionInProgress() const
{
    return m_phase != Phase::idle;
}

QSettings &Updater::settings() const
{
    return *m_settings;
}

void Updater::checkForUpdates()
{
    beginCheck(UpdateCheck::updates);
}

void Updater::checkForUpdatesInBackground()
{
    beginCheck(UpdateCheck::updatesInBackground);
}

// Returns std::nullopt when the address is acceptable. It is applied to the feed, the archive and
// each redirect target.
std::optional<UpdateError> Updater::checkAddress(const QUrl &url) const
{
    if (!url.isValid() || url.host().isEmpty())
        return UpdateError{UpdateError::Kind::insecureAddress,
                           QStringLiteral("The update address \"%1\" is not valid").arg(url.toDisplayString())};
    if (url.scheme() == QLatin1String("https"))
        return std::nullopt;
    const QHostAddress host(url.host());
    if (m_configuration.allowInsecureLoopback && url.scheme() == QLatin1String("http") && host.isLoopback())
        return std::nullopt;
    return UpdateError{UpdateError::Kind::insecureAddress,
                       QStringLiteral("Updates are only fetched over HTTPS, not from %1").arg(url.toDisplayString())};
}

QNetworkReply *Updater::get(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(int(m_configuration.transferTimeout.count()));
    // Each redirect is checked like the first address (no HTTPS-to-HTTP, no outside host in tests).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Torvane/%1").arg(m_configuration.displayVersion));
    QNetworkReply *reply = m_network.get(request);
    // Under this policy the reply waits at a redirect until redirectAllowed is emitted. The
    // failure is stored before the abort because the finished handlers read it to report the real
    // reason.
    connect(reply, &QNetworkReply::redirected, reply, [this, reply](const QUrl &target) {
        if (auto problem = checkAddress(target)) {
            m_transferFailure = *problem;
            reply->abort();
            return;
        }
        emit reply->redirectAllowed();
    });
    return reply;
}

void Updater::beginCheck(UpdateCheck check)
{
    if (m_phase != Phase::idle)
        return;
    // A manual check replaces the scheduled one; finishCycle arms the timer again.
    m_schedule.stop();
    ++m_session;
    m_check = check;
    m_phase = Phase::checking;
    m_item.reset();
    m_transferFailure.reset();
    // Stored before the outcome is known, so a failed check also counts and is not repeated before
    // the interval has passed.
    m_settings->setValue(UpdaterConfiguration::kLastCheckTimeKey, QDateTime::currentDateTimeUtc());

    const auto feed = feedURL();
    if (!feed) {
        abortCycle(UpdateError{UpdateError::Kind::feedNotConfigured, QStringLiteral("No update feed is configured")});
        return;
    }
    if (auto problem = checkAddress(*feed)) {
        abortCycle(*problem);
        return;
    }
    m_reply = get(*feed);
    // The captured QPointer turns null once the reply is deleted. The limit applies to bytes as
    // they arrive, so an endless feed is stopped without relying on an announced length.
    connect(m_reply.data(), &QNetworkReply::downloadProgress, this, [this, reply = m_reply](qint64 received, qint64) {
        if (reply && uint64_t(received) > m_configuration.maxFeedBytes) {
            m_transferFailure =
                UpdateError{UpdateError::Kind::feedInvalid, QStringLiteral("The update feed is too large")};
            reply->abort();
        }
    });
    connect(m_reply.data(), &QNetworkReply::finished, this, &Updater::feedFinished);
}

void Updater::feedFinished()
{
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    if (!reply || m_phase != Phase::checking)
        return;
    reply->deleteLater();
    // Tested before the reply's own error, since an abort from our side would otherwise be
    // reported as a cancelled network operation.
    if (m_transferFailure) {
        abortCycle(*m_transferFailure);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        abortCycle(UpdateError{UpdateError::Kind::network,
                               QStringLiteral("The update feed could not be loaded: %1").arg(reply->errorString())});
        return;
    }
    const auto parsed = AppcastParser::parse(reply->readAll());
    if (parsed.error) {
        abortCycle(UpdateError{UpdateError::Kind::feedInvalid,
                               QStringLiteral("The update feed is not valid: %1").arg(*parsed.error)});
        return;
    }
    auto best = AppcastParser::bestUpdate(parsed.items, m_configuration.currentVersion);
    if (!best) {
        m_delegate->updaterDidNotFindUpdate();
        if (m_check == UpdateCheck::updates)
            alert(UpdateAlert::Kind::upToDate, QStringLiteral("You're up to date!"),
                  QStringLiteral("Torvane %1 is the newest version available.").arg(m_configuration.displayVersion));
        finishCycle(std::nullopt);
        return;
    }
    // A relative archive address is resolved against the address the feed finally came from, after
    // redirects: "pkg/a.tar.gz" in a feed at "/rel/feed.xml" becomes "/rel/pkg/a.tar.gz".
    best->fileURL = reply->url().resolved(best->fileURL);
    m_delegate->didFindValidUpdate(*best);

    // With 2.0 waiting, a feed offering 2.0 ends here, while 2.1 goes on to the download. The
    // waiting update is kept until its replacement is ready.
    if (m_pending && UpdateVersion::compare(best->versionString, m_pending->item.versionString) <= 0) {
        // Already downloaded and waiting: offer it again instead of fetching it twice.
        offerPendingUpdate();
        finishCycle(std::nullopt);
        return;
    }
    if (m_check == UpdateCheck::updatesInBackground && !automaticallyDownloadsUpdates()) {
        alert(UpdateAlert::Kind::updateAvailable, QStringLiteral("A new version of Torvane is available"),
              QStringLiteral("Torvane %1 is available; you have %2. Choose \"Check for Updates...\" to install it.")
                  .arg(best->displayVersionString, m_configuration.displayVersion));
        finishCycle(std::nullopt);
        return;
    }
    startDownload(*best);
}

void Updater::startDownload(const AppcastItem &item)
{
    // Set before the first check that can fail, because failDownload hands m_item to the delegate.
    m_item = item;
    m_phase = Phase::downloading;
    if (auto problem = checkAddress(item.fileURL)) {
        failDownload(*problem);
        return;
    }
    m_delegate->willDownloadUpdate(item);

    std::string folderError;
    if (auto problem = PrivateDirectory::ensure(m_configuration.downloadDirectory))
        folderError = *problem;
    else if (auto folder = PrivateDirectory::createUnique(m_configuration.downloadDirectory, "download-", &folderError))
        m_downloadFolder = *folder;
    // Covers both failures above: an unusable parent folder and a unique folder that could not be
    // created.
    if (!m_downloadFolder) {
        failDownload(
            UpdateError{UpdateError::Kind::network,
                        QStringLiteral("The update cannot be saved: %1").arg(QString::fromStdString(folderError))});
        return;
    }
    m_archive = std::make_unique<QFile>(QString::fromStdString((*m_downloadFolder / "update.tar.gz").string()));
    // NewOnly makes opening fail if the file already exists, so nothing is overwritten.
    if (!m_archive->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        failDownload(UpdateError{UpdateError::Kind::network,
                                 QStringLiteral("The update cannot be saved: %1").arg(m_archive->errorString())});
        return;
    }
    m_received = 0;
    // Zero stands for an unknown length: the size is then capped by maxArchiveBytes and the
    // completeness test is skipped.
    m_expected = item.contentLength.value_or(0);
    m_reply = get(item.fileURL);
    connect(m_reply.data(), &QNetworkReply::readyRead, this, &Updater::downloadReadyRead);
    connect(m_reply.data(), &QNetworkReply::finished, this, &Updater::downloadFinished);
}

void Updater::downloadReadyRead()
{
    // After a recorded failure further data is ignored. This matters because downloadFinished
    // calls this method once more.
    if (!m_reply || !m_archive || m_transferFailure)
        return;
    const QByteArray chunk = m_reply->readAll();
    m_received += uint64_t(chunk.size());
    // The chunk is counted before it is written: with 1000 bytes announced and 990 stored, a chunk
    // of 20 makes 1010 and is refused whole.
    const uint64_t limit = m_expected > 0 ? m_expected : m_configuration.maxArchiveBytes;
    if (m_received > limit) {
        m_transferFailure = UpdateError{
            UpdateError::Kind::downloadTooLarge,
            QStringLiteral("The update download is larger than the %1 bytes the feed announced").arg(limit)};
        // The abort can run downloadFinished before it returns, and that closes and drops
        // m_archive, so nothing may use the archive after this call.
        m_reply->abort();
        return;
    }
    if (m_archive->write(chunk) != chunk.size()) {
        m_transferFailure = UpdateError{UpdateError::Kind::network,
                                        QStringLiteral("The update cannot be saved: %1").arg(m_archive->errorString())};
        m_reply->abort();
    }
}

void Updater::downloadFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply || m_phase != Phase::downloading)
        return;
    // Picks up bytes still buffered in the reply. It must come before m_reply is cleared, because
    // it reads through that pointer.
    downloadReadyRead();
    m_reply = nullptr;
    reply->deleteLater();
    if (m_transferFailure) {
        failDownload(*m_transferFailure);
        return;
    }
    // A connection cut short says more as what is missing than as the socket's error.
    const bool shortOfLength = m_expected > 0 && m_received < m_expected;
    // With 1000 bytes announced, a connection lost after 400 falls through to the incomplete
    // message below, while one lost before the first byte reports the network error.
    if (reply->error() != QNetworkReply::NoError && !(shortOfLength && m_received > 0)) {
        failDownload(UpdateError{UpdateError::Kind::network,
                                 QStringLiteral("The update could not be downloaded: %1").arg(reply->errorString())});
        return;
    }
    if (m_expected > 0 && m_received != m_expected) {
        failDownload(UpdateError{UpdateError::Kind::downloadIncomplete,
                                 QStringLiteral("The update download is incomplete: %1 of %2 bytes arrived")
                                     .arg(m_received)
                                     .arg(m_expected)});
        return;
    }
    // QFile buffers writes, so a full disk may only show up here, after each write seemed to
    // succeed.
    if (!m_archive->flush()) {
        failDownload(UpdateError{UpdateError::Kind::network,
                                 QStringLiteral("The update cannot be saved: %1").arg(m_archive->errorString())});
        return;
    }
    // Closed so that the worker can open it by name. The QFile object stays, since
    // startPreparation takes the path from it and clearDownload removes the folder later.
    m_archive->close();
    m_delegate->didDownloadUpdate(*m_item);
    startPreparation();
}

void Updater::startPreparation()
{
    m_phase = Phase::preparing;
    // The worker gets its own copy of everything it needs, so it reads no member while the main
    // thread goes on changing them.
    UpdatePreparation::Request request{std::filesystem::path(m_archive->fileName().toStdString()),
                                       *m_item,
                                       publicEDKey(),
                                       m_configuration.installDirectory,
                                       m_configuration.currentVersion,
                                       m_configuration.executable};
    const uint64_t session = m_session;
    if (m_worker.joinable())
        m_worker.join();
    m_worker = std::jthread([this, session, request = std::move(request)](std::stop_token stop) {
        auto result = UpdatePreparation::prepare(request, stop);
        // After a stop nobody will take the result, so an unpacked folder is removed here instead
        // of being posted.
        if (stop.stop_requested()) {
            if (auto *prepared = std::get_if<PreparedUpdate>(&result))
                UpdatePreparation::discard(*prepared);
            return;
        }
        // The destructor joins this thread before the updater goes away.
        QMetaObject::invokeMethod(
            this,
            [this, session, result = std::move(result)]() mutable { preparationFinished(session, std::move(result)); },
            Qt::QueuedConnection);
    });
}

void Updater::preparationFinished(uint64_t session, std::variant<PreparedUpdate, UpdateError> result)
{
    // A result may already be queued when the user cancels. If it carries session 5 and the cancel
    // has made it 6, it is dropped and its folder removed.
    if (session != m_session || m_phase != Phase::preparing) {
        if (auto *prepared = std::get_if<PreparedUpdate>(&result))
            UpdatePreparation::discard(*prepared);
        return;
    }
    if (auto *failure = std::get_if<UpdateError>(&result)) {
        failDownload(*failure);
        return;
    }
    clearDownload();
    // The older waiting update goes only now that a newer one has been prepared; a failed download
    // leaves it in place.
    if (m_pending)
        UpdatePreparation::discard(*m_pending);
    m_pending = std::get<PreparedUpdate>(std::move(result));
    offerPendingUpdate();
    finishCycle(std::nullopt);
}

void Updater::offerPendingUpdate()
{
    // Each offer makes earlier blocks stale: once offer 2 exists, calling the block of offer 1
    // returns an error and installs nothing.
    const uint64_t offer = ++m_offer;
    // The owner may keep the block longer than the updater lives; the guard then turns the call
    // into an error.
    QPointer<Updater> guard(this);
    m_delegate->willInstallUpdateOnQuit(m_pending->item, [guard, offer]() -> std::optional<UpdateError> {
        if (!guard)
            return UpdateError{UpdateError::Kind::installFailed, QStringLiteral("The updater has stopped")};
        return guard->installPending(offer);
    });
}

std::optional<UpdateError> Updater::installPending(uint64_t offer)
{
    if (!m_pending || offer != m_offer)
        return UpdateError{UpdateError::Kind::installFailed, QStringLiteral("No update is waiting to be installed")};
    if (m_phase != Phase::idle) {
        // A newer download may be replacing the waiting update: stop it, install what is ready.
        cancelDownload();
    }
    const PreparedUpdate update = *m_pending;
    // Cleared before installing, so neither a second call nor the quit handler can install the
    // same update again. A failed install is therefore not retried from here.
    m_pending.reset();
    auto failure = UpdateInstaller::install(update, m_configuration.installDirectory, m_configuration.executable);
    if (failure)
        alert(UpdateAlert::Kind::installFailed, QStringLiteral("Update failed"), failure->description);
    return failure;
}

void Updater::installPendingUpdateOnQuit()
{
    if (!m_pending)
        return;
    const PreparedUpdate update = *m_pending;
    m_pending.reset();
    // The application is already quitting, so a failure goes to the log instead of an alert.
    if (auto failure = UpdateInstaller::install(update, m_configuration.installDirectory, m_configuration.executable))
        writeSystemLog(failure->description.toStdString(), true);
}

void Updater::cancelDownload()
{
    if (m_phase != Phase::downloading && m_phase != Phase::preparing)
        return;
    // From here a result that is already queued no longer matches the session.
    ++m_session;
    m_worker.request_stop();
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        // Cleared before the abort, so the finished handler it triggers finds no reply and returns
        // without reporting a failure.
        m_reply = nullptr;
        reply->abort();
        reply->deleteLater();
    }
    // The worker discards what it made once it sees the stop; the archive goes now.
    if (m_worker.joinable())
        m_worker.join();
    clearDownload();
    m_delegate->userDidCancelDownload();
    finishCycle(std::nullopt);
}

void Updater::failDownload(const UpdateError &error)
{
    clearDownload();
    // Copied, because finishCycle resets m_item.
    const AppcastItem item = m_item.value_or(AppcastItem{});
    m_delegate->failedToDownloadUpdate(item, error);
    if (m_check == UpdateCheck::updates)
        alert(UpdateAlert::Kind::updateFailed, QStringLiteral("Update failed"), error.description);
    // The error may refer to the value inside m_transferFailure, which finishCycle resets.
    // Converting it to the optional parameter makes a copy that survives this.
    finishCycle(error);
}

void Updater::abortCycle(const UpdateError &error)
{
    m_delegate->didAbortWithError(error);
    // Only a check the user asked for shows its failure; a background check reports to the
    // delegate alone.
    if (m_check == UpdateCheck::updates)
        alert(UpdateAlert::Kind::updateFailed, QStringLiteral("Update check failed"), error.description);
    finishCycle(error);
}

void Updater::finishCycle(const std::optional<UpdateError> &error)
{
    // Idle is set before the delegate is told, so sessionInProgress is already false inside its
    // callback.
    m_phase = Phase::idle;
    m_item.reset();
    m_transferFailure.reset();
    m_delegate->didFinishUpdateCycle(m_check, error);
    scheduleNextCheck(m_configuration.checkInterval);
}

// Can be called at any stage and repeatedly, since each part is skipped when absent. The file is
// closed before its folder is removed, and a failed removal is ignored.
void Updater::clearDownload()
{
    if (m_archive) {
        m_archive->close();
        m_archive.reset();
    }
    if (m_downloadFolder) {
        std::error_code ignored;
        std::filesystem::remove_all(*m_downloadFolder, ignored);
        m_downloadFolder.reset();
    }
}

void Updater::alert(UpdateAlert::Kind kind, const QString &title, const QString &message)
{
    if (m_userDriver)
        m_userDriver->showAlert(UpdateAlert{kind, title, message});
}

void Updater::scheduleNextCheck(std::chrono::milliseconds atLeast)
{
    // Stopping first means that turning checks off also cancels a check already scheduled.
    m_schedule.stop();
    if (!m_started || !automaticallyChecksForUpdates())
        return;
    std::chrono::milliseconds delay = atLeast;
    const QDateTime last = m_settings->value(UpdaterConfiguration::kLastCheckTimeKey).toDateTime();
    if (last.isValid()) {
        const auto since = std::chrono::milliseconds(last.msecsTo(QDateTime::currentDateTimeUtc()));
        // At launch, with a 24 hour interval and a check 20 hours ago, the wait is 4 hours; after
        // 30 hours the difference is negative and the 30 second minimum applies.
        delay = std::max(atLeast, m_configuration.checkInterval - since);
    }
    // The upper bound keeps the value within a 32-bit millisecond count, about 24.8 days. A last
    // check dated in the future makes the wait longer, but not beyond this.
    m_schedule.start(std::clamp(delay, std::chrono::milliseconds(0), std::chrono::milliseconds(INT32_MAX)));
}
