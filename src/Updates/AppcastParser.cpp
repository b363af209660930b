/*
 * Reads an RSS update feed into AppcastItem values and picks the newest one. parse() walks rss,
 * channel and item with a streaming reader, and readItem() returns an item only when it has a
 * usable address and a version. Errors in the XML discard all items, so a caller gets either a
 * fully read feed or an error. bestUpdate() then works on the list alone.
 */
#include "Updates/AppcastParser.h"

#include "Updates/UpdateVersion.h"

#include <QXmlStreamReader>

namespace AppcastParser {

namespace {

// Compares the namespace address rather than the prefix, which a feed may choose freely.
bool isAppcastName(const QXmlStreamReader &xml, QStringView name)
{
    return xml.namespaceUri() == QLatin1String(kNamespace) && xml.name() == name;
}

// Text that is not a whole number, such as "12k", gives nullopt, the same as a missing attribute.
std::optional<uint64_t> parseLength(QStringView text)
{
    bool ok = false;
    const qulonglong value = text.trimmed().toULongLong(&ok);
    return ok ? std::optional<uint64_t>(value) : std::nullopt;
}

void readEnclosure(const QXmlStreamReader &xml, AppcastItem &item)
{
    const QXmlStreamAttributes attributes = xml.attributes();
    // StrictMode makes a malformed address an invalid QUrl, which readItem() later rejects.
    item.fileURL = QUrl(attributes.value(QLatin1String("url")).trimmed().toString(), QUrl::StrictMode);
    if (attributes.hasAttribute(QLatin1String("length")))
        item.contentLength = parseLength(attributes.value(QLatin1String("length")));
    const QString ns = QLatin1String(kNamespace);
    if (attributes.hasAttribute(ns, QLatin1String("edSignature")))
        item.edSignature = attributes.value(ns, QLatin1String("edSignature")).trimmed().toString();
    // Versions may sit on the enclosure; elements of the item take precedence.
    if (item.versionString.isEmpty())
        item.versionString = attributes.value(ns, QLatin1String("version")).trimmed().toString();
    if (item.displayVersionString.isEmpty())
        item.displayVersionString = attributes.value(ns, QLatin1String("shortVersionString")).trimmed().toString();
}

// Expects the reader on the item's start tag and leaves it on the matching end tag. Each branch
// must consume its element completely, or the loop would descend into its children and take them
// for parts of the item.
std::optional<AppcastItem> readItem(QXmlStreamReader &xml)
{
    AppcastItem item;
    // Kept apart from the item until the loop ends, because the version elements may come before
    // or after the enclosure, whose values overwrite the item's.
    QString elementVersion;
    QString elementDisplayVersion;
    bool hasEnclosure = false;
    while (xml.readNextStartElement()) {
        if (xml.namespaceUri().isEmpty() && xml.name() == QLatin1String("title")) {
            item.title = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        } else if (isAppcastName(xml, u"version")) {
            elementVersion = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        } else if (isAppcastName(xml, u"shortVersionString")) {
            elementDisplayVersion = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        } else if (xml.namespaceUri().isEmpty() && xml.name() == QLatin1String("enclosure") && !hasEnclosure) {
            hasEnclosure = true;
            AppcastItem fromEnclosure;
            readEnclosure(xml, fromEnclosure);
            item.fileURL = fromEnclosure.fileURL;
            item.contentLength = fromEnclosure.contentLength;
            item.edSignature = fromEnclosure.edSignature;
            item.versionString = fromEnclosure.versionString;
            item.displayVersionString = fromEnclosure.displayVersionString;
            // Only attributes have been read so far, so the reader still has to move past the
            // element.
            xml.skipCurrentElement();
        } else {
            xml.skipCurrentElement();
        }
    }
    if (!elementVersion.isEmpty())
        item.versionString = elementVersion;
    if (!elementDisplayVersion.isEmpty())
        item.displayVersionString = elementDisplayVersion;
    // Must follow both overrides: with version 42 from an element and no display version anywhere,
    // the user sees 42.
    if (item.displayVersionString.isEmpty())
        item.displayVersionString = item.versionString;
    if (!hasEnclosure || !item.fileURL.isValid() || item.fileURL.isEmpty() || item.versionString.isEmpty())
        return std::nullopt;
    return item;
}

}  // namespace

Result parse(const QByteArray &document)
{
    Result result;
    QXmlStreamReader xml(document);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("rss")) {
        result.error = xml.hasError() ? QStringLiteral("not valid XML: %1").arg(xml.errorString())
                                      : QStringLiteral("not an RSS document");
        return result;
    }
    // The reader goes one level deeper with each nested loop, and each loop ends at its parent's
    // end tag.
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("channel")) {
            xml.skipCurrentElement();
            continue;
        }
        while (xml.readNextStartElement()) {
            if (xml.namespaceUri().isEmpty() && xml.name() == QLatin1String("item")) {
                if (auto item = readItem(xml))
                    result.items.push_back(std::move(*item));
            } else {
                xml.skipCurrentElement();
            }
        }
    }
    // Read to the end so a damaged tail is noticed too.
    while (!xml.atEnd())
        xml.readNext();
    // Items read before the damage are dropped as well, since a broken document may be cut short.
    if (xml.hasError()) {
        result.items.clear();
        result.error = QStringLiteral("not valid XML: %1 (line %2)").arg(xml.errorString()).arg(xml.lineNumber());
    }
    return result;
}

// Returns nullopt when no item is newer than the current version. The feed's order does not
// matter, except that of two equal versions the first is kept.
std::optional<AppcastItem> bestUpdate(const std::vector<AppcastItem> &items, const QString &currentVersion)
{
    const AppcastItem *best = nullptr;
    for (const AppcastItem &item : items) {
        if (UpdateVersion::compare(item.versionString, currentVersion) <= 0)
            continue;
        if (!best || UpdateVersion::compare(item.versionString, best->versionString) > 0)
            best = &item;
    }
    return best ? std::optional<AppcastItem>(*best) : std::nullopt;
}

}  // namespace AppcastParser
