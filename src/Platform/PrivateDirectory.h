// Folders only the current user can enter (mode 0700), for downloads and unpacking.
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace PrivateDirectory {

// Creates the folder (and missing parents) or takes an existing one, which must be a real folder
// (not a symbolic link) owned by this user; leaves it with mode 0700. Returns an error description.
std::optional<std::string> ensure(const std::filesystem::path &path);

// A new, uniquely named 0700 folder "<prefix>XXXXXX" inside parent; std::nullopt with *error set
// when it cannot be made.
std::optional<std::filesystem::path> createUnique(const std::filesystem::path &parent, const std::string &prefix,
                                                  std::string *error = nullptr);

}  // namespace PrivateDirectory
