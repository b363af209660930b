// A scripted Codex client for the tool service tests. Every call is logged as
// "operation(arg,...)"; a test can hold all calls of one operation open
// (hold/release) to drive concurrent tool calls, make an operation fail, and
// script what each operation returns. Main thread only.
#pragma once

#include "Codex/CodexControlClientProtocol.h"
#include "Async/OneShot.h"

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class FakeCodexClient : public CodexControlClientProtocol {
public:
    // Log and hold control.
    std::vector<std::string> calls;
    // Holds later calls of the operation whose arguments begin with argumentsPrefix.
    void hold(const std::string &operation, const std::string &argumentsPrefix = "");
    void release(const std::string &operation, const std::string &argumentsPrefix = "");
    int waitingCount(const std::string &operation, const std::string &argumentsPrefix = "") const;
    // Every later call of the operation throws the error (until cleared with nullptr).
    void fail(const std::string &operation, std::exception_ptr error);
    // The calls whose log entry begins with prefix.
    std::vector<std::string> callsStartingWith(const std::string &prefix) const;
    void clearCalls() { calls.clear(); }

    // Scripted data.
    std::vector<CodexFolderSearchResult> folders;
    std::map<std::string, CodexSessionSummary> sessions;  // by id, for resume and cached summaries
    std::set<std::string> runningSessions;  // sendMessage steers, interrupt succeeds
    std::map<std::string, std::vector<std::string>> histories;
    std::map<std::string, std::deque<CodexSessionEvent>> unread;
    // waitForProgress answers; taking one appends its line to the session's history, as the real history grows.
    // With none queued the call sleeps out its timeout.
    std::map<std::string, std::deque<CodexSessionEvent>> progress;
    std::map<std::string, std::vector<CodexPendingApproval>> approvals;
    std::map<std::string, std::string> gitLines;
    std::vector<JSONValue> models;
    std::optional<std::string> nextTurnId;
    int startedSessions = 0;

    // Emits an event on every open subscription of the session.
    void emitEvent(const CodexSessionEvent &event);
    int subscriptionCount(const std::string &sessionId) const;

    QCoro::Task<std::vector<CodexFolderSearchResult>> listRecentFolders() override;
    QCoro::Task<std::vector<CodexFolderSearchResult>> searchFolders(std::optional<std::string> query) override;
    QCoro::Task<CodexSessionSummary> startSession(std::string cwd, std::optional<std::string> name,
                                                  std::optional<std::string> permission,
                                                  std::optional<CodexRunOptions> runOptions) override;
    QCoro::Task<CodexSessionSummary> resumeSession(std::string sessionId, std::optional<std::string> permission,
                                                   std::optional<CodexRunOptions> runOptions) override;
    QCoro::Task<CodexMessageAck> sendMessage(std::string sessionId, std::string text,
                                             std::optional<CodexRunOptions> runOptions) override;
    QCoro::Task<CodexModelList> listModels(bool includeHidden) override;
    QCoro::Task<CodexInterruptResult> interrupt(std::string sessionId) override;
    QCoro::Task<CodexSessionHistory> history(std::string sessionId, int64_t last, int64_t offset) override;
    QCoro::Task<CodexPendingApproval> respondToApproval(std::string sessionId, std::string decision,
                                                        std::optional<std::string> approvalId) override;
    QCoro::Task<std::vector<CodexPendingApproval>> pendingApprovals(std::string sessionId) override;
    AsyncStream<CodexSessionEvent> events(std::string sessionId) override;
    QCoro::Task<> closeSession(std::string sessionId) override;
    QCoro::Task<std::optional<CodexSessionEvent>> unreadProgress(std::string sessionId) override;
    QCoro::Task<> markAllHistoryRead(std::string sessionId) override;
    QCoro::Task<> markHistoryRead(std::string sessionId, int64_t count) override;
    QCoro::Task<int64_t> historyCount(std::string sessionId) override;
    QCoro::Task<std::optional<CodexSessionEvent>> waitForProgress(std::string sessionId, int64_t after,
                                                                  std::chrono::duration<double> timeout) override;
    QCoro::Task<std::optional<CodexSessionSummary>> cachedSummary(std::string sessionId) override;
    QCoro::Task<std::optional<std::string>> gitStatusLine(std::optional<std::string> path) override;

private:
    QCoro::Task<> enter(std::string operation, std::string arguments);

    std::map<std::string, OneShot<>> m_gates;
    std::map<std::string, int> m_waiting;
    std::map<std::string, std::exception_ptr> m_failures;
    std::map<std::string, std::vector<AsyncStream<CodexSessionEvent>>> m_streams;
};

std::string describeRunOptions(const std::optional<CodexRunOptions> &options);
