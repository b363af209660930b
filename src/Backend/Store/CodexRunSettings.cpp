/*
 * Carries out the user's manual changes of Codex permission and model settings, and loads the
 * model list. A change shows in the panel at once, then goes to the tool service; a failure
 * restores the old values, refreshes the panel and adds an error to the conversation. After a
 * success the panel is refreshed, and only then is the voice model told, provided a session is
 * connected. Code that resumes after a wait checks a QPointer before using members again.
 */
#include "Backend/Store/CodexRunSettings.h"

#include "Backend/Store/CodexPanelRefresh.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Backend/Store/LiveGeneration.h"
#include "Backend/Store/ManualChangePrompt.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Backend/Tools/CodexModelsCache.h"
#include "Async/Outcome.h"

namespace {

// Shared ending of both prompts; it starts with a line break because the texts before it end
// without one.
constexpr const char *kAppliesNext =
    "\nThis setting applies to the next Codex turn. Acknowledge briefly and continue with the user's latest intent.";

std::string_view permissionLabel(CodexSessionPanelState::PermissionProfile profile)
{
    switch (profile) {
    case CodexSessionPanelState::PermissionProfile::defaultPermission:
        return "Default";
    case CodexSessionPanelState::PermissionProfile::autoReview:
        return "Auto Review";
    case CodexSessionPanelState::PermissionProfile::fullAccess:
        return "Full Access";
    }
    return "Default";
}

// Holds the service by shared pointer, so it lives until the call finishes even if the settings
// object is gone. The returned JSON is dropped, leaving the caller only success or failure to
// examine.
QCoro::Task<> setModelOn(std::shared_ptr<CodexAppToolService> service, JSONValue patch)
{
    QCoro::Task<JSONValue> setting = service->setModel(std::move(patch));
    co_await std::move(setting);
}

}  // namespace

// An empty modelsCache function is replaced by one that loads the cache, so refreshCodexModels can
// call the member without a check.
CodexRunSettings::CodexRunSettings(LiveRoadContext context, CodexSessionPanelState &panel, CodexPanelRefresh &refresh,
                                   ManualChangePrompt &prompt, ModelsCache modelsCache, QObject *parent)
    : QObject(parent), m_context(std::move(context)), m_panel(panel), m_refresh(refresh), m_prompt(prompt),
      m_modelsCache(modelsCache ? std::move(modelsCache) : ModelsCache([] { return loadModelsCache(false); }))
{
}

std::string CodexRunSettings::permissionPromptText(CodexSessionPanelState::PermissionProfile profile)
{
    return "[user manually changed Codex permission]\nPermission: " +
        std::string(CodexSessionPanelState::permissionRawValue(profile)) + " (" +
        std::string(permissionLabel(profile)) + ")" + kAppliesNext;
}

std::string CodexRunSettings::modelPromptText(const std::string &modelId,
                                              CodexSessionPanelState::ReasoningEffort effort, bool fastMode)
{
    // For a model "m" with high effort and fast mode on, the second line reads "Run options: m,
    // high, fast_mode=true".
    return "[user manually changed Codex model settings]\nRun options: " + modelId + ", " +
        std::string(CodexReasoningEfforts::rawValue(effort)) + ", " +
        (fastMode ? "fast_mode=true" : "fast_mode=false") + kAppliesNext;
}

QCoro::Task<> CodexRunSettings::setCodexPermission(CodexSessionPanelState::PermissionProfile profile)
{
    QPointer<CodexRunSettings> self(this);
    // Choosing the permission already shown ends here, so it causes neither a service call nor a
    // prompt.
    if (m_panel.permission() == profile || !m_context.codexService)
        co_return;
    const CodexSessionPanelState::PermissionProfile previous = m_panel.permission();
    m_panel.setPermission(profile);
    // The error text is carried out of the handler because C++ does not allow co_await inside a
    // catch block, and the recovery below has to wait for a refresh.
    std::optional<std::string> failure;
    try {
        m_context.codexService->setPermission(std::string(CodexSessionPanelState::permissionRawValue(profile)));
    } catch (const std::exception &e) {
        failure = e.what();
    }
    if (failure) {
        // The old value returns at once; the refresh then overwrites it with what the service
        // reports, should the two differ.
        m_panel.setPermission(previous);
        QCoro::Task<> refreshing = m_refresh.refreshCodexPanel();
        co_await std::move(refreshing);
        if (self)
            m_context.conversation.append(ChatMessage::Kind::toolError,
                                          "Failed to update Codex permission: " + *failure);
        co_return;
    }
    QCoro::Task<> refreshing = m_refresh.refreshCodexPanel();
    co_await std::move(refreshing);
    if (!self)
        co_return;
    // Comes last, so the voice model hears only of a change the service accepted.
    QCoro::Task<> notifying = notifyManualPermissionChange(profile);
    co_await std::move(notifying);
}

