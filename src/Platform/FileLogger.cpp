/*
 * Appends tagged, timestamped units to a log file and mirrors each to syslog. start() creates the
 * folder, removes the oldest entries and opens a fresh file; log() also works before that, but
 * then reaches syslog only. One mutex guards the file handle, its path and the last tag, so a tag
 * heading and its message stay together. File names carry a local time that sorts as text, which
 * the pruning order relies on.
 */
#include "Platform/FileLogger.h"

#include <QUuid>

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace {

std::string localTimestamp()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

// "<prefix>_yyyy-MM-dd_HH-mm-ss_XXXXXXXX.log" -> the date part, when the name has that form.
std::optional<std::string> dateInName(const std::string &name)
{
    const std::string prefix = std::string(FileLogger::kFilePrefix) + "_";
    static constexpr std::string_view dateForm = "dddd-dd-dd_dd-dd-dd";
    static constexpr std::string_view suffix = ".log";
    constexpr size_t hexDigits = 8;
    // The whole length must match: 11 for the prefix with its underscore, 19 for the date, 1
    // underscore, 8 hex digits and 4 for the suffix, 43 in all. This also keeps the indexing below
    // in range.
    if (name.size() != prefix.size() + dateForm.size() + 1 + hexDigits + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return std::nullopt;
    const std::string_view date = std::string_view(name).substr(prefix.size(), dateForm.size());
    for (size_t i = 0; i < dateForm.size(); ++i) {
        const bool digit = date[i] >= '0' && date[i] <= '9';
        // A 'd' in the form accepts any digit, other characters must match exactly. Ranges are not
        // checked, so month 99 passes.
        if (dateForm[i] == 'd' ? !digit : date[i] != dateForm[i])
            return std::nullopt;
    }
    const size_t hexStart = prefix.size() + dateForm.size();
    if (name[hexStart] != '_')
        return std::nullopt;
    for (size_t i = hexStart + 1; i < hexStart + 1 + hexDigits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return std::nullopt;
    }
    return std::string(date);
}

void openSystemLog()
{
    static std::once_flag once;
    // openlog may keep the pointer to the name, so it has to be a string that lives as long as the
    // process.
    std::call_once(once, [] { openlog("torvane", LOG_PID, LOG_USER); });
}

}  // namespace

void writeSystemLog(std::string_view text, bool isError)
{
    openSystemLog();
    // The precision bounds the output because a string_view need not end in a null; passing the
    // text as an argument keeps a % in it literal.
    syslog(isError ? LOG_ERR : LOG_INFO, "%.*s", int(text.size()), text.data());
}

FileLogger &FileLogger::shared()
{
    static FileLogger logger;
    return logger;
}

FileLogger::~FileLogger()
{
    if (m_file)
        std::fclose(m_file);
}

const char *FileLogger::levelName(Level level)
{
    switch (level) {
    case Level::Verbose:
        return "verbose";
    case Level::Info:
        return "info";
    case Level::Warning:
        return "warning";
    case Level::Error:
        return "error";
    case Level::Critical:
        return "critical";
    }
    return "info";
}

bool FileLogger::olderThan(const std::string &a, const std::string &b)
{
    // With equal dates the whole names are compared, so the id part decides.
    auto da = dateInName(a), db = dateInName(b);
    if (da && db && *da != *db)
        return *da < *db;  // the fixed-width form sorts as text
    return a < b;
}

std::optional<std::string> FileLogger::start(const std::filesystem::path &directory)
{
    namespace fs = std::filesystem;
    std::lock_guard lock(m_mutex);
    const fs::path journal = directory / "Journal";
    std::error_code ec;
    fs::create_directories(journal, ec);
    if (!fs::is_directory(journal, ec))
        return "cannot create the folder " + journal.string();

    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(journal, ec))
        names.push_back(entry.path().filename().string());
    if (ec)
        return "cannot read the folder " + journal.string() + ": " + ec.message();
    if (names.size() > kKeptFiles) {
        std::sort(names.begin(), names.end(), olderThan);
        // With 130 entries, indexes 0 and 1 are deleted and 128 stay. Each entry in the folder
        // counts, whatever its name.
        for (size_t i = 0; i + kKeptFiles < names.size(); ++i) {
            fs::remove_all(journal / names[i], ec);
            if (ec)
                return "cannot delete " + (journal / names[i]).string() + ": " + ec.message();
        }
    }

    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8).toStdString();
    const fs::path file = journal / (std::string(kFilePrefix) + "_" + localTimestamp() + "_" + id + ".log");
    std::FILE *f = std::fopen(file.c_str(), "a");
    if (!f)
        return "cannot open " + file.string() + " for writing";
    // The earlier file is closed only after the new one has opened, so a failed restart leaves
    // logging on the old file.
    if (m_file)
        std::fclose(m_file);
    m_file = f;
    m_path = file;
    // Makes the first unit in the new file start with its tag heading.
    m_lastTag.reset();
    writeSystemLog("FileLogger: logging to " + file.string());
    return std::nullopt;
}

void FileLogger::log(std::string_view tag, std::string_view message, Level level)
{
    std::string unit;
    std::lock_guard lock(m_mutex);
    // The heading is written only when the tag changes: two messages tagged Net in a row give one
    // [Net] line and two entries below it.
    if (!m_lastTag || *m_lastTag != tag) {
        unit.append("[").append(tag).append("]\n");
        m_lastTag = std::string(tag);
    }
    unit.append("* |").append(levelName(level)).append("| ").append(localTimestamp()).append("| ").append(message);
    writeSystemLog(unit);
    if (!m_file) {
        writeSystemLog("FileLogger: no open log file", true);
        return;
    }
    unit.push_back('\n');
    std::fwrite(unit.data(), 1, unit.size(), m_file);
    // Flushed per unit, so what was logged is already with the system if the process crashes.
    std::fflush(m_file);
}

std::optional<std::filesystem::path> FileLogger::currentFile() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}
