// Small text helpers of the Codex tool service: Unicode-aware trimming and line
// splitting over UTF-8, ASCII lower-casing, number reading from JSON values,
// saturating integer arithmetic and home-folder paths. Pure; thread-safe.
#pragma once

#include "JSON/JSONValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ToolText {

// The Codex text helpers' white space and line breaks, with bytes that are not UTF-8 kept as they are.
// Trims white space and line breaks at both ends.
std::string trimmed(std::string_view text);
// Pieces between white-space characters, empty pieces dropped.
std::vector<std::string> splitAtWhitespace(std::string_view text);
// Cuts at every line break (LF, CR, CR LF as one, VT, FF, NEL, LS, PS), empty pieces kept.
std::vector<std::string> splitAtLineBreaks(std::string_view text);
// Lines of a text: split at line breaks, each trimmed, empty ones dropped.
std::vector<std::string> progressLines(std::string_view text);
// Repetitions of an earlier line removed, first occurrences kept in place.
std::vector<std::string> uniqueLines(const std::vector<std::string> &lines);
std::string lowercased(std::string_view text);
// Progress phrases of Codex's history lines, matched in the lower-cased line: a line that tells of a
// turn's end (completed, failed, interrupted, idle), and one that ends the wait for a new turn's first
// progress (those, or a request for approval).
bool endsTurn(std::string_view line);
bool endsInitialWait(std::string_view line);
// Whether any progress line of the text tells of a turn's end.
bool isTerminalProgressText(std::string_view text);

// Outside input quoted in an error text: its first `limit` characters, followed by "..." when it was
// longer, so a huge argument never becomes a huge tool result.
std::string quotedInput(std::string_view text, size_t limit = 200);

// CodexText::wholeNumber and CodexText::stringMember over a value that may be missing.
std::optional<int64_t> integerValue(const JSONValue *value);
std::optional<std::string> stringAt(const JSONValue *object, std::string_view key);
std::optional<bool> boolAt(const JSONValue *object, std::string_view key);

int64_t saturatingAdd(int64_t a, int64_t b);
int64_t saturatingSub(int64_t a, int64_t b);

// The current user's home folder.
std::string homeDirectory();
// "~" and "~/..." expanded to the home folder; anything else unchanged.
std::string expandTilde(std::string_view path, std::string_view home);
// "." and ".." resolved lexically, no trailing slash.
std::string standardizedPath(std::string_view path);

}  // namespace ToolText
