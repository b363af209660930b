// The Codex panel's side of the store: the poll that copies the tool service's state into the
// panel every 2 s, the refresh it runs (also after each panel action, after the model's
// permission and model tools, and at teardown), and the rules that turn Codex history and
// progress lines into the panel's agent text, tool lines and status line. The panel follows
// the tool service whether or not a live session is connected. Main thread.
#pragma once

#include "Backend/Store/CodexSessionPanelState.h"
#include "Backend/Store/StoreTasks.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Codex/CodexRecords.h"
#include "Async/Cancellation.h"
#include "Trace/LiveTrace.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CodexPanelRefresh : public QObject {
    Q_OBJECT

public:
    static constexpr int64_t kHistoryLinesPerRefresh = 80;
    static constexpr size_t kToolItemsShown = 3;

    // pollSlot: where the poll's task is kept (the store's, which a teardown leaves alone).
    CodexPanelRefresh(CodexSessionPanelState &panel, std::shared_ptr<CodexAppToolService> service,
                      CancellableTaskSlot &pollSlot,
                      std::chrono::milliseconds pollPeriod = std::chrono::milliseconds(2000),
                      QObject *parent = nullptr);
    ~CodexPanelRefresh() override;

    // Replaces the running poll; the first refresh comes one period after the start.
    void startCodexPollTask();
    void stopCodexPollTask();
    // One refresh from the tool service; never fails.
    QCoro::Task<> refreshCodexPanel();
    // The teardown's: every panel field back to its default, then a refresh.
    QCoro::Task<> resetAndRefresh();

    void applyToolServiceSnapshot(const CodexAppToolService::State &state, std::string_view permission,
                                  const std::optional<CodexRunOptions> &runOptions);
    void applyHistoryLinesToPanel(const std::vector<std::string> &lines);
    // A progress line of the active session: its agent text shows at once (also as the status
    // line), its tool lines join the last three.
    void applyProgressLineToPanel(const CodexSessionEvent &event);
    void addPanelToolItem(std::string item);

    // The folder of the lazily created default session, adopted from the tool service.
    const std::optional<std::string> &lazyDefaultSessionPath() const { return m_lazyDefaultSessionPath; }
    void setLazyDefaultSessionPath(std::optional<std::string> path) { m_lazyDefaultSessionPath = std::move(path); }

    // Line rules.
    static std::string codexStatusText(const CodexAppToolService::SessionLifecycle &lifecycle,
                                       std::string_view currentSubtitle);
    // The pieces between line feeds ("\r\n" counts as one break), trimmed, empty ones dropped.
    static std::vector<std::string> panelLines(std::string_view text);
    static std::optional<std::string> agentText(std::string_view piece);
    static std::optional<std::string> toolItemText(std::string_view piece);
    static CodexSessionPanelState::PermissionProfile permissionProfile(std::string_view wireValue);

signals:
    // A refresh has been applied (tests and benchmarks wait on it).
    void refreshed();

private:
    static QCoro::Task<> pollLoop(QPointer<CodexPanelRefresh> self, std::chrono::milliseconds period,
                                  CancellationToken stop);

    CodexSessionPanelState &m_panel;
    std::shared_ptr<CodexAppToolService> m_service;
    CancellableTaskSlot &m_pollSlot;
    std::chrono::milliseconds m_pollPeriod;
    std::optional<std::string> m_lazyDefaultSessionPath;
};
