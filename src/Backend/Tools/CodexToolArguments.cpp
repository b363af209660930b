/*
 * Turns the JSON arguments of a tool call into one typed Action. Text goes through parse, a tool
 * name through actionForTool, and both results into readAction, which picks the struct by action
 * name and checks its fields; the one-argument readAction takes the name from the object itself.
 * Failed checks throw, so a returned Action has its required strings filled and its fixed words
 * normalized.
 */
#include "Backend/Tools/CodexToolArguments.h"

#include "Backend/Tools/ToolTextSupport.h"
#include "Codex/CodexToolError.h"

#include <array>
#include <utility>

namespace CodexToolArguments {

namespace {

// "current_session" has no tool name here; readAction accepts it, so it is reached by giving the
// action name directly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kToolTable{{
    {"codex_list_session", "list_session"},
    {"codex_new_session", "new_session"},
    {"codex_open_session", "open_session"},
    {"codex_send_message", "send_message"},
    {"codex_interrupt", "interrupt"},
    {"codex_get_history", "get_history"},
    {"codex_respond_approval", "respond_approval"},
    {"codex_set_permission", "set_permission"},
    {"codex_set_model", "set_model"},
}};

std::optional<std::string> optionalString(const JSONValue &arguments, std::string_view key)
{
    return ToolText::stringAt(&arguments, key);
}

// A present, non-empty string (blanks pass).
std::string requiredString(const JSONValue &arguments, std::string_view key)
{
    auto value = optionalString(arguments, key);
    if (!value || value->empty())
        throw CodexToolError::invalidArguments("codex_app: `" + std::string(key) + "` is required.");
    return std::move(*value);
}

// The fallback also applies when the key holds something boolAt does not read as a bool.
bool boolOr(const JSONValue &arguments, std::string_view key, bool fallback)
{
    return ToolText::boolAt(&arguments, key).value_or(fallback);
}

// Trimmed of white space and line breaks, lower-cased, and one of the allowed words.
template <size_t N>
std::string normalizedWord(const JSONValue &arguments, std::string_view key,
                           const std::array<std::string_view, N> &allowed, const char *errorText)
{
    // " Approve\n" comes out as "approve". A missing value and a word outside the list end in the
    // same error, so errorText should name the allowed words.
    if (auto raw = optionalString(arguments, key)) {
        auto word = ToolText::lowercased(ToolText::trimmed(*raw));
        for (std::string_view candidate : allowed)
            if (word == candidate)
                return word;
    }
    throw CodexToolError::invalidArguments(errorText);
}

constexpr std::array<std::string_view, 2> kDecisions{"approve", "reject"};
constexpr std::array<std::string_view, 3> kPermissions{"default", "auto_review", "full_access"};

}  // namespace

JSONValue parse(std::string_view text)
{
    // Checked ahead of decoding, so bad bytes get this fixed message rather than a decoder error.
    if (!isValidUTF8(text))
        throw CodexToolError::invalidArguments("codex_app: arguments must be valid UTF-8 JSON.");
    return JSONValue::decode(text);
}

std::optional<std::string> actionForTool(std::string_view toolName)
{
    for (const auto &[tool, action] : kToolTable)
        if (tool == toolName)
            return std::string(action);
    return std::nullopt;
}

SetModel SetModel::read(const JSONValue &arguments)
{
    // Nothing is required here: absent flags become false and an absent model stays empty, which
    // changesNothing relies on to recognize a call that only lists.
    SetModel out;
    out.list = boolOr(arguments, "list", false);
    out.includeHidden = boolOr(arguments, "include_hidden", false);
    out.clear = boolOr(arguments, "clear", false);
    if (auto model = optionalString(arguments, "model"))
        out.model = ToolText::trimmed(*model);
    // The second key is read only when the first gives no string; an empty "reasoning" still wins
    // over "reasoning_effort".
    out.reasoning = optionalString(arguments, "reasoning");
    if (!out.reasoning)
        out.reasoning = optionalString(arguments, "reasoning_effort");
    // Left optional, because an explicit false is a change while an absent value is not.
    out.fastMode = ToolText::boolAt(&arguments, "fast_mode");
    return out;
}

Action readAction(std::string_view action, const JSONValue &arguments)
{
    // Action names below are compared exactly, without the trimming and lower-casing that
    // decisions and permissions get.
    if (!arguments.objectValue())
        throw CodexToolError::invalidArguments("codex_app: arguments must be a JSON object.");
    if (action == "list_session")
        return ListSessions{};
    if (action == "new_session") {
        // Read before the message, so a call lacking both is told about the path first.
        std::string path = requiredString(arguments, "path");
        return NewSession{std::move(path), requiredString(arguments, "message")};
    }
    if (action == "open_session")
        return OpenSession{requiredString(arguments, "session_id")};
    if (action == "current_session")
        return CurrentSession{};
    if (action == "send_message") {
        std::string message = requiredString(arguments, "message");
        return SendMessage{std::move(message), boolOr(arguments, "abort", false)};
    }
    if (action == "interrupt")
        return Interrupt{};
    // Missing or non-integer values fall back to the newest-page defaults that the struct also
    // declares; numbers are passed on as given, without a range check here.
    if (action == "get_history")
        return GetHistory{ToolText::integerValue(arguments["last"]).value_or(100),
                          ToolText::integerValue(arguments["offset"]).value_or(0)};
    if (action == "respond_approval") {
        std::string decision =
            normalizedWord(arguments, "decision", kDecisions, "`decision` must be approve or reject.");
        // An absent approval id stays empty rather than becoming an error, leaving the choice of
        // approval to the code that carries out the action.
        return RespondApproval{std::move(decision), optionalString(arguments, "approval_id")};
    }
    if (action == "set_permission")
        return SetPermission{normalizedWord(arguments, "permission", kPermissions,
                                            "`permission` must be default, auto_review, or full_access.")};
    if (action == "set_model")
        return SetModel::read(arguments);
    throw CodexToolError::invalidArguments("codex_app: unsupported action `" + ToolText::quotedInput(action) + "`. ");
}

Action readAction(const JSONValue &arguments)
{
    // Tested here too, ahead of the name lookup, so a non-object gets this message and not the one
    // about a missing `action`.
    if (!arguments.objectValue())
        throw CodexToolError::invalidArguments("codex_app: arguments must be a JSON object.");
    return readAction(requiredString(arguments, "action"), arguments);
}

}  // namespace CodexToolArguments
