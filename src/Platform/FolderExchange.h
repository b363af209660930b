// Swaps two folders of one file system in a single atomic rename (renameat2 RENAME_EXCHANGE):
// at every moment each path names one complete folder. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace FolderExchange {

// Returns an error description, or std::nullopt once a names what b named and the other way round.
std::optional<std::string> exchange(const std::filesystem::path &a, const std::filesystem::path &b);

}  // namespace FolderExchange
