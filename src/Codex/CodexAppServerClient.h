// The client of one `codex app-server` child process: newline-delimited JSON
// requests, replies, notifications and server requests on the child's standard
// streams, plus the session caches, history lines, approvals and listings built
// on them. Thread-safe: any thread may call it; one lock guards the shared
// state and is never held across a wait, a write or an event yield. Reader,
// writer and watcher threads hold the client only weakly.
#pragma once

#include "Codex/CodexControlClientProtocol.h"
#include "Codex/CodexNotification.h"
#include "Codex/TextTailBuffer.h"
#include "JSON/JSONValue.h"
#include "Async/OneShot.h"
#include "Trace/LiveTrace.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class ChildProcess;
struct CodexWriteQueue;

struct CodexAppServerStartOptions {
    // A child that never answers "initialize" fails the start after this long.
    std::chrono::milliseconds handshakeTimeout{20000};
    // How long to wait for the child's last output after it exited.
    std::chrono::milliseconds exitDrainGrace{2000};
};

class CodexAppServerClient : public CodexControlClientProtocol,
                             public std::enable_shared_from_this<CodexAppServerClient> {
public:
    // One history line of a session.
    struct HistoryEntry {
        std::string id;
        std::string line;
        int64_t revision = 1;
        bool operator==(const HistoryEntry &) const = default;
    };

    using StartOptions = CodexAppServerStartOptions;

    // The `codex` program among the application's resources ("codex" when it is not found).
    static std::string resolveCodexExecutable();
    // The seven launch arguments; permissions travel per request.
    static const std::vector<std::string> &launchArguments();

    // Starts the child and completes the handshake; throws CodexToolError::appServerUnavailable.
    static QCoro::Task<std::shared_ptr<CodexAppServerClient>>
    start(std::string executablePath, LiveTraceRecorderPtr trace, StartOptions options = {});

    ~CodexAppServerClient() override;

    // Sends one request and waits for its reply's "result". Fails with appServerUnavailable for an
    // error reply or an unavailable child; no time limit unless one is given.
    QCoro::Task<JSONValue> request(std::string method, JSONValue params,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Writes a notification; dropped once the child is unavailable.
    void notify(std::string_view method, const JSONValue &params);
    // Finishes the input stream and terminates the child.
    void shutdown();
    // The error every request fails with once the child failed or exited.
    std::optional<CodexToolError> terminalError() const;

    // CodexControlClientProtocol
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

    // --- Pure helpers (no instance state) ---

    // History line texts.
    static std::optional<std::string> compactText(const std::optional<std::string> &text, int64_t limit);
    static std::string durationSuffix(std::optional<int64_t> ms);
    static std::string shortDisplayPath(std::string_view path);
    static std::optional<std::string> itemToolLine(const JSONValue &item, bool completed,
                                                   std::optional<int64_t> fallbackMs);
    static std::optional<std::string> itemMessageText(const JSONValue &item);
    static std::optional<std::string> userMessageText(const JSONValue *content);
    static std::optional<std::string> itemHistoryLine(const JSONValue &item);
    static std::string turnCompletedLine(const JSONValue &params);

    // Threads.
    static std::string threadState(const JSONValue *status);
    static CodexSessionSummary threadSummary(const JSONValue &thread);
    static std::vector<HistoryEntry> threadHistoryEntries(const JSONValue &thread);

    // Request parameters.
    static JSONValue::Object permissionParams(const std::optional<std::string> &permission);
    static JSONValue::Object threadRunParams(const std::optional<CodexRunOptions> &options);
    static JSONValue::Object turnRunParams(const std::optional<CodexRunOptions> &options);
    static JSONValue turnInput(const std::string &text);

    // Approvals.
    static CodexPendingApproval parseApprovalRequest(int64_t requestId, const std::string &method,
                                                     const JSONValue &params);
    static JSONValue approvalResponsePayload(const CodexPendingApproval &approval, const std::string &decision);

    // Session listing.
    static bool pathMatchesQuery(const std::string &path, const std::string &query);
    static std::vector<CodexFolderSearchResult> groupFolders(const std::vector<CodexSessionSummary> &summaries,
                                                             std::optional<size_t> folderLimit);

    // Git status line; never fails.
    static QCoro::Task<std::optional<std::string>> computeGitStatusLine(std::optional<std::string> path);
    static std::pair<int64_t, int64_t> numstatTotals(const std::optional<std::string> &output);

private:
    friend struct CodexAppServerClientTestPeer;
    struct IO;
    using WriteQueue = CodexWriteQueue;

    struct PendingResponse {
        std::string method;
        OneShot<JSONValue> continuation;
    };

    // A pending approval is keyed by its session and id: ids are not unique across sessions.
    using ApprovalKey = std::pair<std::string, std::string>;

    explicit CodexAppServerClient(LiveTraceRecorderPtr trace, StartOptions options = {});
    void launch(const std::string &executablePath);

    // Line protocol.
    std::string encodeLine(const JSONValue &message) const;
    // Queues one line; throws the terminal error once the child is unavailable. The one-shot is
    // set once the line was written (or fails with the write error).
    OneShot<> writeMessage(const JSONValue &message);
    void dispatchStdoutLine(std::string_view line);
    void recordStderrLine(std::string_view line);
    CodexToolError unavailableError(const std::string &message);
    void failAll(const CodexToolError &error);
    void onWriteFailed(const std::string &error);

    // Notifications and events.
    void handleNotification(const CodexNotification &notification);
    void emitEvent(const CodexSessionEvent &event);
    void markTurnStarted(const std::string &sessionId, const std::optional<std::string> &turnId);  // lock held
    void markTurnFinished(const std::string &sessionId);  // lock held
    void applyThreadStatus(const std::string &sessionId, const std::string &state);  // lock held
    std::optional<int64_t> itemFallbackDuration(const JSONValue &item);

    // History (all "lock held" helpers expect m_lock to be held by the caller).
    void recordHistoryLine(const std::string &sessionId, const std::optional<std::string> &key,
                           const std::string &line);
    void mergeHistory(const std::string &sessionId, const std::vector<HistoryEntry> &entries);
    void cacheSummary(const CodexSessionSummary &summary);
    std::optional<std::string> activeTurnId(const std::string &sessionId) const;
    std::vector<HistoryEntry> pendingApprovalEntries(const std::string &sessionId) const;
    std::vector<std::string> collectUnreadLines(const std::string &sessionId, int64_t after);
    void takeResumeHistory(const std::string &sessionId);
    QCoro::Task<std::optional<JSONValue>> readThread(std::string sessionId);
    QCoro::Task<std::vector<HistoryEntry>> refreshHistory(std::string sessionId, bool fetch);

    // Approvals.
    void handleServerRequest(int64_t requestId, const std::string &method, const JSONValue &params);
    void writeErrorReply(int64_t requestId, int code, const std::string &message);

    // Listing.
    QCoro::Task<std::vector<CodexSessionSummary>> fetchThreads(std::optional<int64_t> limit);
    QCoro::Task<std::vector<CodexFolderSearchResult>> attachGitLines(std::vector<CodexFolderSearchResult> folders);
    static bool threadMatchesQuery(const CodexSessionSummary &summary, const std::string &query);

    // Tracing.
    void traceRequest(int64_t id, const std::string &method, const JSONValue &params) const;

    const LiveTraceRecorderPtr m_trace;
    const StartOptions m_options;
    std::shared_ptr<WriteQueue> m_writeQueue;
    std::shared_ptr<IO> m_io;
    TextTailBuffer m_stderrTail{12000};

    mutable std::mutex m_lock;
    std::optional<CodexToolError> m_terminalError;
    int64_t m_nextRequestId = 1;
    std::map<int64_t, PendingResponse> m_pending;
    std::map<std::string, std::vector<HistoryEntry>> m_resumeHistoryCache;
    std::map<std::string, CodexSessionSummary> m_summaries;
    std::map<std::string, std::string> m_activeTurnIDs;
    std::map<std::string, std::map<std::string, AsyncStream<CodexSessionEvent>>> m_continuations;
    std::map<std::string, std::chrono::steady_clock::time_point> m_itemStartedAt;
    std::map<std::string, std::vector<HistoryEntry>> m_sessionHistoryEntries;
    std::map<std::string, std::map<std::string, int64_t>> m_geminiReadRevisions;
    std::map<ApprovalKey, CodexPendingApproval> m_pendingApprovals;
    std::map<std::string, std::vector<std::string>> m_pendingApprovalsBySession;
};
