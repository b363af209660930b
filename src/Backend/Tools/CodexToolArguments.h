// Reading and checking the JSON arguments of the Codex tools. Arguments come
// from a voice model: every malformed shape becomes a CodexToolError
// invalidArguments with a fixed text (or the decoder's own error for text that
// is not JSON), never a crash. Pure functions; thread-safe.
#pragma once

#include "JSON/JSONValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CodexToolArguments {

// The argument text as one JSON value. Throws CodexToolError (not UTF-8) or JSONDecodingError (not JSON).
JSONValue parse(std::string_view text);
// Throws invalidArguments "codex_app: arguments must be a JSON object." for anything but an object.
void requireObject(const JSONValue &arguments);
// A present, non-empty string (blanks pass); else invalidArguments "codex_app: `key` is required.".
std::string requiredString(const JSONValue &arguments, std::string_view key);
// An integer unchanged, a finite double in range with its fraction dropped; anything else is absent.
std::optional<int64_t> optionalInteger(const JSONValue &arguments, std::string_view key);
// The Bool under key, or the fallback for a missing key or any other type.
bool boolOr(const JSONValue &arguments, std::string_view key, bool fallback);
// The string under key, or nothing for a missing key or any other type.
std::optional<std::string> optionalString(const JSONValue &arguments, std::string_view key);
// "approve" or "reject" from "decision", trimmed and lower-cased; else invalidArguments.
std::string approvalDecision(const JSONValue &arguments);
// "default", "auto_review" or "full_access" from "permission", trimmed and lower-cased; else invalidArguments.
std::string permissionProfile(const JSONValue &arguments);

struct SetModelArguments {
    bool list = false;
    bool includeHidden = false;
    bool clear = false;
    // Trimmed; empty counts as no change.
    std::string model;
    // "reasoning", else "reasoning_effort", as given (checked by the action).
    std::optional<std::string> reasoning;
    std::optional<bool> fastMode;

    static SetModelArguments read(const JSONValue &arguments);
    // No clear, no model, no reasoning and no fast mode: the call only lists.
    bool changesNothing() const { return !clear && model.empty() && !reasoning && !fastMode; }
};

}  // namespace CodexToolArguments
