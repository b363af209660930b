// Turns a downloaded archive into a PreparedUpdate: checks its Ed25519 signature before anything
// else, unpacks it beside the installed folder with every member checked, and checks that the
// unpacked folder is the announced, newer release. Blocking: runs on the updater's worker thread.
#pragma once

#include "Updates/PreparedUpdate.h"
#include "Updates/UpdateError.h"

#include <QString>

#include <filesystem>
#include <stop_token>
#include <variant>

namespace UpdatePreparation {

struct Request {
    std::filesystem::path archive;
    AppcastItem item;
    // Base64 of the raw public key; empty when none is configured.
    QString publicEDKey;
    std::filesystem::path installDirectory;
    QString currentVersion;
    QString executable;
};

std::variant<PreparedUpdate, UpdateError> prepare(const Request &request, std::stop_token stop = {});

// Checks a folder holding a release: its release file names `version` and it has the executable.
std::optional<QString> checkReleaseFolder(const std::filesystem::path &folder, const QString &version,
                                          const QString &executable);

// Removes a staging folder and everything in it (links are removed, never followed).
void discard(const PreparedUpdate &update);

}  // namespace UpdatePreparation
