// The one object through which the voice model's Codex tools and the Codex
// panel reach the Codex client: argument checks, the active session (with a
// lazily created default session), permission profile and run options,
// approvals, the progress pump and the plain-text results.
//
// Lives on the main thread and is called only there; a caller on another
// thread hops over (QMetaObject::invokeMethod). Its coroutines let other calls
// of the service run while they wait on the client, so every operation reads
// its state afresh after each wait. Always owned by a shared_ptr (create()):
// each running operation keeps the service alive.
#pragma once

#include "Backend/Tools/CodexLivePromptContext.h"
#include "Backend/Tools/CodexProgressPump.h"
#include "Backend/Tools/CodexToolArguments.h"
#include "Codex/CodexControlClientProtocol.h"
#include "Codex/CodexSessionEventBuffer.h"
#include "JSON/JSONValue.h"
#include "Async/AsyncStream.h"
#include "Async/Cancellation.h"
#include "Trace/LiveTrace.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct CodexAppToolServiceTiming {
    // How long a new turn's first progress is awaited before the send returns.
    std::chrono::duration<double> initialNotificationWait{5.0};
};

class CodexAppToolService : public std::enable_shared_from_this<CodexAppToolService> {
    struct PrivateTag { };

public:
    // The nine tools are "codex_" + these actions; "current_session" is reachable only through "codex_app".
    static constexpr const char *kRawToolName = "codex_app";
    static constexpr const char *kLazySessionId = "default-session";
    static constexpr const char *kLazySessionTitle = "Codex Session";
    static constexpr const char *kDefaultModel = "gpt-5.5";
    static constexpr const char *kDefaultReasoningEffort = "high";
    static constexpr const char *kFastServiceTier = "priority";

    struct SessionLifecycle {
        enum class Kind { other, idle, running, waitingOnApproval };
        Kind kind = Kind::idle;
        std::string otherText;

        static SessionLifecycle idle() { return {Kind::idle, {}}; }
        static SessionLifecycle running() { return {Kind::running, {}}; }
        static SessionLifecycle waitingOnApproval() { return {Kind::waitingOnApproval, {}}; }
        static SessionLifecycle other(std::string text) { return {Kind::other, std::move(text)}; }
        // "idle"; "running" or "active"; "waitingOnApproval"; any other text is other(text); none gives none.
        static std::optional<SessionLifecycle> fromStateText(const std::optional<std::string> &text);
        std::string text() const;
        bool operator==(const SessionLifecycle &) const = default;
    };

    struct ActiveSession {
        std::string id;
        std::string path;
        std::string title;
        SessionLifecycle lifecycle;
        std::optional<std::string> activeTurnId;
        std::string permission;
        bool operator==(const ActiveSession &) const = default;
    };

    // active(session) or inactive.
    struct State {
        std::optional<ActiveSession> active;

        bool isActive() const { return active.has_value(); }
        std::optional<std::string> activeSessionId() const;
        std::optional<std::string> activePermission() const;
        std::optional<std::string> stateText() const;
        bool isRunning() const;
        // Lifecycle running; the turn id replaced only when one is given. Inactive stays inactive.
        void markRunning(const std::optional<std::string> &turnId);
        bool operator==(const State &) const = default;
    };

    struct PendingProgress {
        std::string sessionId;
        int64_t eventCount = 0;
        std::vector<std::string> lines;
        bool operator==(const PendingProgress &) const = default;
    };

    using LivePromptContext = CodexLivePromptContext;

    struct MessageStartResult {
        CodexMessageAck ack;
        std::optional<CodexSessionEvent> initialNotification;
        bool aborted = false;
    };

    using Timing = CodexAppToolServiceTiming;

    static std::shared_ptr<CodexAppToolService> create(std::shared_ptr<CodexControlClientProtocol> client,
                                                       std::string defaultSessionPath,
                                                       LiveTraceRecorderPtr trace = nullptr, Timing timing = {});
    CodexAppToolService(PrivateTag, std::shared_ptr<CodexControlClientProtocol> client, std::string defaultSessionPath,
                        LiveTraceRecorderPtr trace, Timing timing);
    ~CodexAppToolService();
    CodexAppToolService(const CodexAppToolService &) = delete;
    CodexAppToolService &operator=(const CodexAppToolService &) = delete;

    // Fields the store reads.
    const std::shared_ptr<CodexControlClientProtocol> &client() const { return m_client; }
    const std::shared_ptr<CodexSessionEventBuffer> &buffer() const { return m_buffer; }
    // One consumer for the life of the service; finished when the service is destroyed.
    AsyncStream<CodexSessionEvent> progressEvents() const { return m_progressEvents; }
    const State &state() const { return m_state; }
    const std::string &defaultPermission() const { return m_defaultPermission; }
    const std::optional<std::string> &pendingPermission() const { return m_pendingPermission; }
    const CodexRunOptions &runOptions() const { return m_runOptions; }
    const std::string &defaultSessionPath() const { return m_defaultSessionPath; }
    const std::string &lazySessionPath() const { return m_lazySessionPath; }

    State stateSnapshot() const { return m_state; }
    std::string currentLazySessionPath() const { return m_lazySessionPath; }

    // Tool entries: never throw. runTool returns the plain text for the model; for the name
    // "codex_app" (and runCodexApp) the result object as compact JSON with sorted keys.
    QCoro::Task<std::string> runTool(std::string name, std::string arguments, CancellationToken token = {});
    QCoro::Task<std::string> runCodexApp(std::string arguments, CancellationToken token = {});
    // The action dispatcher: checks the arguments, then runs the action named by "action".
    QCoro::Task<JSONValue> perform(JSONValue arguments, CancellationToken token = {});
    // Runs one checked action: the one place every tool call and raw call goes through.
    QCoro::Task<JSONValue> performAction(CodexToolArguments::Action action, CancellationToken token = {});

