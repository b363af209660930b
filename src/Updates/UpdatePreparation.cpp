/*
 * Turns a downloaded archive into a staged release folder, or into an error that says why not. The
 * signature is checked first, over the whole archive, so nothing is unpacked or created on disk
 * for an archive that fails it. The archive is then extracted into a private folder beside the
 * installed one, and its release file is compared with the running version and with the feed. From
 * the moment the staging folder exists, each failure removes it again. The release folder check
 * also serves the installer, before and after its swap.
 */
#include "Updates/UpdatePreparation.h"

#include "Platform/Ed25519Verifier.h"
#include "Platform/PrivateDirectory.h"
#include "Platform/TarExtractor.h"
#include "Updates/ReleaseManifest.h"
#include "Updates/UpdateVersion.h"

#include <QByteArray>
#include <QFile>

#include <sys/stat.h>

#include <span>
#include <system_error>

namespace UpdatePreparation {

namespace {

UpdateError error(UpdateError::Kind kind, const QString &description)
{
    return UpdateError{kind, description};
}

// Goes from configuration to data: first the key, then the item's signature, then the archive. A
// missing or unusable key is thus reported as such, whatever the feed says.
std::optional<UpdateError> checkSignature(const Request &request)
{
    const QString notInstalled = QStringLiteral("; it was not installed");
    if (request.publicEDKey.trimmed().isEmpty())
        return error(UpdateError::Kind::signingKeyMissing,
                     QStringLiteral("No update signing key is configured, so no update can be trusted") + notInstalled);
    // Decoding stops at the first invalid character instead of skipping it, so a damaged key is
    // not silently read as a different one. A failed decode leaves the verifier empty and ends in
    // the same error as a key that is rejected.
    const auto keyBytes = QByteArray::fromBase64Encoding(request.publicEDKey.trimmed().toLatin1(),
                                                         QByteArray::AbortOnBase64DecodingErrors);
    std::string keyError;
    const auto verifier = keyBytes
        ? Ed25519Verifier::fromRawPublicKey(
              std::span(reinterpret_cast<const uint8_t *>(keyBytes.decoded.constData()), size_t(keyBytes.decoded.size())), &keyError)
        : std::nullopt;
    if (!verifier)
        return error(UpdateError::Kind::signingKeyMissing,
                     QStringLiteral("The configured update signing key is not a valid Ed25519 public key") +
                         notInstalled);
    if (!request.item.edSignature || request.item.edSignature->trimmed().isEmpty())
        return error(UpdateError::Kind::signatureMissing,
                     QStringLiteral("Update %1 is not signed").arg(request.item.displayVersionString) + notInstalled);
    const auto signature = QByteArray::fromBase64Encoding(request.item.edSignature->trimmed().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
    const QString badSignature =
        QStringLiteral("The signature of update %1 does not match its archive").arg(request.item.displayVersionString) +
        notInstalled;
    // An Ed25519 signature is 64 bytes long, so one of any other length is turned down before the
    // archive is opened.
    if (!signature || signature.decoded.size() != qsizetype(Ed25519Verifier::kSignatureSize))
        return error(UpdateError::Kind::signatureInvalid, badSignature);

    QFile archive(QString::fromStdString(request.archive.string()));
    // An empty file cannot be mapped, so it is caught here together with one that does not open.
    if (!archive.open(QIODevice::ReadOnly) || archive.size() == 0)
        return error(UpdateError::Kind::signatureInvalid, badSignature);
    // Mapped, not read: archives are large and Ed25519 needs the whole message at once.
    uchar *data = archive.map(0, archive.size());
    if (!data)
        return error(UpdateError::Kind::archiveRejected,
                     QStringLiteral("The downloaded update cannot be read: %1").arg(archive.errorString()));
    const bool valid = verifier->verify(
        std::span<const uint8_t>(data, size_t(archive.size())),
        std::span(reinterpret_cast<const uint8_t *>(signature.decoded.constData()), size_t(signature.decoded.size())));
    archive.unmap(data);
    if (!valid)
        return error(UpdateError::Kind::signatureInvalid, badSignature);
    return std::nullopt;
}

}  // namespace

// Returns a phrase that begins with "it" or "its", which callers append to their own sentence;
// std::nullopt means the folder passed.
std::optional<QString> checkReleaseFolder(const std::filesystem::path &folder, const QString &version,
                                          const QString &executable)
{
    QString problem;
    const auto manifest = ReleaseManifest::read(folder, &problem);
    if (!manifest)
        return problem;
    // The texts must be identical; this is no version ordering, so "1.0" and "1.0.0" count as
    // different.
    if (manifest->version != version)
        return QStringLiteral("it holds version %1, not %2").arg(manifest->version, version);
    struct stat info { };
    const std::filesystem::path program = folder / executable.toStdString();
    // lstat looks at the entry itself, so a symbolic link in place of the program fails the
    // regular file test. The owner's execute bit is required as well.
    if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR))
        return QStringLiteral("it has no program %1").arg(executable);
    return std::nullopt;
}

