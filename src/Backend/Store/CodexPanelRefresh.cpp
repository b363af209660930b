/*
 * Mirrors the tool service's state into the panel and sorts Codex text into agent text and tool
 * lines. The poll loop sleeps, then awaits a refresh. A refresh applies the service's snapshot
 * and, for an active session, then replaces the agent text and tool lines from the history.
 * Progress lines change the same panel fields between refreshes, so both paths share the splitting
 * and sorting rules. The poll loop and the refresh hold a QPointer and check it after waiting,
 * because the object may be destroyed while they are suspended.
 */
#include "Backend/Store/CodexPanelRefresh.h"

#include "Async/Outcome.h"
#include "Async/TimeoutRace.h"

#include <QString>

#include <array>

namespace {

constexpr std::string_view kAgentPrefix = "Codex: ";
constexpr std::array<std::string_view, 8> kExcludedPrefixes = {"User: ",
                                                               "Codex: ",
                                                               "Plan: ",
                                                               "Codex completed",
                                                               "Codex task",
                                                               "Codex waitingOnApproval",
                                                               "Approval approved:",
                                                               "Approval rejected:"};
constexpr std::array<std::string_view, 8> kToolPrefixes = {"Ran ",    "Failed ",  "Read ",   "Searched for ",
                                                           "Listed ", "Created ", "Edited ", "Calling "};

// Trimmed of Unicode white space and line breaks.
std::string trimmed(std::string_view text)
{
    // QString trims whole characters; a byte-wise trim would miss white space such as the no-break
    // space, which takes two bytes in UTF-8.
    return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toStdString();
}

bool beginsWithAny(std::string_view text, const std::array<std::string_view, 8> &prefixes)
{
    for (std::string_view prefix : prefixes)
        if (text.starts_with(prefix))
            return true;
    return false;
}

CodexSessionPanelState::Lifecycle panelLifecycle(const CodexAppToolService::SessionLifecycle &lifecycle)
{
    using Kind = CodexAppToolService::SessionLifecycle::Kind;
    using Lifecycle = CodexSessionPanelState::Lifecycle;
    switch (lifecycle.kind) {
    case Kind::idle:
        return Lifecycle::idle();
    case Kind::running:
        return Lifecycle::running();
    case Kind::waitingOnApproval:
        return Lifecycle::waitingOnApproval();
    case Kind::other:
        return Lifecycle::other(lifecycle.otherText);
    }
    // Reached only when the kind matches none of the cases above.
    return Lifecycle::other(lifecycle.otherText);
}

}  // namespace

CodexPanelRefresh::CodexPanelRefresh(CodexSessionPanelState &panel, std::shared_ptr<CodexAppToolService> service,
                                     CancellableTaskSlot &pollSlot, std::chrono::milliseconds pollPeriod,
                                     QObject *parent)
    : QObject(parent), m_panel(panel), m_service(std::move(service)), m_pollSlot(pollSlot), m_pollPeriod(pollPeriod)
{
}

CodexPanelRefresh::~CodexPanelRefresh()
{
    // The slot is borrowed and may outlive this object, so the poll has to be cancelled here; the
    // slot must still exist at this point.
    m_pollSlot.cancel();
}

void CodexPanelRefresh::startCodexPollTask()
{
    // The loop gets a QPointer and its own copy of the period, so it needs nothing from this
    // object while it sleeps. The task is not awaited; the token from replace() is what ends it.
    pollLoop(QPointer<CodexPanelRefresh>(this), m_pollPeriod, m_pollSlot.replace());
}

void CodexPanelRefresh::stopCodexPollTask()
{
    m_pollSlot.cancel();
}

QCoro::Task<> CodexPanelRefresh::pollLoop(QPointer<CodexPanelRefresh> self, std::chrono::milliseconds period,
                                          CancellationToken stop)
{
    for (;;) {
        // A sleep that fails comes back as an outcome instead of an exception, so control reaches
        // the check below and the loop ends quietly.
        QCoro::Task<Outcome<>> sleeping = awaitOutcome(sleepFor(period, stop));
        co_await std::move(sleeping);
        if (stop.isCancelled() || !self)
            co_return;
        // A refresh that takes long delays the next one: the period runs from its end.
        QCoro::Task<> refreshing = self->refreshCodexPanel();
        co_await std::move(refreshing);
    }
}

