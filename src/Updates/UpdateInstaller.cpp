/*
 * Swaps a staged release with the installed folder and verifies both sides of the swap. The staged
 * folder is checked before anything is touched, then the two folders trade places, and the
 * installed path is checked again. After the exchange the staging folder holds the previous
 * release, which makes the way back a second exchange.
 */
#include "Updates/UpdateInstaller.h"

#include "Platform/FolderExchange.h"
#include "Updates/UpdatePreparation.h"

#include <sys/stat.h>

namespace UpdateInstaller {

namespace {

UpdateError installError(const QString &detail)
{
    return UpdateError{
        UpdateError::Kind::installFailed,
        QStringLiteral("The update could not be installed (%1); the current version keeps running").arg(detail)};
}

}  // namespace

std::optional<UpdateError> install(const PreparedUpdate &update, const std::filesystem::path &installDirectory,
                                   const QString &executable)
{
    const QString version = update.item.versionString;
    // Checked again because the folder may have waited on disk since it was prepared.
    if (auto problem = UpdatePreparation::checkReleaseFolder(update.stagedFolder, version, executable)) {
        UpdatePreparation::discard(update);
        return installError(QStringLiteral("the unpacked update is no longer intact: %1").arg(*problem));
    }
    struct stat installed { };
    // lstat does not follow links, so an install path that is itself a symbolic link is refused.
    if (::lstat(installDirectory.c_str(), &installed) != 0 || !S_ISDIR(installed.st_mode)) {
        UpdatePreparation::discard(update);
        return installError(QStringLiteral("the installed folder is missing"));
    }
    // The staged folder was private while it was filled; it takes the installed folder's mode.
    ::chmod(update.stagedFolder.c_str(), installed.st_mode & 07777);

    if (auto failure = FolderExchange::exchange(update.stagedFolder, installDirectory)) {
        UpdatePreparation::discard(update);
        return installError(QString::fromStdString(*failure));
    }
    if (auto problem = UpdatePreparation::checkReleaseFolder(installDirectory, version, executable)) {
        // Swap back: the running release stays in place.
        const auto back = FolderExchange::exchange(update.stagedFolder, installDirectory);
        // Discard only once the swap back worked; otherwise the staging folder still holds the
        // previous release, and deleting it would lose that copy.
        if (!back)
            UpdatePreparation::discard(update);
        return installError(QStringLiteral("the installed folder failed its check: %1").arg(*problem));
    }
    // The staging folder now holds the old release.
    UpdatePreparation::discard(update);
    return std::nullopt;
}

}  // namespace UpdateInstaller
