/*
 * Scans UTF-8 text for white space and line breaks, cuts it to a length, and reads typed members
 * from JSON values. The scanning helpers walk code point by code point through decodeAt, or over
 * UTF-16 units after decoding with Qt. Trimming and word splitting first pass through readAs,
 * which decides how invalid bytes are treated. Lengths are left to the grapheme functions. The
 * JSON readers report a missing or wrongly typed member as absent instead of throwing, and they
 * share no state.
 */
#include "Codex/CodexText.h"

#include "Trace/GraphemeText.h"

#include <QString>

#include <cmath>

namespace CodexText {

namespace {

// The explicit size keeps embedded zero bytes and views without a terminator intact. Qt turns
// invalid sequences into U+FFFD.
QString q(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// One decoded code point and its byte length; a byte that starts no sequence is a unit of its own.
struct CodePoint {
    char32_t value;
    size_t length;
};

// Requires i < s.size(). The length is at least 1, which is what lets the scanning loops end.
// Example: E2 80 A8 gives 0x2000 | 0 | 0x28 = U+2028, length 3.
CodePoint decodeAt(std::string_view s, size_t i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto bits = [&](size_t k) { return char32_t(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b0 < 0x80)
        return {b0, 1};
    if ((b0 & 0xE0) == 0xC0 && cont(1))
        return {(char32_t(b0 & 0x1F) << 6) | bits(1), 2};
    if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2))
        return {(char32_t(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
    if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
        return {(char32_t(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
    // A stray or cut-off sequence advances by one byte. U+FFFD is neither white space nor a line
    // break, so callers keep that byte as ordinary text.
    return {0xFFFD, 1};
}

// The text as UTF-8 that scans the same with either reading.
std::string readAs(std::string_view text, BadUTF8 bad)
{
    return bad == BadUTF8::kept ? std::string(text) : q(text).toStdString();
}

}  // namespace

bool isLineBreak(char32_t c)
{
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespace(char32_t c)
{
    if (c == 0x20 || c == 0x09 || isLineBreak(c))
        return true;
    return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trimmed(std::string_view original, BadUTF8 bad)
{
    // The view below points into this string, so it has to live until the end of the function.
    const std::string read = readAs(original, bad);
    const std::string_view text = read;
    size_t begin = 0;
    while (begin < text.size()) {
        auto cp = decodeAt(text, begin);
        if (!isWhitespace(cp.value))
            break;
        begin += cp.length;
    }
    // Scan forward, remembering the end of the last non-space code point.
    size_t end = begin;
    for (size_t i = begin; i < text.size();) {
        auto cp = decodeAt(text, i);
        i += cp.length;
        if (!isWhitespace(cp.value))
            end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

bool isBlank(std::string_view text)
{
    // Looking at single UTF-16 units is enough: the characters in isWhitespace all lie below
    // U+10000, and surrogates are not among them. Empty text counts as blank.
    for (QChar c : q(text))
        if (!isWhitespace(c.unicode()))
            return false;
    return true;
}

std::string lowercased(std::string_view text)
{
    return q(text).toLower().toStdString();
}

std::vector<std::string> whitespaceWords(std::string_view original, BadUTF8 bad)
{
    const std::string read = readAs(original, bad);
    const std::string_view text = read;
    std::vector<std::string> words;
    std::string current;
    for (size_t i = 0; i < text.size();) {
        auto cp = decodeAt(text, i);
        if (isWhitespace(cp.value)) {
            if (!current.empty())
                words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is built.
            current.clear();
        } else {
            current.append(text.substr(i, cp.length));
        }
        i += cp.length;
    }
    if (!current.empty())
        words.push_back(std::move(current));
    return words;
}

// The text after the last break is added too, so the result has at least one piece. "a\r\nb\n"
// gives "a", "b" and "", and empty text gives one empty piece.
std::vector<std::string> splitAtLineBreaks(std::string_view text)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        auto cp = decodeAt(text, i);
        if (isLineBreak(cp.value)) {
            pieces.emplace_back(text.substr(start, i - start));
            size_t next = i + cp.length;
            if (cp.value == 0x0D && next < text.size() && text[next] == '\n')
                ++next;  // CR LF is one break
            i = start = next;
            continue;
        }
        i += cp.length;
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

// With a break found, the part before it comes back through QString, so invalid bytes in it become
// U+FFFD. Without one the original bytes are returned.
std::string firstLine(std::string_view text)
{
    const QString s = q(text);
    for (qsizetype i = 0; i < s.size(); ++i)
        if (isLineBreak(s[i].unicode()))
            return s.left(i).toStdString();
    return std::string(text);
}

size_t characterCount(std::string_view text)
{
    return graphemeCount(text);
}

std::string characterPrefix(std::string_view text, size_t count)
{
    return std::string(graphemePrefix(text, count));
}

// A limit of 0 means no limit, which also keeps limit - 1 from wrapping around. With limit 5,
// "abcdefgh" becomes "abcd...".
std::string cutWithEllipsis(std::string_view text, size_t limit)
{
    if (limit == 0 || graphemeCount(text) <= limit)
        return std::string(text);
    return characterPrefix(text, limit - 1) + "...";
}

std::string join(const std::vector<std::string> &pieces, std::string_view separator)
{
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out.append(separator);
        out.append(pieces[i]);
    }
    return out;
}

std::optional<std::string> stringMember(const JSONValue &v, std::string_view key)
{
    if (const JSONValue *m = v[key])
        if (const std::string *s = m->stringValue())
            return *s;
    return std::nullopt;
}

// The array is not copied: the pointer is good only as long as v lives unchanged.
const JSONValue::Array *arrayMember(const JSONValue &v, std::string_view key)
{
    if (const JSONValue *m = v[key])
        return m->arrayValue();
    return nullptr;
}

// Tests for the presence of a number, so a value of 0 counts as well.
bool hasNumberMember(const JSONValue &v, std::string_view key)
{
    if (const JSONValue *m = v[key])
        return m->intCase() || m->doubleCase();
    return false;
}

std::optional<int64_t> wholeNumber(const JSONValue &v)
{
    if (auto i = v.intCase())
        return *i;
    // Converting a double that does not fit is undefined behaviour, so the checks come before the
    // cast. 2.9 gives 2 and -2.9 gives -2.
    if (auto d = v.doubleCase()) {
        if (!std::isfinite(*d))
            return std::nullopt;
        const double t = std::trunc(*d);
        // 2^63 itself is out of range; -2^63 is in.
        if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
            return std::nullopt;
        return int64_t(t);
    }
    return std::nullopt;
}

std::optional<int64_t> wholeNumberMember(const JSONValue &v, std::string_view key)
{
    if (const JSONValue *m = v[key])
        return wholeNumber(*m);
    return std::nullopt;
}

std::optional<std::string> trimmedStringMember(const JSONValue &v, std::string_view key)
{
    auto s = stringMember(v, key);
    if (!s)
        return std::nullopt;
    std::string t = trimmed(*s);
    if (t.empty())
        return std::nullopt;
    return t;
}

}  // namespace CodexText
