/*
 * Writes trace records to a FileLogger: write() encodes the entry, then logs the text under the
 * entry's component at the matching logger level. A record that cannot be encoded is dropped
 * without an error to the caller.
 */
#include "Trace/FileLogTraceSink.h"

#include "Platform/FileLogger.h"

namespace {
FileLogger::Level loggerLevel(LiveTraceLevel level)
{
    switch (level) {
    case LiveTraceLevel::debug:
        return FileLogger::Level::Verbose;
    case LiveTraceLevel::info:
        return FileLogger::Level::Info;
    case LiveTraceLevel::warning:
        return FileLogger::Level::Warning;
    case LiveTraceLevel::error:
        return FileLogger::Level::Error;
    }
    return FileLogger::Level::Info;
}
}  // namespace

FileLogTraceSink::FileLogTraceSink() : m_logger(FileLogger::shared())
{
}

// Keeps a reference only, so the logger must outlive the sink.
FileLogTraceSink::FileLogTraceSink(FileLogger &logger) : m_logger(logger)
{
}

std::optional<std::string> FileLogTraceSink::encode(const LiveTraceEntry &entry)
{
    try {
        std::string text = entry.toJSON().encode({.sortedKeys = true, .escapeSlashes = false});
        // Checked on the finished text, which covers every string in the record at once.
        if (!isValidUTF8(text))
            return std::nullopt;
        return text;
    } catch (const JSONEncodingError &) {
        return std::nullopt;  // e.g. a non-finite number in the payload: drop the record
    }
}

void FileLogTraceSink::write(const LiveTraceEntry &entry)
{
    if (auto text = encode(entry))
        m_logger.log(entry.component, *text, loggerLevel(entry.level));
}