void discard(const PreparedUpdate &update)
{
    // The error code overload keeps a failed removal from throwing; leftovers are tolerated.
    std::error_code ignored;
    if (!update.stagingRoot.empty())
        std::filesystem::remove_all(update.stagingRoot, ignored);
}

std::variant<PreparedUpdate, UpdateError> prepare(const Request &request, std::stop_token stop)
{
    if (auto failure = checkSignature(request))
        return *failure;
    if (request.installDirectory.empty())
        return error(UpdateError::Kind::notInstalled,
                     QStringLiteral("This copy of Torvane does not run from an installed folder, so it cannot be "
                                    "updated"));

    const std::filesystem::path install = request.installDirectory;
    std::string problem;
    // Staging in the parent folder normally keeps both folders on one file system, which a later
    // rename needs. For an install folder /opt/app the name starts with /opt/.app-update-.
    const auto stagingRoot =
        PrivateDirectory::createUnique(install.parent_path(), "." + install.filename().string() + "-update-", &problem);
    if (!stagingRoot)
        return error(UpdateError::Kind::archiveRejected,
                     QStringLiteral("The update cannot be unpacked: %1").arg(QString::fromStdString(problem)));
    PreparedUpdate prepared{request.item, *stagingRoot, *stagingRoot / install.filename()};
    // Every failure after this point must go through fail, or the staging folder stays behind on
    // disk.
    const auto fail = [&](UpdateError::Kind kind, const QString &description) {
        discard(prepared);
        return std::variant<PreparedUpdate, UpdateError>(error(kind, description));
    };

    // Open to the owner alone while it is being filled; the installer later gives it the installed
    // folder's mode.
    if (::mkdir(prepared.stagedFolder.c_str(), 0700) != 0)
        return fail(UpdateError::Kind::archiveRejected, QStringLiteral("The update cannot be unpacked"));
    if (auto failure = TarExtractor::extract(request.archive, prepared.stagedFolder, stop))
        return fail(UpdateError::Kind::archiveRejected,
                    QStringLiteral("The update archive was rejected: %1").arg(QString::fromStdString(*failure)));

    // The feed's version is not signed; the unpacked release file is.
    QString manifestProblem;
    const auto manifest = ReleaseManifest::read(prepared.stagedFolder, &manifestProblem);
    if (!manifest)
        return fail(UpdateError::Kind::archiveRejected,
                    QStringLiteral("The update archive was rejected: %1").arg(manifestProblem));
    // Equal versions compare as 0 and are refused too, so a correctly signed but older or
    // identical release does not replace the running one.
    if (UpdateVersion::compare(manifest->version, request.currentVersion) <= 0)
        return fail(UpdateError::Kind::versionRejected,
                    QStringLiteral("The update holds version %1, which is not newer than the running version %2")
                        .arg(manifest->version, request.currentVersion));
    // The release must also be the one the feed announced. With 10 running, a feed that says 12
    // and an archive that holds 11, the check above passes and this one fails.
    if (auto folderProblem = checkReleaseFolder(prepared.stagedFolder, request.item.versionString, request.executable))
        return fail(UpdateError::Kind::versionRejected,
                    QStringLiteral("The update archive does not match the feed: %1").arg(*folderProblem));
    return prepared;
}

}  // namespace UpdatePreparation
