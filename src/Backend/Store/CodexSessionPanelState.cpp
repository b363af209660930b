/*
 * Keeps the values behind the session card and translates Codex's records into them. Setters hand
 * their value to one shared helper, which compares, stores and then signals, so slots read the new
 * value. reset, applyRunOptions and applyModelList go through these same setters, and therefore
 * signal field by field instead of once for the whole update. The text functions derive what is
 * displayed from the stored fields on each call and change nothing.
 */
#include "Backend/Store/CodexSessionPanelState.h"

#include "Backend/Store/CodexModelOptions.h"

#include <QString>
#include <QStringList>

namespace {

// The write rule: store and notify only on a real change.
template <typename T, typename Signal> void write(CodexSessionPanelState *state, T &field, T value, Signal signal)
{
    // T is deduced from both field and value, so a setter's parameter must have exactly the
    // field's type. Comparing first keeps repeated refreshes with equal data silent.
    if (field == value)
        return;
    // Stored before the signal, because a directly connected slot runs inside the emit and reads
    // the field through its getter.
    field = std::move(value);
    emit(state->*signal)();
}

void replaceAll(QString &text, const char *from, const char *to)
{
    text.replace(QLatin1String(from), QLatin1String(to));
}

}  // namespace

// The fixed kinds ignore text; other puts it after the prefix, so other("compacting") gives "Codex
// compacting".
std::string CodexSessionPanelState::Lifecycle::statusText() const
{
    switch (kind) {
    case Kind::lazyTemporary:
        return "Codex Session \u00b7 standing by";
    case Kind::idle:
        return "Codex idle";
    case Kind::running:
        return "Codex working";
    case Kind::waitingOnApproval:
        return "Codex waiting for approval";
    case Kind::other:
        return "Codex " + text;
    }
    // Reached only if kind holds a value outside the enum; each listed kind returns above.
    return "Codex " + text;
}

std::string_view CodexSessionPanelState::permissionRawValue(PermissionProfile profile)
{
    switch (profile) {
    case PermissionProfile::defaultPermission:
        return "default";
    case PermissionProfile::autoReview:
        return "auto_review";
    case PermissionProfile::fullAccess:
        return "full_access";
    }
    return "default";
}

// Searches through permissionRawValue, so both directions share one set of texts. A new profile
// must also join the list here, or its text gives nullopt. "Full_Access" gives nullopt too, since
// case counts.
std::optional<CodexSessionPanelState::PermissionProfile>
CodexSessionPanelState::permissionFromRawValue(std::string_view text)
{
    for (PermissionProfile profile :
         {PermissionProfile::defaultPermission, PermissionProfile::autoReview, PermissionProfile::fullAccess}) {
        if (permissionRawValue(profile) == text)
            return profile;
    }
    return std::nullopt;
}

void CodexSessionPanelState::setLifecycle(Lifecycle lifecycle)
{
    write(this, m_lifecycle, std::move(lifecycle), &CodexSessionPanelState::lifecycleChanged);
}

void CodexSessionPanelState::setTitle(std::string title)
{
    write(this, m_title, std::move(title), &CodexSessionPanelState::titleChanged);
}

void CodexSessionPanelState::setSubtitle(std::string subtitle)
{
    write(this, m_subtitle, std::move(subtitle), &CodexSessionPanelState::subtitleChanged);
}

void CodexSessionPanelState::setLastAgentText(std::optional<std::string> text)
{
    write(this, m_lastAgentText, std::move(text), &CodexSessionPanelState::lastAgentTextChanged);
}

void CodexSessionPanelState::setToolItems(std::vector<std::string> items)
{
    write(this, m_toolItems, std::move(items), &CodexSessionPanelState::toolItemsChanged);
}

void CodexSessionPanelState::setSessionId(std::optional<std::string> sessionId)
{
    write(this, m_sessionId, std::move(sessionId), &CodexSessionPanelState::sessionIdChanged);
}

void CodexSessionPanelState::setSessionPath(std::optional<std::string> path)
{
    write(this, m_sessionPath, std::move(path), &CodexSessionPanelState::sessionPathChanged);
}

void CodexSessionPanelState::setPermission(PermissionProfile permission)
{
    write(this, m_permission, permission, &CodexSessionPanelState::permissionChanged);
}