QCoro::Task<> CodexPanelRefresh::refreshCodexPanel()
{
    QPointer<CodexPanelRefresh> self(this);
    std::shared_ptr<CodexAppToolService> service = m_service;
    if (!service)
        co_return;
    // Adopted once: a path already held, from an earlier refresh or from the setter, is not
    // replaced.
    if (!m_lazyDefaultSessionPath)
        m_lazyDefaultSessionPath = service->lazySessionPath();
    const CodexAppToolService::State state = service->state();
    // A pending permission takes precedence over the default one.
    const std::string permission = service->pendingPermission().value_or(service->defaultPermission());
    std::optional<CodexRunOptions> runOptions = service->runOptions();
    if (runOptions->isEmpty())
        runOptions.reset();
    // Applied before the history is awaited, so title and status do not wait for that read.
    // Without an active session this call also clears the agent text and tool lines, and no
    // history is read.
    applyToolServiceSnapshot(state, permission, runOptions);
    if (state.isActive()) {
        QCoro::Task<std::vector<std::string>> reading = service->recentHistoryLines(kHistoryLinesPerRefresh);
        const std::vector<std::string> lines = co_await std::move(reading);
        // The members must not be touched if the object went away during the read.
        if (!self)
            co_return;
        applyHistoryLinesToPanel(lines);
    }
    // Also emitted when no session is active, but not when there is no service.
    emit refreshed();
}

QCoro::Task<> CodexPanelRefresh::resetAndRefresh()
{
    // Clearing comes first because codexStatusText can keep the current subtitle while Codex runs,
    // so an old one would survive the refresh. The lazy session path is held outside the panel and
    // stays.
    m_panel.reset();
    QCoro::Task<> refreshing = refreshCodexPanel();
    co_await std::move(refreshing);
}

void CodexPanelRefresh::applyToolServiceSnapshot(const CodexAppToolService::State &state, std::string_view permission,
                                                 const std::optional<CodexRunOptions> &runOptions)
{
    m_panel.setPermission(permissionProfile(permission));
    m_panel.applyRunOptions(runOptions);
    if (const std::optional<CodexAppToolService::ActiveSession> &active = state.active) {
        m_panel.setSessionId(active->id);
        m_panel.setSessionPath(active->path);
        m_panel.setTitle(active->title.empty() ? "Codex session" : active->title);
        m_panel.setLifecycle(panelLifecycle(active->lifecycle));
        m_panel.setSubtitle(codexStatusText(active->lifecycle, m_panel.subtitle()));
        return;
    }
    // With no active session the panel describes the lazy default one. Everything left from the
    // previous session is cleared here, since no history read follows to replace it.
    m_panel.setLifecycle(CodexSessionPanelState::Lifecycle::lazyTemporary());
    m_panel.setTitle("Codex Session");
    m_panel.setSessionId(std::nullopt);
    m_panel.setSessionPath(m_lazyDefaultSessionPath);
    m_panel.setSubtitle("");
    m_panel.setLastAgentText(std::nullopt);
    m_panel.setToolItems({});
}

void CodexPanelRefresh::applyHistoryLinesToPanel(const std::vector<std::string> &lines)
{
    // Starts empty, so a history without agent text clears the panel's. The last match wins, which
    // makes it the newest only if the lines come oldest first.
    std::optional<std::string> lastAgent;
    std::vector<std::string> items;
    for (const std::string &line : lines) {
        for (const std::string &piece : panelLines(line)) {
            if (std::optional<std::string> text = agentText(piece))
                lastAgent = std::move(text);
            if (std::optional<std::string> item = toolItemText(piece))
                items.push_back(std::move(*item));
        }
    }
    // Of five items the first two go and the last three stay. The size check keeps the iterator
    // arithmetic from reaching before the beginning of a shorter list.
    if (items.size() > kToolItemsShown)
        items.erase(items.begin(), items.end() - ptrdiff_t(kToolItemsShown));
    m_panel.setLastAgentText(std::move(lastAgent));
    m_panel.setToolItems(std::move(items));
}

