/*
 * Builds the running application's configuration from compile-time values, the executable's
 * location, the cache folder and one environment variable. The macros above the function are
 * defaults for builds that define none.
 */
#include "Updates/UpdaterConfiguration.h"

#include "Updates/ReleaseManifest.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#ifndef TORVANE_UPDATE_FEED_URL
#define TORVANE_UPDATE_FEED_URL ""
#endif
#ifndef TORVANE_UPDATE_PUBLIC_KEY
#define TORVANE_UPDATE_PUBLIC_KEY ""
#endif
#ifndef TORVANE_BUILD_VERSION
#define TORVANE_BUILD_VERSION "0"
#endif
#ifndef TORVANE_DISPLAY_VERSION
#define TORVANE_DISPLAY_VERSION TORVANE_BUILD_VERSION
#endif

UpdaterConfiguration UpdaterConfiguration::forRunningApplication()
{
    UpdaterConfiguration configuration;
    configuration.feedURL = QStringLiteral(TORVANE_UPDATE_FEED_URL);
    configuration.publicEDKey = QStringLiteral(TORVANE_UPDATE_PUBLIC_KEY);
    configuration.currentVersion = QStringLiteral(TORVANE_BUILD_VERSION);
    configuration.displayVersion = QStringLiteral(TORVANE_DISPLAY_VERSION);
    // applicationDirPath needs an application object; without one the install folder stays empty.
    if (QCoreApplication::instance()) {
        const QDir above(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
        // The canonical path resolves links and "..", and is empty if the folder does not exist.
        // From "/opt/app/bin" it gives "/opt/app".
        const std::filesystem::path folder = above.canonicalPath().toStdString();
        // A build tree has a parent folder too, so only a readable release file marks an
        // installation.
        if (!folder.empty() && ReleaseManifest::read(folder))
            configuration.installDirectory = folder;
    }
    QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (cache.isEmpty())
        cache = QDir::tempPath() + QStringLiteral("/Torvane");
    configuration.downloadDirectory = (cache + QStringLiteral("/Updates")).toStdString();
    // Lets the desktop tests serve a feed on 127.0.0.1 without a certificate; signatures are
    // checked all the same.
    configuration.allowInsecureLoopback = qEnvironmentVariableIntValue("TORVANE_UPDATE_ALLOW_LOOPBACK_HTTP") == 1;
    return configuration;
}
