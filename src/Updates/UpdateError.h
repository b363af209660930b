// Why an update check, download or install did not go through, with a sentence for the user
// and the system log. Plain value; any thread.
#pragma once

#include <QString>

struct UpdateError {
    enum class Kind {
        feedNotConfigured,
        insecureAddress,
        network,
        feedInvalid,
        downloadIncomplete,
        downloadTooLarge,
        signingKeyMissing,
        signatureMissing,
        signatureInvalid,
        archiveRejected,
        versionRejected,
        notInstalled,
        installFailed,
    };

    Kind kind;
    QString description;
};
