/*
 * Parses the small key=value file that names a folder's release, and fails unless it yields a
 * version.
 */
#include "Updates/ReleaseManifest.h"

#include <QFile>
#include <QFileInfo>

std::optional<ReleaseManifest> ReleaseManifest::read(const std::filesystem::path &folder, QString *error)
{
    const QString path = QString::fromStdString((folder / kFileName).string());
    // A link could point anywhere; the release file is a plain file of the folder.
    if (QFileInfo(path).isSymLink()) {
        if (error)
            *error = QStringLiteral("its release file is a symbolic link");
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("it has no release file");
        return std::nullopt;
    }
    ReleaseManifest manifest;
    // Only the first 64 KiB count, which bounds the memory used whatever the file's size.
    const QByteArray content = file.read(64 * 1024);
    for (const QByteArray &line : content.split('\n')) {
        // Splits at the first equals sign, so a value may hold more of them. Lines without one
        // (-1) or with nothing before it (0) are skipped. Trimming also drops a carriage return:
        // "version = 42\r" gives "version" and "42". If a key repeats, the last line wins.
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        const QString value = QString::fromUtf8(line.mid(equals + 1).trimmed());
        if (key == "version")
            manifest.version = value;
        else if (key == "displayVersion")
            manifest.displayVersion = value;
    }
    if (manifest.version.isEmpty()) {
        if (error)
            *error = QStringLiteral("its release file names no version");
        return std::nullopt;
    }
    // The display version is optional and falls back to the build version.
    if (manifest.displayVersion.isEmpty())
        manifest.displayVersion = manifest.version;
    return manifest;
}
