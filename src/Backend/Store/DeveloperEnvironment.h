// The developer override file ".env", read for MODEL: looked for in the working
// directory, the application's resource folder, the folder of the executable, that
// folder's parent and the source tree fixed at build time. Nothing is cached: every
// call reads the files again. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DeveloperEnvironment {
// The ".env" candidates in search order, each folder once (by its normalised absolute path).
std::vector<std::filesystem::path> candidateFiles();
// Drops later duplicates of a path, compared by normalised absolute path.
std::vector<std::filesystem::path> withoutDuplicates(const std::vector<std::filesystem::path> &files);
// The key's value in one file: the first line naming the key decides (an empty value gives
// nothing). Missing, unreadable or non-UTF-8 files give nothing.
std::optional<std::string> valueInFile(const std::filesystem::path &file, std::string_view key);
// The first candidate that yields a value.
std::optional<std::string> value(std::string_view key, const std::vector<std::filesystem::path> &files);
std::optional<std::string> value(std::string_view key);
}  // namespace DeveloperEnvironment
