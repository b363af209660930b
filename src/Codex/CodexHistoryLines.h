// The one-line texts of app-server items and finished turns that make up a
// session's history. Pure functions; any thread.
#pragma once

#include "JSON/JSONValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CodexHistoryLines {

// The text with runs of white space collapsed, cut to limit characters ("..." marks a cut).
std::optional<std::string> compactText(const std::optional<std::string> &text, int64_t limit);
// " Ns" rounded to whole seconds; empty without a positive duration.
std::string durationSuffix(std::optional<int64_t> ms);
// The last two components of a path.
std::string shortDisplayPath(std::string_view path);
// The line of a command, file change, tool call or search item; fallbackMs stands in for a missing durationMs.
std::optional<std::string> itemToolLine(const JSONValue &item, bool completed, std::optional<int64_t> fallbackMs);
std::optional<std::string> itemMessageText(const JSONValue &item);
std::optional<std::string> userMessageText(const JSONValue *content);
// The line of any finished item; none for items that show nothing.
std::optional<std::string> itemHistoryLine(const JSONValue &item);
// The line of a "turn/completed" notification.
std::string turnCompletedLine(const JSONValue &params);

}  // namespace CodexHistoryLines
