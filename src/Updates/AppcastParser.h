// Reads an appcast: an RSS 2.0 document whose items carry a release's build version, display
// version and an enclosure with the archive's address, length and Ed25519 signature. Pure; any thread.
#pragma once

#include "Updates/AppcastItem.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace AppcastParser {

// The namespace of the appcast's own elements and attributes (the format's standard one).
inline constexpr const char *kNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";

struct Result {
    // Items with an enclosure address and a version, in document order.
    std::vector<AppcastItem> items;
    // Set when the document is not a readable RSS feed.
    std::optional<QString> error;
};

Result parse(const QByteArray &document);

// The newest item strictly newer than currentVersion (the first of equal ones), if any.
std::optional<AppcastItem> bestUpdate(const std::vector<AppcastItem> &items, const QString &currentVersion);

}  // namespace AppcastParser
