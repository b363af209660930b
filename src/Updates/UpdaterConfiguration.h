// How the updater is set up: built-in feed and signing key (each overridable by a setting),
// the running release, the installed folder and the check schedule. Plain value.
#pragma once

#include <QSettings>
#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

struct UpdaterConfiguration {
    // Settings keys of the updater (the standard appcast updater's names).
    static constexpr const char *kAutomaticChecksKey = "SUEnableAutomaticChecks";
    static constexpr const char *kAutomaticDownloadsKey = "SUAutomaticallyUpdate";
    static constexpr const char *kLastCheckTimeKey = "SULastCheckTime";
    static constexpr const char *kFeedURLKey = "SUFeedURL";
    static constexpr const char *kPublicKeyKey = "SUPublicEDKey";

    // Built-in feed address; empty when this build has none. The setting "SUFeedURL" overrides it.
    QString feedURL;
    // Built-in base64 of the raw 32-byte Ed25519 public key that signs releases; the setting
    // "SUPublicEDKey" overrides it. Without a key no update is ever installed.
    QString publicEDKey;
    // The running release: build version compared with the feed, and the version shown.
    QString currentVersion;
    QString displayVersion;
    // The folder the application is installed in (a `cmake --install` layout); empty when it
    // runs from a build tree, where updates can be found but not installed.
    std::filesystem::path installDirectory;
    // Private (0700) folder that receives downloaded archives.
    std::filesystem::path downloadDirectory;
    // The program, relative to the installed folder, that an update must contain and that is
    // started again after installing.
    QString executable = QStringLiteral("bin/torvane");

    std::chrono::milliseconds checkInterval = std::chrono::hours(24);
    // The first scheduled check of a run waits at least this long after start.
    std::chrono::milliseconds launchCheckDelay = std::chrono::seconds(30);
    // A transfer with no data for this long fails.
    std::chrono::milliseconds transferTimeout = std::chrono::seconds(60);
    uint64_t maxFeedBytes = 1 << 20;
    // Used when the feed gives no length.
    uint64_t maxArchiveBytes = uint64_t(4) << 30;
    // Plain HTTP to a loopback address; only tests set it (TORVANE_UPDATE_ALLOW_LOOPBACK_HTTP=1
    // for the running application).
    bool allowInsecureLoopback = false;

    // Where the updater's settings live; null means the application's QSettings.
    std::shared_ptr<QSettings> settings;

    // The configuration of this build: its built-in feed and key, the version it was built as, and
    // the folder above the executable's when that folder holds a release file.
    static UpdaterConfiguration forRunningApplication();
};
