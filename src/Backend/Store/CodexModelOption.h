// One entry of the session card's model menu. Plain value; equality covers every field.
#pragma once

#include "Backend/Store/CodexReasoningEffort.h"

#include <optional>
#include <string>
#include <vector>

struct CodexModelOption {
    std::string id;  // what Codex is sent
    std::string displayName;
    std::optional<CodexReasoningEffort> defaultReasoning;
    std::vector<CodexReasoningEffort> supportedReasoning;
    bool supportsFastMode = false;
    bool hidden = false;

    bool operator==(const CodexModelOption &) const = default;
};
