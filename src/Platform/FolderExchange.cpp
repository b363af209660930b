/*
 * Makes one rename call and turns its errno into text.
 */
#include "Platform/FolderExchange.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

namespace FolderExchange {

std::optional<std::string> exchange(const std::filesystem::path &a, const std::filesystem::path &b)
{
    // Both paths must already exist; otherwise the call fails and neither is renamed.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return "cannot swap " + a.string() + " and " + b.string() + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace FolderExchange
