// What the Codex client holds per session between requests: the last summary,
// the running turn, the history lines with their revisions and read marks, the
// history a resume brought, and the start times of running items. Lives on the
// main thread with the Codex client; no locks.
#pragma once

#include "Codex/CodexRecords.h"
#include "Codex/CodexThreads.h"
#include "JSON/JSONValue.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class CodexSessionCache {
public:
    // A session keeps its newest lines only.
    static constexpr size_t kHistoryCap = 1000;

    // Summaries and turns.
    void cacheSummary(const CodexSessionSummary &summary);
    std::optional<CodexSessionSummary> summary(const std::string &sessionId) const;
    bool isRunning(const std::string &sessionId) const;
    std::optional<std::string> activeTurnId(const std::string &sessionId) const;
    void markTurnStarted(const std::string &sessionId, const std::optional<std::string> &turnId);
    // The end of a turn; the end of an older turn, seen after a newer one started, leaves that one running.
    void markTurnFinished(const std::string &sessionId, const std::optional<std::string> &turnId = std::nullopt);
    void applyThreadStatus(const std::string &sessionId, const std::string &state);

    // The permission profile the session was last started or resumed with, which every turn carries.
    void setPermission(const std::string &sessionId, const std::string &permission);
    std::optional<std::string> permission(const std::string &sessionId) const;

    // Running items: the time since item/started stands in for a missing durationMs.
    void itemStarted(const std::string &itemId);
    std::optional<int64_t> itemFallbackDuration(const JSONValue &item);

    // History. A line with a key replaces the line of that key (a new revision, unread again); a line
    // without one is added unless it repeats the last line.
    void recordHistoryLine(const std::string &sessionId, const std::optional<std::string> &key,
                           const std::string &line);
    // Replaces the lines with the server's, keeping the revisions of unchanged lines.
    void mergeHistory(const std::string &sessionId, const std::vector<CodexHistoryEntry> &entries);
    // Keeps a resume's history until the session's lines are next read.
    void seedResumeHistory(const std::string &sessionId, std::vector<CodexHistoryEntry> entries);
    void takeResumeHistory(const std::string &sessionId);
    std::vector<CodexHistoryEntry> historyEntries(const std::string &sessionId) const;
    // Lines changed since read or at index after and later, marked read; blank lines are skipped.
    std::vector<std::string> collectUnreadLines(const std::string &sessionId, int64_t after);
    // Marks these entries read.
    void markRead(const std::string &sessionId, const std::vector<CodexHistoryEntry> &entries, bool replaceMarks);
    // Drops the session's lines and read marks.
    void forgetHistory(const std::string &sessionId);

private:
    std::map<std::string, CodexSessionSummary> m_summaries;
    std::map<std::string, std::string> m_activeTurnIds;
    std::map<std::string, std::string> m_permissions;
    std::map<std::string, std::chrono::steady_clock::time_point> m_itemStartedAt;
    std::map<std::string, std::vector<CodexHistoryEntry>> m_history;
    std::map<std::string, std::map<std::string, int64_t>> m_readRevisions;
    std::map<std::string, std::vector<CodexHistoryEntry>> m_resumeHistory;
};
