// The process's file logger: tagged lines into one dated file per launch in a
// "Journal" folder (newest 128 kept at start), every unit mirrored to the
// system log (syslog). Thread-safe: all writing happens under one lock.
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class FileLogger {
public:
    enum class Level { Verbose, Info, Warning, Error, Critical };

    static constexpr size_t kKeptFiles = 128;
    static constexpr const char *kName = "FileLogger";
    static constexpr const char *kFilePrefix = "TorvaneLog";

    // The one logger of the process.
    static FileLogger &shared();

    FileLogger() = default;
    ~FileLogger();
    FileLogger(const FileLogger &) = delete;
    FileLogger &operator=(const FileLogger &) = delete;

    // Creates directory/Journal, prunes to the newest 128 entries, opens a new file.
    // Returns an error description on failure (the logger then writes to the system log only).
    std::optional<std::string> start(const std::filesystem::path &directory);

    void log(std::string_view tag, std::string_view message, Level level);

    std::optional<std::filesystem::path> currentFile() const;

    static const char *levelName(Level level);
    // Orders log-file names by the date they carry, oldest first; other names by name.
    static bool olderThan(const std::string &a, const std::string &b);

private:
    mutable std::mutex m_mutex;
    std::FILE *m_file = nullptr;
    std::optional<std::filesystem::path> m_path;
    std::optional<std::string> m_lastTag;
};

// Writes one line to the system log at the informational level.
void writeSystemLog(std::string_view text, bool isError = false);
