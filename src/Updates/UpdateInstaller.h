// Puts a prepared update in place of the installed folder in one atomic rename, checks the result
// and swaps back if it is not the announced release. Main thread (a few file-system calls).
#pragma once

#include "Updates/PreparedUpdate.h"
#include "Updates/UpdateError.h"

#include <QString>

#include <filesystem>
#include <optional>

namespace UpdateInstaller {

// On success the old release is gone and installDirectory holds the update; on failure
// installDirectory is unchanged and the staging folder is removed.
std::optional<UpdateError> install(const PreparedUpdate &update, const std::filesystem::path &installDirectory,
                                   const QString &executable);

}  // namespace UpdateInstaller