    QCoro::Task<std::vector<CodexFolderSearchResult>> searchFolders(std::optional<std::string> query);

    // Session lifecycle.
    void activate(const CodexSessionSummary &summary);
    QCoro::Task<JSONValue> openSession(std::string sessionId, CancellationToken token = {});
    QCoro::Task<JSONValue> newSession(std::string path, std::string message, CancellationToken token = {});
    QCoro::Task<JSONValue> startLazyDefaultSession(std::string message, CancellationToken token = {});
    QCoro::Task<> stageSession(std::string path);
    // Never throws. With an expected id other than the active one, changes nothing.
    QCoro::Task<> resetActiveSession(std::optional<std::string> expectedSessionId, std::string reason);
    QCoro::Task<> closeStaleSession(std::string sessionId, std::string reason);

    // Sending, interrupting and history.
    QCoro::Task<JSONValue> sendMessage(std::string text, bool abort, CancellationToken token = {});
    QCoro::Task<MessageStartResult> startMessage(std::string text, bool abort,
                                                 std::optional<CodexRunOptions> runOptions,
                                                 std::optional<std::string> permission, CancellationToken token = {});
    QCoro::Task<std::optional<CodexSessionEvent>> waitForInitialNotification(std::string sessionId, int64_t after,
                                                                             std::chrono::duration<double> timeout,
                                                                             CancellationToken token = {});
    QCoro::Task<JSONValue> interrupt();
    QCoro::Task<JSONValue> getHistory(int64_t last, int64_t offset);
    QCoro::Task<JSONValue> listSessions();
    QCoro::Task<std::optional<std::string>> currentSessionGitLine(std::string path);
    // The newest lines of the active session for the panel; never throws, marks nothing read.
    QCoro::Task<std::vector<std::string>> recentHistoryLines(int64_t count);

    // Approvals, permission and run options.
    QCoro::Task<JSONValue> respondToApproval(std::string decision, std::optional<std::string> approvalId);
    JSONValue setPermission(std::string permission);
    QCoro::Task<JSONValue> setModel(JSONValue arguments);
    QCoro::Task<JSONValue> setModel(CodexToolArguments::SetModel request);

    // Buffered progress of the active session.
    std::vector<std::string> drainProgress(int64_t limit);
    std::optional<PendingProgress> pendingProgress(int64_t limit) const;
    void acknowledgeProgress(const std::string &sessionId, int64_t count);

    // Prompt context; none of these throws.
    QCoro::Task<std::string> recentSessionsText();
    QCoro::Task<std::optional<std::string>> currentSessionContext(bool includeInactive);
    QCoro::Task<LivePromptContext> livePromptContext();
    std::string toolInstructions() const;

    // Progress pump of one session; replaces (cancels) the current one.
    void startEventPump(const std::string &sessionId);
    void stopEventPump();

    // Result objects.
    JSONValue baseResult(const std::string &status = "completed") const;
    JSONValue errorResult(std::exception_ptr error) const;
    JSONValue activeSessionPayload() const;

private:
    std::optional<CodexRunOptions> runOptionsArgument() const;
    std::string startPermission() const;
    void promotePendingPermission(const std::optional<std::string> &passed);
    bool isActiveSession(const std::string &sessionId) const;
    JSONValue toolCompletedPayload(const JSONValue &result) const;
    void traceSession(LiveTraceLevel level, std::string_view message, TraceMetadata metadata,
                      std::optional<JSONValue> payload = std::nullopt) const;
    QCoro::Task<JSONValue> finishMessageSession(CodexSessionSummary summary, bool hadPendingPermission,
                                                std::string startedPermission,
                                                std::optional<CodexRunOptions> runOptions, std::string message,
                                                bool lazy, CancellationToken token);
    static JSONValue messageStartObject(const MessageStartResult &start);
    // Sends the message and, for a new turn, gathers its first progress.
    QCoro::Task<MessageStartResult> sendAndGatherFirstProgress(std::string sessionId, std::string text,
                                                               std::optional<CodexRunOptions> runOptions, int64_t after,
                                                               CancellationToken token);
    // The session's progress lines after `after`, until a line meets `stop` or the timeout passes.
    QCoro::Task<std::vector<std::string>> gatherProgress(std::string sessionId, int64_t after,
                                                         std::chrono::duration<double> timeout,
                                                         bool (*stop)(std::string_view line), CancellationToken token);
    // Lines told of a turn's end: the session is idle unless the client still sees a turn running.
    QCoro::Task<> settleEndedTurn(std::string sessionId);
    // What the pump left unread while a send gathered the session's first progress.
    QCoro::Task<> fetchSkippedProgress(std::string sessionId);

    std::shared_ptr<CodexControlClientProtocol> m_client;
    std::shared_ptr<CodexSessionEventBuffer> m_buffer;
    AsyncStream<CodexSessionEvent> m_progressEvents;
    LiveTraceRecorderPtr m_trace;
    State m_state;
    std::string m_defaultPermission = "default";
    std::optional<std::string> m_pendingPermission;
    CodexRunOptions m_runOptions{kDefaultModel, kDefaultReasoningEffort, std::nullopt};
    std::string m_defaultSessionPath;
    std::string m_lazySessionPath;
    // The active session's pump; none while no session is active.
    std::shared_ptr<CodexProgressPump> m_pump;
    // Counts the turns the service started, so that a turn's end seen before a newer turn started
    // does not settle the newer one.
    uint64_t m_turnGeneration = 0;
    std::shared_ptr<CodexPumpHolds> m_pumpHolds = std::make_shared<CodexPumpHolds>();
    Timing m_timing;
};
