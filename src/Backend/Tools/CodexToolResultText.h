// The plain-text forms of Codex tool results handed to the voice model, and the
// shared pieces the prompt context uses. Pure functions of their inputs (plus
// the clock and the home folder for ages and worktree paths); thread-safe.
#pragma once

#include "JSON/JSONValue.h"
#include "JSON/SnakeCaseJSONEncoder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CodexToolText {

// What the renderer reads besides the result: the home folder and the time "now".
struct Environment {
    std::string homeDirectory;
    JSONDate now;

    static Environment current();
};

std::string renderToolResult(const std::optional<std::string> &action, const JSONValue &result);
std::string renderToolResult(const std::optional<std::string> &action, const JSONValue &result,
                             const Environment &environment);

// Two to four lines of one session row.
std::vector<std::string> formatSessionLine(const JSONValue &session, const Environment &environment);
std::string sessionSummaryText(const JSONValue &session, const Environment &environment);
std::string historyPageHeader(std::string_view label, int64_t count, const JSONValue &result);
std::string relativeAgeText(const std::optional<std::string> &text, JSONDate now);
std::optional<std::string> cleanTitle(const std::optional<std::string> &text, size_t limit);
bool isCodexWorktreePath(std::string_view path, std::string_view homeDirectory);
std::string runOptionsText(const JSONValue *value);
std::string approvalRowText(const JSONValue &approval);

// ISO 8601 internet date-time, with or without fractional seconds; nothing when it is neither.
std::optional<JSONDate> parseInternetDateTime(std::string_view text);

}  // namespace CodexToolText
