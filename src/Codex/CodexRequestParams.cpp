/*
 * Builds the JSON members that carry a user's permission and model choices into thread and turn
 * requests. A permission text is first mapped to one profile, from which the thread and the turn
 * form are both written, so the two can't disagree. The functions hold no state; their objects can
 * be joined with mergeInto, where the later value replaces an earlier one under the same key.
 */
#include "Codex/CodexRequestParams.h"

namespace {

// Commands run in the workspace sandbox and Codex asks before it leaves it; full access drops the
// sandbox; auto review lets Codex's reviewer answer in place of the user.
struct PermissionProfile {
    // These defaults are the "default" profile, and profileOf changes only what differs from it.
    // The sandbox has two spellings, one for each request form, which must change together.
    const char *approvalPolicy = "on-request";
    const char *approvalsReviewer = "user";
    const char *sandboxMode = "workspace-write";
    const char *sandboxPolicyType = "workspaceWrite";
};

// An absent permission equals neither text and so falls through to the defaults. "full_access"
// changes the sandbox alone: its approval policy stays "on-request" and its reviewer "user".
PermissionProfile profileOf(const std::optional<std::string> &permission)
{
    PermissionProfile profile;
    if (permission == "auto_review")
        profile.approvalsReviewer = "auto_review";
    else if (permission == "full_access") {
        profile.sandboxMode = "danger-full-access";
        profile.sandboxPolicyType = "dangerFullAccess";
    }
    return profile;
}

}  // namespace

JSONValue::Object CodexRequestParams::permissionParams(const std::optional<std::string> &permission)
{
    const PermissionProfile profile = profileOf(permission);
    return {{"approvalPolicy", JSONValue(profile.approvalPolicy)},
            {"approvalsReviewer", JSONValue(profile.approvalsReviewer)},
            {"sandbox", JSONValue(profile.sandboxMode)}};
}

JSONValue::Object CodexRequestParams::turnPermissionParams(const std::optional<std::string> &permission)
{
    const PermissionProfile profile = profileOf(permission);
    return {{"approvalPolicy", JSONValue(profile.approvalPolicy)},
            {"approvalsReviewer", JSONValue(profile.approvalsReviewer)},
            {"sandboxPolicy", JSONValue::object({{"type", profile.sandboxPolicyType}})}};
}

JSONValue::Object CodexRequestParams::threadRunParams(const std::optional<CodexRunOptions> &options)
{
    JSONValue::Object params;
    // No options at all gives an empty object, without a tier. Options that are present but empty
    // still name the tier: {"serviceTier": "default"}.
    if (!options)
        return params;
    if (options->model)
        params["model"] = *options->model;
    params["serviceTier"] = options->serviceTier.value_or(kNormalServiceTier);
    return params;
}

// Effort is added only here, not to the thread form. With just the effort "high" set, the result
// is {"serviceTier": "default", "effort": "high"}.
JSONValue::Object CodexRequestParams::turnRunParams(const std::optional<CodexRunOptions> &options)
{
    JSONValue::Object params = threadRunParams(options);
    if (options && options->reasoningEffort)
        params["effort"] = *options->reasoningEffort;
    return params;
}

JSONValue CodexRequestParams::turnInput(const std::string &text)
{
    return JSONValue::array(
        {JSONValue::object({{"type", "text"}, {"text", text}, {"text_elements", JSONValue(JSONValue::Array{})}})});
}

void CodexRequestParams::mergeInto(JSONValue::Object &target, const JSONValue::Object &extra)
{
    for (const auto &[k, v] : extra)
        target[k] = v;
}
