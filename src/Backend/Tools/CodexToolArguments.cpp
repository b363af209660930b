#include "Backend/Tools/CodexToolArguments.h"

#include "Backend/Tools/ToolTextSupport.h"
#include "Codex/CodexToolError.h"

namespace CodexToolArguments {

JSONValue parse(std::string_view text)
{
    if (!isValidUTF8(text))
        throw CodexToolError::invalidArguments("codex_app: arguments must be valid UTF-8 JSON.");
    return JSONValue::decode(text);
}

void requireObject(const JSONValue &arguments)
{
    if (!arguments.objectValue())
        throw CodexToolError::invalidArguments("codex_app: arguments must be a JSON object.");
}

std::string requiredString(const JSONValue &arguments, std::string_view key)
{
    auto value = optionalString(arguments, key);
    if (!value || value->empty())
        throw CodexToolError::invalidArguments("codex_app: `" + std::string(key) + "` is required.");
    return *value;
}

std::optional<int64_t> optionalInteger(const JSONValue &arguments, std::string_view key)
{
    return ToolText::integerValue(arguments[key]);
}

bool boolOr(const JSONValue &arguments, std::string_view key, bool fallback)
{
    return ToolText::boolAt(&arguments, key).value_or(fallback);
}

std::optional<std::string> optionalString(const JSONValue &arguments, std::string_view key)
{
    return ToolText::stringAt(&arguments, key);
}

std::string approvalDecision(const JSONValue &arguments)
{
    if (auto raw = optionalString(arguments, "decision")) {
        auto word = ToolText::lowercased(ToolText::trimmed(*raw));
        if (word == "approve" || word == "reject")
            return word;
    }
    throw CodexToolError::invalidArguments("`decision` must be approve or reject.");
}

std::string permissionProfile(const JSONValue &arguments)
{
    if (auto raw = optionalString(arguments, "permission")) {
        auto profile = ToolText::lowercased(ToolText::trimmed(*raw));
        if (profile == "default" || profile == "auto_review" || profile == "full_access")
            return profile;
    }
    throw CodexToolError::invalidArguments("`permission` must be default, auto_review, or full_access.");
}

SetModelArguments SetModelArguments::read(const JSONValue &arguments)
{
    SetModelArguments out;
    out.list = boolOr(arguments, "list", false);
    out.includeHidden = boolOr(arguments, "include_hidden", false);
    out.clear = boolOr(arguments, "clear", false);
    if (auto model = optionalString(arguments, "model"))
        out.model = ToolText::trimmed(*model);
    out.reasoning = optionalString(arguments, "reasoning");
    if (!out.reasoning)
        out.reasoning = optionalString(arguments, "reasoning_effort");
    out.fastMode = ToolText::boolAt(&arguments, "fast_mode");
    return out;
}

}  // namespace CodexToolArguments
