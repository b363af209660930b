// The Codex tools' arguments, read once into typed values. Arguments come from
// a voice model: every malformed shape becomes a CodexToolError
// invalidArguments with a fixed text (or the decoder's own error for text that
// is not JSON), never a crash. Pure functions and plain values; any thread.
#pragma once

#include "JSON/JSONValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace CodexToolArguments {

// The argument text as one JSON value. Throws CodexToolError (not UTF-8) or JSONDecodingError (not JSON).
JSONValue parse(std::string_view text);
// The action behind one of the nine tool names ("codex_" + action); none for any other name.
std::optional<std::string> actionForTool(std::string_view toolName);

struct ListSessions { };
struct NewSession {
    std::string path;
    std::string message;
};
struct OpenSession {
    std::string sessionId;
};
struct CurrentSession { };
struct SendMessage {
    std::string message;
    bool abort = false;
};
struct Interrupt { };
struct GetHistory {
    int64_t last = 100;
    int64_t offset = 0;
};
struct RespondApproval {
    // "approve" or "reject".
    std::string decision;
    std::optional<std::string> approvalId;
};
struct SetPermission {
    // "default", "auto_review" or "full_access".
    std::string permission;
};
struct SetModel {
    bool list = false;
    bool includeHidden = false;
    bool clear = false;
    // Trimmed; empty counts as no change.
    std::string model;
    // "reasoning", else "reasoning_effort", as given (checked by the action).
    std::optional<std::string> reasoning;
    std::optional<bool> fastMode;

    static SetModel read(const JSONValue &arguments);
    // No clear, no model, no reasoning and no fast mode: the call only lists.
    bool changesNothing() const { return !clear && model.empty() && !reasoning && !fastMode; }
};

using Action = std::variant<ListSessions, NewSession, OpenSession, CurrentSession, SendMessage, Interrupt, GetHistory,
                            RespondApproval, SetPermission, SetModel>;

// The named action with its arguments, checked in the order they are read; throws invalidArguments
// for an argument object that is not an object, a failed check or an unknown action.
Action readAction(std::string_view action, const JSONValue &arguments);
// The raw entry's form: the object names its action under "action".
Action readAction(const JSONValue &arguments);

}  // namespace CodexToolArguments
