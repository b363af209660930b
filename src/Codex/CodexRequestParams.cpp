#include "Codex/CodexRequestParams.h"

JSONValue::Object CodexRequestParams::permissionParams(const std::optional<std::string> &permission)
{
    if (permission == "auto_review")
        return {{"approvalsReviewer", JSONValue("auto_review")}};
    if (permission == "full_access")
        return {{"sandbox", JSONValue("danger-full-access")}};
    return {};
}

JSONValue::Object CodexRequestParams::threadRunParams(const std::optional<CodexRunOptions> &options)
{
    JSONValue::Object params;
    if (!options)
        return params;
    if (options->model)
        params["model"] = *options->model;
    if (options->serviceTier)
        params["serviceTier"] = *options->serviceTier;
    return params;
}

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
