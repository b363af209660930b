// One release offered by the update feed. Plain value; any thread.
#pragma once

#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

struct AppcastItem {
    QString title;
    // Build version compared with the running application's (UpdateVersion).
    QString versionString;
    // What the user sees; the build version when the feed gives none.
    QString displayVersionString;
    // As written in the feed; may be relative to the feed's address.
    QUrl fileURL;
    // Announced size of the archive in bytes; the download must match it.
    std::optional<uint64_t> contentLength;
    // Base64 of the detached Ed25519 signature over the whole archive, as written in the feed.
    std::optional<QString> edSignature;

    bool operator==(const AppcastItem &) const = default;
};