void CodexPanelRefresh::applyProgressLineToPanel(const CodexSessionEvent &event)
{
    for (const std::string &piece : panelLines(event.line)) {
        if (std::optional<std::string> text = agentText(piece)) {
            // This call copies the text and the next one moves it away, so their order matters.
            m_panel.setLastAgentText(*text);
            m_panel.setSubtitle(std::move(*text));
        }
        if (std::optional<std::string> item = toolItemText(piece))
            addPanelToolItem(std::move(*item));
    }
}

void CodexPanelRefresh::addPanelToolItem(std::string item)
{
    std::vector<std::string> items = m_panel.toolItems();
    // An equal item is removed first, so a repeat moves to the end instead of showing twice: A, B,
    // C plus A gives B, C, A, while A, B, C plus D gives B, C, D.
    std::erase(items, item);
    items.push_back(std::move(item));
    if (items.size() > kToolItemsShown)
        items.erase(items.begin(), items.end() - ptrdiff_t(kToolItemsShown));
    m_panel.setToolItems(std::move(items));
}

std::string CodexPanelRefresh::codexStatusText(const CodexAppToolService::SessionLifecycle &lifecycle,
                                               std::string_view currentSubtitle)
{
    using Kind = CodexAppToolService::SessionLifecycle::Kind;
    switch (lifecycle.kind) {
    case Kind::idle:
        return "Codex is ready for the next instruction";
    case Kind::running:
        // An agent text written by a progress line stays while Codex runs.
        if (!currentSubtitle.empty() && currentSubtitle.find("Disconnected") == std::string_view::npos &&
            currentSubtitle.find("waiting") == std::string_view::npos)
            return std::string(currentSubtitle);
        // Reached with an empty subtitle or one like "Codex is waiting for your approval", whose
        // "waiting" keeps it from outlasting the approval.
        return "Codex is running\u2026";
    case Kind::waitingOnApproval:
        return "Codex is waiting for your approval";
    case Kind::other:
        return "Codex state: " + lifecycle.otherText;
    }
    return "Codex state: " + lifecycle.otherText;
}

std::vector<std::string> CodexPanelRefresh::panelLines(std::string_view text)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    // The index runs one past the last character so that the final piece is stored without a
    // closing line feed: "a\n\nb" gives "a" and "b", the empty middle piece being dropped.
    for (size_t i = 0; i <= text.size(); ++i) {
        // A carriage return and line feed are one character, which is no line feed.
        const bool lineFeed = i < text.size() && text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
        if (i < text.size() && !lineFeed)
            continue;
        std::string piece = trimmed(text.substr(start, i - start));
        if (!piece.empty())
            pieces.push_back(std::move(piece));
        start = i + 1;
    }
    return pieces;
}

std::optional<std::string> CodexPanelRefresh::agentText(std::string_view piece)
{
    // The prefix must stand at the very start, so callers pass pieces already trimmed: "Codex:
    // Done" gives "Done".
    if (!piece.starts_with(kAgentPrefix))
        return std::nullopt;
    std::string text = trimmed(piece.substr(kAgentPrefix.size()));
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> CodexPanelRefresh::toolItemText(std::string_view piece)
{
    const std::string text = trimmed(piece);
    if (text.empty() || beginsWithAny(text, kExcludedPrefixes))
        return std::nullopt;
    if (beginsWithAny(text, kToolPrefixes))
        return text;
    // Four characters go, the space included, because "Running " brings its own: "Run tests"
    // becomes "Running tests".
    if (text.starts_with("Run "))
        return "Running " + text.substr(4);
    return std::nullopt;
}

CodexSessionPanelState::PermissionProfile CodexPanelRefresh::permissionProfile(std::string_view wireValue)
{
    // A value the panel state does not recognise counts as the default permission.
    return CodexSessionPanelState::permissionFromRawValue(wireValue).value_or(
        CodexSessionPanelState::PermissionProfile::defaultPermission);
}
