// The progress pump of the active Codex session: listens to the client's event
// stream of that session and passes each change on as progress lines, into the
// event buffer and onto the tool service's progress stream. The service owns the
// current pump and replaces it whenever another session becomes active.
//
// Main thread, like the tool service. The running pump holds itself (shared
// owner), never the service: a replaced pump ends at its next step.
#pragma once

#include "Backend/Tools/CodexPumpHolds.h"
#include "Codex/CodexControlClientProtocol.h"
#include "Codex/CodexSessionEventBuffer.h"
#include "Async/AsyncStream.h"
#include "Async/Cancellation.h"
#include "Trace/LiveTrace.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class CodexProgressPump : public std::enable_shared_from_this<CodexProgressPump> {
public:
    struct Outputs {
        std::shared_ptr<CodexSessionEventBuffer> buffer;
        AsyncStream<CodexSessionEvent> progress;
        LiveTraceRecorderPtr trace;
        std::shared_ptr<CodexPumpHolds> holds;
        // Told the session's id when lines passed on say that a turn ended: the service settles its
        // view of the session's turn (the pump itself keeps no state of the service).
        std::function<void(const std::string &sessionId)> onTurnEnded;
    };

    // Subscribes to the session and starts pumping.
    static std::shared_ptr<CodexProgressPump> start(std::shared_ptr<CodexControlClientProtocol> client,
                                                    std::string sessionId, Outputs outputs);
    CodexProgressPump(const CodexProgressPump &) = delete;
    CodexProgressPump &operator=(const CodexProgressPump &) = delete;

    const std::string &sessionId() const { return m_sessionId; }
    // Stops at the next step; the event being passed on at that moment may still arrive.
    void cancel() { m_cancel.cancel(); }
    bool isCancelled() const { return m_cancel.token().isCancelled(); }

    // Reads the session's unread lines and passes on those not passed on before, as for a change:
    // also what the pump left to a send that gathered the first progress of its turn.
    QCoro::Task<> passUnreadProgress();

private:
    struct PrivateTag { };

public:
    CodexProgressPump(PrivateTag, std::shared_ptr<CodexControlClientProtocol> client, std::string sessionId,
                      Outputs outputs);

private:
    QCoro::Task<> run(AsyncStream<CodexSessionEvent> events);
    static QCoro::Task<std::optional<CodexSessionEvent>> nextEvent(AsyncStream<CodexSessionEvent> events,
                                                                   CancellationToken token);
    void pass(const CodexSessionEvent &event);

    std::shared_ptr<CodexControlClientProtocol> m_client;
    std::string m_sessionId;
    Outputs m_outputs;
    CancellationSource m_cancel;
};
