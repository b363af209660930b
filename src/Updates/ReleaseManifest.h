// The release file at the top of an installed application folder ("torvane-release"): lines
// "version=<build version>" and "displayVersion=<version shown>". It tells which release a
// folder holds, so an update can be checked after unpacking and after installing. Any thread.
#pragma once

#include <QString>

#include <filesystem>
#include <optional>

struct ReleaseManifest {
    static constexpr const char *kFileName = "torvane-release";

    QString version;
    QString displayVersion;

    // std::nullopt with *error set when the folder has no readable release file with a version.
    static std::optional<ReleaseManifest> read(const std::filesystem::path &folder, QString *error = nullptr);
};
