// Unpacks a tar archive (plain or gzip-compressed; ustar, pax and GNU long names) into an
// empty folder, member by member, refusing anything that could land outside that folder:
// absolute names, "..", symbolic links whose target leaves it, members reached through a
// symbolic link of the archive, hard links, devices and FIFOs. Blocking: run it off the main
// thread. Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace TarExtractor {

// Returns a description of the first problem, or std::nullopt when every member was written.
// On failure the destination may hold a part of the archive: the caller removes it.
std::optional<std::string> extract(const std::filesystem::path &archive, const std::filesystem::path &destination,
                                   std::stop_token stop = {});

// A member name as a relative path without "." or empty parts ("" names the folder itself);
// std::nullopt when it is absolute or has a ".." part.
std::optional<std::string> memberPath(std::string_view name);

// Whether a symbolic link at the member path `linkPath` with this target resolves inside the
// folder: relative, any ".." parts only at its start and no more of them than the link's depth.
bool symlinkTargetStaysInside(std::string_view linkPath, std::string_view target);

}  // namespace TarExtractor
