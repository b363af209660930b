// Small text and JSON reading helpers shared by the Codex client's files.
// Lengths count user-perceived characters; white space is Unicode white space.
#pragma once

#include "JSON/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CodexText {

std::string trimmed(std::string_view text);
bool isBlank(std::string_view text);
std::string lowercased(std::string_view text);
// Pieces between runs of white space, empty pieces dropped.
std::vector<std::string> whitespaceWords(std::string_view text);
// The part before the first line break (any Unicode newline).
std::string firstLine(std::string_view text);
size_t characterCount(std::string_view text);
std::string characterPrefix(std::string_view text, size_t count);
// Longer than limit: the first limit - 1 characters followed by "...".
std::string cutWithEllipsis(std::string_view text, size_t limit);
std::string join(const std::vector<std::string> &pieces, std::string_view separator);

// Members of a JSON object by type; absent for another type or a non-object.
std::optional<std::string> stringMember(const JSONValue &v, std::string_view key);
const JSONValue::Array *arrayMember(const JSONValue &v, std::string_view key);
bool hasNumberMember(const JSONValue &v, std::string_view key);
// A number member as a whole number: integers as they are, doubles truncated toward zero;
// absent when missing, not a number, not finite or out of the 64-bit range.
std::optional<int64_t> wholeNumberMember(const JSONValue &v, std::string_view key);
std::optional<int64_t> wholeNumber(const JSONValue &v);
// A text parameter trimmed; absent when missing, not text or blank.
std::optional<std::string> trimmedStringMember(const JSONValue &v, std::string_view key);

}  // namespace CodexText
