// The session picker's actions: the recent folders when the picker opens, a fresh session
// staged in a folder, and switching the active Codex session. While connected, a switch (or a
// staged folder) is told to the voice model so that it describes the now current session.
// Each action reports its own failure in the conversation and never fails to its caller.
// Main thread.
#pragma once

#include "Backend/Store/CodexSessionPanelState.h"
#include "Backend/Store/LiveRoadContext.h"
#include "Async/Cancellation.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>

#include <chrono>

class CodexPanelRefresh;
class ManualChangePrompt;

struct CodexPickerTiming {
    std::chrono::milliseconds recentSessions{5000};
    std::chrono::milliseconds sessionOpen{8000};
};

class CodexSessionPicker : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kPromptOpening =
        "[user manually switched to a different codex session]\nCurrent Session:\n";
    static constexpr const char *kPromptClosing = "\ndescribe the current sessions, and ask user what they want to do.";

    CodexSessionPicker(LiveRoadContext context, CodexSessionPanelState &panel, CodexPanelRefresh &refresh,
                       ManualChangePrompt &prompt, CodexPickerTiming timing = {}, QObject *parent = nullptr);

    // The picker is about to open: the folders with their recent sessions (the list keeps its
    // previous value when the search fails or takes longer than its limit).
    QCoro::Task<> refreshRecentSessions();
    // The next Codex session will be created in this folder.
    QCoro::Task<> createTemporaryCodexSession(CodexSessionPanelState::RecentFolder folder);
    QCoro::Task<> selectCodexSession(CodexSessionPanelState::RecentSession session);

    // While connected: replaces any pending switch prompt (and the pending progress flush).
    void scheduleManualSessionSwitchPrompt(bool includeInactive);

private:
    static QCoro::Task<> notifyManualSessionSwitch(QPointer<CodexSessionPicker> self, int64_t generation,
                                                   bool includeInactive, CancellationToken token);
    void traceRecord(LiveTraceLevel level, std::string_view message, TraceMetadata metadata) const;

    LiveRoadContext m_context;
    CodexSessionPanelState &m_panel;
    CodexPanelRefresh &m_refresh;
    ManualChangePrompt &m_prompt;
    CodexPickerTiming m_timing;
};
