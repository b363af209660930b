// The session card's Codex settings: the permission profile, the model, reasoning effort and
// fast mode, and the list of models. A change shows in the panel at once, goes to the tool
// service (it applies to the next Codex turn), comes back by a refresh, and, while connected,
// is told to the voice model with a fixed prompt; a refused change puts the old values back
// and says why in the conversation. Never fails to the caller. Main thread.
#pragma once

#include "Backend/Store/CodexSessionPanelState.h"
#include "Backend/Store/LiveRoadContext.h"
#include "JSON/JSONValue.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class CodexPanelRefresh;
class ManualChangePrompt;

class CodexRunSettings : public QObject {
    Q_OBJECT

public:
    // Where the model list comes from when Codex cannot list it; none: nothing usable.
    using ModelsCache = std::function<std::optional<std::vector<JSONValue>>()>;

    // modelsCache empty: the Codex models cache file of the user.
    CodexRunSettings(LiveRoadContext context, CodexSessionPanelState &panel, CodexPanelRefresh &refresh,
                     ManualChangePrompt &prompt, ModelsCache modelsCache = {}, QObject *parent = nullptr);

    // The same profile again does nothing.
    QCoro::Task<> setCodexPermission(CodexSessionPanelState::PermissionProfile profile);
    QCoro::Task<> refreshCodexModels();
    // A patch of the model tool's keys: "model" (text), "reasoning" (text), "fast_mode" (bool).
    QCoro::Task<> updateCodexModelSettings(JSONValue::Object patch);
    QCoro::Task<> setCodexReasoning(CodexSessionPanelState::ReasoningEffort effort);

    // The prompt texts the voice model receives.
    static std::string permissionPromptText(CodexSessionPanelState::PermissionProfile profile);
    static std::string modelPromptText(const std::string &modelId, CodexSessionPanelState::ReasoningEffort effort,
                                       bool fastMode);

private:
    QCoro::Task<> notifyManualPermissionChange(CodexSessionPanelState::PermissionProfile profile);
    QCoro::Task<> notifyManualModelChange();

    LiveRoadContext m_context;
    CodexSessionPanelState &m_panel;
    CodexPanelRefresh &m_refresh;
    ManualChangePrompt &m_prompt;
    ModelsCache m_modelsCache;
};