QCoro::Task<> CodexRunSettings::refreshCodexModels()
{
    QPointer<CodexRunSettings> self(this);
    std::shared_ptr<CodexAppToolService> service = m_context.codexService;
    if (!service)
        co_return;
    // A failed request arrives as an outcome, which lets the code below fall back to the cache.
    QCoro::Task<Outcome<CodexModelList>> listing = awaitOutcome(service->client()->listModels(false));
    Outcome<CodexModelList> listed = co_await std::move(listing);
    if (!self)
        co_return;
    std::optional<std::vector<JSONValue>> models;
    if (listed) {
        models = std::move(listed.take().models);
    } else {
        // The cache is consulted only after a failed request. If it has nothing either, the
        // failure is traced and the panel keeps the list it had; a cache hit leaves no trace
        // record here.
        models = m_modelsCache();
        if (!models) {
            m_context.traceRecord(LiveTraceLevel::warning, "codex-panel", "Codex model list refresh failed",
                                  {{"error", redactedErrorDescription(listed.error())}});
            co_return;
        }
    }
    m_panel.applyModelList(*models);
}

QCoro::Task<> CodexRunSettings::updateCodexModelSettings(JSONValue::Object patch)
{
    QPointer<CodexRunSettings> self(this);
    std::shared_ptr<CodexAppToolService> service = m_context.codexService;
    if (!service)
        co_return;
    // Saved before the first setter, since these three values are what a failed call restores.
    const std::string savedModel = m_panel.modelId();
    const CodexSessionPanelState::ReasoningEffort savedReasoning = m_panel.reasoning();
    const bool savedFastMode = m_panel.fastMode();
    // A key that is absent or holds another type leaves its panel field alone. The patch itself
    // still goes to the service whole.
    if (auto model = patch.find("model"); model != patch.end() && model->second.stringValue())
        m_panel.setModelId(*model->second.stringValue());
    // Text that names no known effort shows as high in the panel.
    if (auto reasoning = patch.find("reasoning"); reasoning != patch.end() && reasoning->second.stringValue())
        m_panel.setReasoning(CodexReasoningEfforts::fromRawValue(*reasoning->second.stringValue())
                                 .value_or(CodexSessionPanelState::ReasoningEffort::high));
    if (auto fast = patch.find("fast_mode"); fast != patch.end() && fast->second.boolValue())
        m_panel.setFastMode(*fast->second.boolValue());

    // The patch is moved away here, so the lookups above have to come first. A failure becomes an
    // outcome, and the recovery can then wait for a refresh.
    QCoro::Task<Outcome<>> setting = awaitOutcome(setModelOn(service, JSONValue(std::move(patch))));
    Outcome<> set = co_await std::move(setting);
    if (!self)
        co_return;
    if (!set) {
        // All three fields are restored, including those the patch did not name; the refresh after
        // them brings in the service's own view.
        m_panel.setModelId(savedModel);
        m_panel.setReasoning(savedReasoning);
        m_panel.setFastMode(savedFastMode);
        QCoro::Task<> refreshing = m_refresh.refreshCodexPanel();
        co_await std::move(refreshing);
        if (self)
            m_context.conversation.append(ChatMessage::Kind::toolError,
                                          "Failed to update Codex model settings: " + redactedErrorDescription(set.error()));
        co_return;
    }
    QCoro::Task<> refreshing = m_refresh.refreshCodexPanel();
    co_await std::move(refreshing);
    if (!self)
        co_return;
    QCoro::Task<> notifying = notifyManualModelChange();
    co_await std::move(notifying);
}

QCoro::Task<> CodexRunSettings::setCodexReasoning(CodexSessionPanelState::ReasoningEffort effort)
{
    // Only the reasoning key is set, so the model and fast mode shown in the panel stay as they
    // are until the refresh.
    JSONValue::Object patch{{"reasoning", JSONValue(std::string(CodexReasoningEfforts::rawValue(effort)))}};
    // Not a coroutine itself: it hands on the task of the call, which owns the moved patch.
    return updateCodexModelSettings(std::move(patch));
}

QCoro::Task<> CodexRunSettings::notifyManualPermissionChange(CodexSessionPanelState::PermissionProfile profile)
{
    // Without a connection there is nobody to tell; the setting itself has already been applied.
    if (!m_context.connection.isConnected())
        co_return;
    // Read after the service call and the refresh, so it is the generation current at sending, not
    // the one at the user's click.
    const int64_t generation = m_context.generation.value();
    QCoro::Task<> sending =
        m_prompt.send(ManualChangePrompt::Kind::permission, permissionPromptText(profile), generation);
    co_await std::move(sending);
}

QCoro::Task<> CodexRunSettings::notifyManualModelChange()
{
    if (!m_context.connection.isConnected())
        co_return;
    const int64_t generation = m_context.generation.value();
    // The text is built from the panel after the refresh, so it names all three options even when
    // the patch changed just one.
    QCoro::Task<> sending =
        m_prompt.send(ManualChangePrompt::Kind::model,
                      modelPromptText(m_panel.modelId(), m_panel.reasoning(), m_panel.fastMode()), generation);
    co_await std::move(sending);
}
