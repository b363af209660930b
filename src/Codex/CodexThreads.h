// What the client reads from an app-server thread object: its state, its
// summary and its history lines. Pure functions; any thread.
#pragma once

#include "Codex/CodexRecords.h"
#include "JSON/JSONValue.h"

#include <cstdint>
#include <string>
#include <vector>

// One history line of a session: keyed by item id, its revision counts its changes.
struct CodexHistoryEntry {
    std::string id;
    std::string line;
    int64_t revision = 1;
    bool operator==(const CodexHistoryEntry &) const = default;
};

namespace CodexThreads {

// "running", "idle" or the status type as it is.
std::string threadState(const JSONValue *status);
CodexSessionSummary threadSummary(const JSONValue &thread);
// One entry per finished item of every turn that shows a line.
std::vector<CodexHistoryEntry> threadHistoryEntries(const JSONValue &thread);

}  // namespace CodexThreads
