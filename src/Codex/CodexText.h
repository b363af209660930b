// Small text and JSON reading helpers of the Codex client's files, also used by the
// Codex tool service. Lengths count user-perceived characters; white space is
// Unicode white space, line breaks included.
#pragma once

#include "JSON/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CodexText {

// How bytes that are not valid UTF-8 are read. replaced: the text is decoded first, invalid
// sequences becoming U+FFFD and a leading byte-order mark dropped. kept: the bytes are scanned
// as they are; a byte that starts no sequence stays and is not white space.
enum class BadUTF8 { replaced, kept };

bool isWhitespace(char32_t c);
// LF, VT, FF, CR, NEL, LS and PS.
bool isLineBreak(char32_t c);

std::string trimmed(std::string_view text, BadUTF8 bad = BadUTF8::replaced);
bool isBlank(std::string_view text);
std::string lowercased(std::string_view text);
// Pieces between runs of white space, empty pieces dropped.
std::vector<std::string> whitespaceWords(std::string_view text, BadUTF8 bad = BadUTF8::replaced);
// Cuts at every line break (CR LF as one), empty pieces kept; the bytes are kept as they are.
std::vector<std::string> splitAtLineBreaks(std::string_view text);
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
