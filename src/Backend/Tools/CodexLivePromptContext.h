// The Codex part of the voice model's instructions: recent sessions and, when a
// session is active, its newest history. A plain value; thread-safe.
#pragma once

#include <optional>
#include <string>

struct CodexLivePromptContext {
    std::string recentSessions;
    std::optional<std::string> currentSession;

    // "Recent Sessions:" and the recent text, then "Current Session:" and the current text when there is one.
    std::string promptText() const;

    bool operator==(const CodexLivePromptContext &) const = default;
};

// The service's fixed lines about its tools, joined by line feeds.
std::string codexToolInstructions();
