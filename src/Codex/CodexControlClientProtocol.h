// The one seam between the application and the Codex app-server client: the
// tool service holds a value of this interface. Implementations live on the
// main thread; LazyCodexControlClient also takes calls from other threads,
// hops them to the main thread and resumes each caller on its own thread. Texts are UTF-8; a session id is the Codex thread id. Failures are
// thrown as CodexToolError.
#pragma once

#include "Codex/CodexRecords.h"
#include "Codex/CodexToolError.h"
#include "Async/AsyncStream.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CodexControlClientProtocol {
public:
    virtual ~CodexControlClientProtocol() = default;

    // The application ends: pending and later calls fail with appServerUnavailable, and an
    // app-server child is stopped and waited for (bounded; a start under way is waited for
    // first). Nothing to do without a child.
    virtual QCoro::Task<> shutDown() { co_return; }

    // Recent sessions of all folders, grouped by project folder, each folder with its git line.
    virtual QCoro::Task<std::vector<CodexFolderSearchResult>> listRecentFolders() = 0;
    // Folders whose sessions match the query, or the most recent ones for an absent or blank query (at most 5).
    virtual QCoro::Task<std::vector<CodexFolderSearchResult>> searchFolders(std::optional<std::string> query) = 0;
    // Starts a new session in cwd, named when a non-empty name is given.
    virtual QCoro::Task<CodexSessionSummary> startSession(std::string cwd, std::optional<std::string> name,
                                                          std::optional<std::string> permission,
                                                          std::optional<CodexRunOptions> runOptions) = 0;
    // Opens an existing session and seeds its history.
    virtual QCoro::Task<CodexSessionSummary> resumeSession(std::string sessionId, std::optional<std::string> permission,
                                                           std::optional<CodexRunOptions> runOptions) = 0;
    // Steers the running turn or starts a new one.
    virtual QCoro::Task<CodexMessageAck> sendMessage(std::string sessionId, std::string text,
                                                     std::optional<CodexRunOptions> runOptions) = 0;
    // All models, page by page.
    virtual QCoro::Task<CodexModelList> listModels(bool includeHidden) = 0;
    // Interrupts the running turn; CodexToolError::sessionNotRunning when none runs.
    virtual QCoro::Task<CodexInterruptResult> interrupt(std::string sessionId) = 0;
    // Refreshes the session and returns a window of its history lines.
    virtual QCoro::Task<CodexSessionHistory> history(std::string sessionId, int64_t last, int64_t offset) = 0;
    // Answers a waiting approval ("approve" or "reject"); returns the approval answered.
    virtual QCoro::Task<CodexPendingApproval> respondToApproval(std::string sessionId, std::string decision,
                                                                std::optional<std::string> approvalId) = 0;
    // The session's approvals still waiting, oldest first.
    virtual QCoro::Task<std::vector<CodexPendingApproval>> pendingApprovals(std::string sessionId) = 0;
    // A new subscription to the session's progress events (unbounded); never fails, ends when the
    // session is closed or the client becomes unavailable.
    virtual AsyncStream<CodexSessionEvent> events(std::string sessionId) = 0;
    // Unsubscribes from the session, ends its event streams, drops its cached history and read marks.
    virtual QCoro::Task<> closeSession(std::string sessionId) = 0;
    // The history lines not yet read, as one event, and marks them read.
    virtual QCoro::Task<std::optional<CodexSessionEvent>> unreadProgress(std::string sessionId) = 0;
    // Refreshes the session and marks every history line read.
    virtual QCoro::Task<> markAllHistoryRead(std::string sessionId) = 0;
    // Refreshes the session and marks its first count lines read.
    virtual QCoro::Task<> markHistoryRead(std::string sessionId, int64_t count) = 0;
    // The number of history lines held for the session.
    virtual QCoro::Task<int64_t> historyCount(std::string sessionId) = 0;
    // Waits until unread lines exist or the timeout passes.
    virtual QCoro::Task<std::optional<CodexSessionEvent>> waitForProgress(std::string sessionId, int64_t after,
                                                                          std::chrono::duration<double> timeout) = 0;
    // The last summary held for the session, without a request.
    virtual QCoro::Task<std::optional<CodexSessionSummary>> cachedSummary(std::string sessionId) = 0;
    // One-line git summary of a folder; none for an absent, empty or non-directory path.
    virtual QCoro::Task<std::optional<std::string>> gitStatusLine(std::optional<std::string> path) = 0;
};
