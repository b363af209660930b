// The model's Codex tool calls: each call becomes a conversation entry and a task of
// its own against the tool service; its result is recorded, checked by the fatal
// rule and sent back to the model. A newer call with the same id replaces an older
// one; a result that finds the session, the generation or its task changed is
// dropped. Main thread.
#pragma once

#include "Backend/Store/LiveRoadContext.h"
#include "JSON/JSONValue.h"
#include "Live/LiveEvent.h"
#include "Async/Cancellation.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

class LiveToolCalls : public QObject {
    Q_OBJECT

public:
    explicit LiveToolCalls(LiveRoadContext context, QObject *parent = nullptr);

    // Refreshes the Codex panel (set by the panel's owner); awaited after a permission or model call.
    std::function<QCoro::Task<>()> refreshCodexPanel;

    // Called by the event loop for the current session.
    void handleToolCall(const LiveFunctionCall &call, int64_t generation);

    // The message of a result that means Codex itself is unusable, or none.
    static std::optional<std::string> fatalToolErrorMessage(std::string_view output);
    static JSONValue toolCallLogFields(const LiveFunctionCall &call);
    static JSONValue toolResultLogFields(const LiveFunctionCall &call, std::string_view output);

signals:
    // A call's task ended (recorded, dropped or failed); tests wait on it.
    void toolTaskFinished(QString callId);

private:
    static QCoro::Task<> runLiveTool(QPointer<LiveToolCalls> self, LiveFunctionCall call, std::string token,
                                     std::string entryId, int64_t generation, CancellationToken cancelled,
                                     std::shared_ptr<CodexAppToolService> service);
    void finishToolTask(const std::string &callId, const std::string &token);

    LiveRoadContext m_context;
};
