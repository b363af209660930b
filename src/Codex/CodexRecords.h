// Value records that the Codex app-server client hands to its callers, with
// their snake_case JSON forms (tool results). Plain values: copy freely
// between threads.
#pragma once

#include "JSON/JSONValue.h"
#include "JSON/SnakeCaseJSONEncoder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Kinds of CodexSessionEvent.
inline constexpr std::string_view codexDirtyEventKind = "dirty";
inline constexpr std::string_view codexProgressEventKind = "progress";

// One Codex session (an app-server thread) as the client last saw it.
struct CodexSessionSummary {
    std::string sessionId;
    std::string title;
    std::string path;
    // "idle", "running", or another status word passed on from the app-server.
    std::string state;
    std::optional<JSONDate> updatedAt;
    std::optional<std::string> activeTurnId;
    // "default", "auto_review" or "full_access" as given at start/resume; absent for listed threads.
    std::optional<std::string> permission;
    std::optional<std::string> lastUserPrompt;
    std::optional<std::string> lastResult;
    std::optional<std::string> lastTurnStatus;
    std::optional<std::string> gitLine;

    bool isRunning() const { return state == "running" || state == "active"; }
    JSONValue jsonValue() const;
    bool operator==(const CodexSessionSummary &) const = default;
};

// One project folder with its sessions.
struct CodexFolderSearchResult {
    std::string path;
    std::string name;
    std::vector<CodexSessionSummary> sessions;
    std::optional<std::string> gitLine;

    JSONValue jsonValue() const;
    bool operator==(const CodexFolderSearchResult &) const = default;
};

// The answer to sending a message: "turn_started" or "running_turn".
struct CodexMessageAck {
    std::string sessionId;
    std::string mode;
    std::optional<std::string> turnId;

    JSONValue jsonValue() const;
    bool operator==(const CodexMessageAck &) const = default;
};

struct CodexInterruptResult {
    std::string sessionId;
    bool interrupted = false;

    JSONValue jsonValue() const;
    bool operator==(const CodexInterruptResult &) const = default;
};

// Model options of a session's turns; absent fields leave the choice to the app-server.
// Fast mode is the service tier "priority".
struct CodexRunOptions {
    std::optional<std::string> model;
    std::optional<std::string> reasoningEffort;
    std::optional<std::string> serviceTier;

    bool isEmpty() const { return !model && !reasoningEffort && !serviceTier; }
    JSONValue jsonValue() const;
    bool operator==(const CodexRunOptions &) const = default;
};

// Model entries exactly as the app-server reported them.
struct CodexModelList {
    std::vector<JSONValue> models;

    // The array of the entries.
    JSONValue jsonValue() const;
    bool operator==(const CodexModelList &) const = default;
};

// A window of a session's history lines, oldest first.
struct CodexSessionHistory {
    std::optional<std::string> summary;
    std::vector<std::string> entries;
    std::optional<int64_t> seenCount;

    JSONValue jsonValue() const;
    bool operator==(const CodexSessionHistory &) const = default;
};

// One progress event of a session; kind is codexDirtyEventKind or codexProgressEventKind.
struct CodexSessionEvent {
    std::string sessionId;
    std::string line;
    bool isImportant = false;
    std::string kind;

    bool operator==(const CodexSessionEvent &) const = default;
};

// An approval request of the app-server that waits for an answer.
struct CodexPendingApproval {
    std::string approvalId;
    int64_t requestId = 0;
    std::string method;
    std::string sessionId;
    std::optional<std::string> turnId;
    std::optional<std::string> itemId;
    std::string summary;
    JSONValue params;

    JSONValue jsonValue() const;
    bool operator==(const CodexPendingApproval &) const = default;
};

namespace codex_detail {
inline void hashCombine(size_t &seed, size_t h)
{
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
template <typename T> size_t hashOptional(const std::optional<T> &v)
{
    return v ? std::hash<T>{}(*v) + 1 : 0;
}
size_t hashDate(const std::optional<JSONDate> &date);
}  // namespace codex_detail

template <> struct std::hash<CodexSessionSummary> {
    size_t operator()(const CodexSessionSummary &s) const noexcept;
};
template <> struct std::hash<CodexSessionEvent> {
    size_t operator()(const CodexSessionEvent &e) const noexcept;
};
template <> struct std::hash<CodexPendingApproval> {
    size_t operator()(const CodexPendingApproval &a) const noexcept;
};
template <> struct std::hash<CodexRunOptions> {
    size_t operator()(const CodexRunOptions &o) const noexcept;
};
