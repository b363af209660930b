// The client of one `codex app-server`: the tool operations over the line
// protocol, with the session cache, the approval book and the per-session
// event streams. Lives on the main thread and is called there (other threads
// go through LazyCodexControlClient, which hops over); only its transport's
// blocking pipe I/O runs on owned, joined threads. No locks.
#pragma once

#include "Codex/CodexApprovalBook.h"
#include "Codex/CodexControlClientProtocol.h"
#include "Codex/CodexLineProtocol.h"
#include "Codex/CodexSessionCache.h"
#include "Codex/CodexTransport.h"
#include "Trace/LiveTrace.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CodexAppServerStartOptions {
    // A child that never answers "initialize" fails the start after this long.
    std::chrono::milliseconds handshakeTimeout{20000};
    // Any other request fails after this long without a reply.
    std::chrono::milliseconds requestTimeout{120000};
    // How long to wait for the child's last output after it exited.
    std::chrono::milliseconds exitDrainGrace{2000};
};

class CodexAppServerClient : public CodexControlClientProtocol,
                             public std::enable_shared_from_this<CodexAppServerClient> {
public:
    using StartOptions = CodexAppServerStartOptions;

    // The `codex` program among the application's resources ("codex" when it is not found).
    static std::string resolveCodexExecutable();
    // The seven launch arguments; permissions travel per request.
    static const std::vector<std::string> &launchArguments();

    // Starts the child and completes the handshake; throws CodexToolError::appServerUnavailable.
    static QCoro::Task<std::shared_ptr<CodexAppServerClient>>
    start(std::string executablePath, LiveTraceRecorderPtr trace, StartOptions options = {});
    // The handshake over any transport.
    static QCoro::Task<std::shared_ptr<CodexAppServerClient>> start(CodexTransportPtr transport,
                                                                    LiveTraceRecorderPtr trace, StartOptions options);
    // A client over an opened transport, without the handshake (tests, benchmarks).
    static std::shared_ptr<CodexAppServerClient> attach(CodexTransportPtr transport, LiveTraceRecorderPtr trace,
                                                        StartOptions options = {});

    ~CodexAppServerClient() override;

    // Sends one request and waits for its reply's "result", at most the given time (the options'
    // requestTimeout without one). Fails with appServerUnavailable for an error reply or an unavailable child.
    QCoro::Task<JSONValue> request(std::string method, JSONValue params,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Writes a notification; dropped once the child is unavailable.
    void notify(std::string_view method, const JSONValue &params);
    // Finishes the input stream and terminates the child.
    void shutdown();
    // As shutdown, then waits (bounded) for the child's end and the transport's threads.
    void shutdownAndWait();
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

    // Event streams registered for the session whose consumers still hold them (tests).
    size_t subscriberCount(const std::string &sessionId);

private:
    friend struct CodexAppServerClientTestPeer;

    CodexAppServerClient(CodexTransportPtr transport, LiveTraceRecorderPtr trace, StartOptions options);
    void open();

    // Notifications, server requests and the end of the peer (CodexAppServerClient.cpp).
    void handleNotification(const std::string &method, const JSONValue &params);
    void handleServerRequest(int64_t requestId, const std::string &method, const JSONValue &params);
    void handleEnded();
    void emitEvent(const CodexSessionEvent &event);
    void emitDirty(const std::string &sessionId);

    // History and listing (CodexAppServerClientHistory.cpp).
    QCoro::Task<std::optional<JSONValue>> readThread(std::string sessionId);
    QCoro::Task<std::vector<CodexHistoryEntry>> refreshHistory(std::string sessionId, bool fetch);
    std::vector<CodexHistoryEntry> heldHistory(const std::string &sessionId) const;
    QCoro::Task<std::vector<CodexSessionSummary>> fetchThreads(std::optional<int64_t> limit);
    QCoro::Task<std::vector<CodexFolderSearchResult>> attachGitLines(std::vector<CodexFolderSearchResult> folders);

    const LiveTraceRecorderPtr m_trace;
    const StartOptions m_options;
    CodexLineProtocol m_protocol;
    CodexSessionCache m_sessions;
    CodexApprovalBook m_approvals;
    // Event streams by session and subscription id.
    std::map<std::string, std::map<uint64_t, AsyncStream<CodexSessionEvent>>> m_subscribers;
    uint64_t m_nextSubscriberId = 1;
};
