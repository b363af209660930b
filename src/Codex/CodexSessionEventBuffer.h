// Per-session store of progress events not yet passed on to the voice model
// (the newest 500 per session). Thread-safe: each operation runs whole under
// the buffer's own lock, so it is atomic with respect to the others.
#pragma once

#include "Codex/CodexRecords.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CodexSessionEventBuffer {
public:
    static constexpr size_t kLimitPerSession = 500;

    struct Snapshot {
        int64_t eventCount = 0;
        std::vector<std::string> lines;
        bool operator==(const Snapshot &) const = default;
    };

    // Appends unless the session's last event has the same line; keeps the newest 500.
    void append(const CodexSessionEvent &event);
    // Lines of a window counted back from the newest event; nothing removed.
    std::vector<std::string> page(const std::string &sessionId, int64_t limit, int64_t offset) const;
    // Removes the oldest events (at least one) and returns their lines.
    std::vector<std::string> drain(const std::string &sessionId, int64_t limit);
    // The oldest events' count and lines (at least one when any exist); nothing removed.
    Snapshot peek(const std::string &sessionId, int64_t limit) const;
    // Removes up to count of the oldest events.
    void drop(const std::string &sessionId, int64_t count);
    void clear(const std::string &sessionId);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<CodexSessionEvent>> m_eventsBySession;
};
