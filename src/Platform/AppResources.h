// Finds the application's resource files (the codex program, model files) by name.
// Folders searched, in order: $TORVANE_RESOURCE_DIR, <executable dir>/../resources,
// <executable dir>/resources, then the build tree's resources folder. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace AppResources {
std::vector<std::filesystem::path> folders();
std::optional<std::filesystem::path> find(std::string_view name);
}  // namespace AppResources
