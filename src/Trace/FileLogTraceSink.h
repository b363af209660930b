// The sink of the running system: each record as one compact JSON line (sorted
// keys, plain slashes) handed to the shared file logger. Thread-safe.
#pragma once

#include "Trace/LiveTrace.h"

class FileLogger;

class FileLogTraceSink : public LiveTraceSink {
public:
    FileLogTraceSink();
    explicit FileLogTraceSink(FileLogger &logger);
    void write(const LiveTraceEntry &entry) override;

    // The record's text as the file shows it; nullopt when it cannot be encoded.
    static std::optional<std::string> encode(const LiveTraceEntry &entry);

private:
    FileLogger &m_logger;
};