void CodexSessionPanelState::setModelId(std::string modelId)
{
    write(this, m_modelId, std::move(modelId), &CodexSessionPanelState::modelIdChanged);
}

void CodexSessionPanelState::setReasoning(ReasoningEffort reasoning)
{
    write(this, m_reasoning, reasoning, &CodexSessionPanelState::reasoningChanged);
}

void CodexSessionPanelState::setFastMode(bool fastMode)
{
    write(this, m_fastMode, fastMode, &CodexSessionPanelState::fastModeChanged);
}

void CodexSessionPanelState::setModelOptions(std::vector<ModelOption> options)
{
    write(this, m_modelOptions, std::move(options), &CodexSessionPanelState::modelOptionsChanged);
}

void CodexSessionPanelState::setFolders(std::vector<RecentFolder> folders)
{
    write(this, m_folders, std::move(folders), &CodexSessionPanelState::foldersChanged);
}

// Uses the setters, so fields already at their default stay silent. Signals leave in the order
// below: a slot directly connected to lifecycleChanged still reads the old title and session id.
void CodexSessionPanelState::reset()
{
    setLifecycle(Lifecycle::lazyTemporary());
    setTitle(kDefaultTitle);
    setSubtitle(kDefaultSubtitle);
    setLastAgentText(std::nullopt);
    setToolItems({});
    setSessionId(std::nullopt);
    setSessionPath(std::nullopt);
    setPermission(PermissionProfile::defaultPermission);
    setModelId(kDefaultModelId);
    setReasoning(kDefaultReasoning);
    setFastMode(false);
    setModelOptions({});
    setFolders({});
}

// Absent parts are reset, not kept: options with no model, an unknown effort and the tier
// "priority" give gpt-5.5, high and fast, whatever the panel held before.
void CodexSessionPanelState::applyRunOptions(const std::optional<CodexRunOptions> &options)
{
    if (!options)
        return;
    setModelId(options->model.value_or(kDefaultModelId));
    // Stays empty both for a missing effort and for a text fromRawValue does not know, so one
    // fallback serves both.
    std::optional<ReasoningEffort> effort;
    if (options->reasoningEffort)
        effort = CodexReasoningEfforts::fromRawValue(*options->reasoningEffort);
    setReasoning(effort.value_or(kDefaultReasoning));
    setFastMode(options->serviceTier == "priority");
}

void CodexSessionPanelState::applyModelList(const std::vector<JSONValue> &entries)
{
    setModelOptions(CodexModelOptions::modelOptions(entries));
}

// With an empty list, or a model the list lacks, the loop finds nothing and the card still has the
// id to show.
std::string CodexSessionPanelState::selectedModelDisplayName() const
{
    for (const ModelOption &option : m_modelOptions) {
        if (option.id == m_modelId)
            return option.displayName;
    }
    return m_modelId;
}

// Built from the id, not from the option's display name, so it does not depend on the model list.
std::string CodexSessionPanelState::modelSummaryText() const
{
    return prettyModelName(m_modelId) + " " + std::string(CodexReasoningEfforts::label(m_reasoning));
}

std::string CodexSessionPanelState::prettyModelName(std::string_view modelId)
{
    QString text = QString::fromUtf8(modelId.data(), qsizetype(modelId.size()));
    if (text.startsWith(QLatin1String("gpt-")))
        text.remove(0, 4);
    // Longest suffix first: were "-codex" replaced before "-codex-spark", "5.3-codex-spark" would
    // end as "5.3 Codex Spark" instead of "5.3 Spark". The bare "-" comes last because the
    // patterns above need their hyphens.
    replaceAll(text, "-codex-spark", " Spark");
    replaceAll(text, "-codex", " Codex");
    replaceAll(text, "-mini", " Mini");
    replaceAll(text, "-", " ");
    // Skipping empty parts guarantees that front() below has a character, even for an id with
    // doubled hyphens.
    QStringList pieces = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (QString &piece : pieces) {
        // Pieces that start with a digit keep their case, so "4o" stays "4o".
        if (piece.front().isNumber())
            continue;
        // One word per piece: first letter up, the rest down.
        piece = piece.left(1).toUpper() + piece.mid(1).toLower();
    }
    return pieces.join(QLatin1Char(' ')).toStdString();
}
