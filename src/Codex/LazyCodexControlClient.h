// The Codex client the application holds: starts the app-server on the first
// call of any operation (concurrent first calls share one start) and forwards
// every operation to it. A failed start stays failed for the run.
//
// Threads: built on the main thread, where the started client, its child and
// the start's timers live for the rest of the run. Callers on other threads
// are hopped over to the main thread and resumed on their own thread; a caller
// thread that ends does not end the child or stall a start.
#pragma once

#include "Codex/CodexAppServerClient.h"
#include "Codex/CodexControlClientProtocol.h"
#include "Async/OneShot.h"
#include "Async/ResumeContext.h"
#include "Trace/LiveTrace.h"

#include <memory>
#include <string>

class LazyCodexControlClient : public CodexControlClientProtocol {
public:
    // Records with AppTrace.recorder("codex-app-server").
    explicit LazyCodexControlClient(std::string commandPath);
    LazyCodexControlClient(std::string commandPath, LiveTraceRecorderPtr trace,
                           CodexAppServerClient::StartOptions options = {});

    const std::string &commandPath() const { return m_state->commandPath; }

    // The started client, starting it on the first call; fails with the start error. The client is
    // for the main thread only.
    QCoro::Task<std::shared_ptr<CodexAppServerClient>> connectedClient();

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
    // Stops a started app-server and waits for it; a start still running stops it as it ends.
    QCoro::Task<> shutDown() override;

    // Shared with the start and event-forwarding tasks, which may outlive a call. Touched on the
    // home (main) thread only.
    struct State {
        std::string commandPath;
        LiveTraceRecorderPtr trace;
        CodexAppServerClient::StartOptions options;
        ResumeContext home;
        std::optional<OneShot<std::shared_ptr<CodexAppServerClient>>> connection;
        std::shared_ptr<CodexAppServerClient> started;
        bool shutDown = false;
    };

private:
    std::shared_ptr<State> m_state;
};
