// What the main window's Codex session card and session picker show: the current session, its
// status texts, newest agent text and tool lines, permission profile, model, reasoning effort
// and speed, the model choices and the recent folders. Main thread only; every field notifies
// only when it really changes (lists compared element by element).
#pragma once

#include "Backend/Store/CodexModelOption.h"
#include "Backend/Store/CodexReasoningEffort.h"
#include "Codex/CodexRecords.h"
#include "JSON/JSONValue.h"

#include <QDateTime>
#include <QObject>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CodexSessionPanelState : public QObject {
    Q_OBJECT

public:
    using ReasoningEffort = CodexReasoningEffort;
    using ModelOption = CodexModelOption;

    static constexpr const char *kDefaultTitle = "Codex Session";
    static constexpr const char *kDefaultSubtitle = "Waiting for the first task";
    static constexpr const char *kDefaultModelId = "gpt-5.5";
    static constexpr ReasoningEffort kDefaultReasoning = ReasoningEffort::high;

    struct Lifecycle {
        enum class Kind { lazyTemporary, idle, running, waitingOnApproval, other };
        Kind kind = Kind::lazyTemporary;
        std::string text;  // only for other

        static Lifecycle lazyTemporary() { return {}; }
        static Lifecycle idle() { return {Kind::idle, {}}; }
        static Lifecycle running() { return {Kind::running, {}}; }
        static Lifecycle waitingOnApproval() { return {Kind::waitingOnApproval, {}}; }
        static Lifecycle other(std::string text) { return {Kind::other, std::move(text)}; }
        // The status line of the session card.
        std::string statusText() const;
        bool operator==(const Lifecycle &) const = default;
    };

    enum class PermissionProfile { defaultPermission, autoReview, fullAccess };
    // "default", "auto_review", "full_access".
    static std::string_view permissionRawValue(PermissionProfile profile);
    // Exact match only.
    static std::optional<PermissionProfile> permissionFromRawValue(std::string_view text);

    struct RecentSession {
        std::string id;
        std::string title;
        std::string path;
        bool isRunning = false;
        std::optional<QDateTime> updatedAt;
        bool operator==(const RecentSession &) const = default;
    };

    struct RecentFolder {
        std::string path;
        std::string name;
        std::optional<std::string> git;
        std::vector<RecentSession> sessions;
        bool operator==(const RecentFolder &) const = default;
    };

    explicit CodexSessionPanelState(QObject *parent = nullptr) : QObject(parent) { }

    const Lifecycle &lifecycle() const { return m_lifecycle; }
    void setLifecycle(Lifecycle lifecycle);
    const std::string &title() const { return m_title; }
    void setTitle(std::string title);
    const std::string &subtitle() const { return m_subtitle; }
    void setSubtitle(std::string subtitle);
    const std::optional<std::string> &lastAgentText() const { return m_lastAgentText; }
    void setLastAgentText(std::optional<std::string> text);
    const std::vector<std::string> &toolItems() const { return m_toolItems; }
    void setToolItems(std::vector<std::string> items);
    const std::optional<std::string> &sessionId() const { return m_sessionId; }
    void setSessionId(std::optional<std::string> sessionId);
    const std::optional<std::string> &sessionPath() const { return m_sessionPath; }
    void setSessionPath(std::optional<std::string> path);
    PermissionProfile permission() const { return m_permission; }
    void setPermission(PermissionProfile permission);
    const std::string &modelId() const { return m_modelId; }
    void setModelId(std::string modelId);
    ReasoningEffort reasoning() const { return m_reasoning; }
    void setReasoning(ReasoningEffort reasoning);
    bool fastMode() const { return m_fastMode; }
    void setFastMode(bool fastMode);
    const std::vector<ModelOption> &modelOptions() const { return m_modelOptions; }
    void setModelOptions(std::vector<ModelOption> options);
    const std::vector<RecentFolder> &folders() const { return m_folders; }
    void setFolders(std::vector<RecentFolder> folders);

    // Every field back to its default, model choices and folders included.
    void reset();
    // The model, effort and speed a session runs with; none changes nothing. An absent model is
    // the default model, an unknown effort is high, and only the tier "priority" is fast.
    void applyRunOptions(const std::optional<CodexRunOptions> &options);
    // The menu entries from Codex's model list (first entry of an id wins).
    void applyModelList(const std::vector<JSONValue> &entries);

    // The display name of the first option with the current model id, else the id itself.
    std::string selectedModelDisplayName() const;
    // "5.5 High": the pretty model name and the effort's label.
    std::string modelSummaryText() const;
    // "gpt-5.3-codex-spark" → "5.3 Spark", "o3" → "O3".
    static std::string prettyModelName(std::string_view modelId);

signals:
    void lifecycleChanged();
    void titleChanged();
    void subtitleChanged();
    void lastAgentTextChanged();
    void toolItemsChanged();
    void sessionIdChanged();
    void sessionPathChanged();
    void permissionChanged();
    void modelIdChanged();
    void reasoningChanged();
    void fastModeChanged();
    void modelOptionsChanged();
    void foldersChanged();

private:
    Lifecycle m_lifecycle;
    std::string m_title = kDefaultTitle;
    std::string m_subtitle = kDefaultSubtitle;
    std::optional<std::string> m_lastAgentText;
    std::vector<std::string> m_toolItems;
    std::optional<std::string> m_sessionId;
    std::optional<std::string> m_sessionPath;
    PermissionProfile m_permission = PermissionProfile::defaultPermission;
    std::string m_modelId = kDefaultModelId;
    ReasoningEffort m_reasoning = kDefaultReasoning;
    bool m_fastMode = false;
    std::vector<ModelOption> m_modelOptions;
    std::vector<RecentFolder> m_folders;
};
