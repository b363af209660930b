#include "Backend/Tools/ToolTextSupport.h"

#include "Codex/CodexText.h"

#include <QDir>

#include <filesystem>
#include <limits>
#include <set>

namespace ToolText {

namespace {

// One decoded code point and its byte length; invalid bytes count as one unit of their own.
struct CodePoint {
    char32_t value;
    size_t length;
};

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
    return {0xFFFD, 1};
}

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

}  // namespace

std::string trimmed(std::string_view text)
{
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

std::vector<std::string> splitAtWhitespace(std::string_view text)
{
    std::vector<std::string> pieces;
    std::string current;
    for (size_t i = 0; i < text.size();) {
        auto cp = decodeAt(text, i);
        if (isWhitespace(cp.value)) {
            if (!current.empty())
                pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(i, cp.length));
        }
        i += cp.length;
    }
    if (!current.empty())
        pieces.push_back(std::move(current));
    return pieces;
}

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

std::vector<std::string> progressLines(std::string_view text)
{
    std::vector<std::string> lines;
    for (const auto &piece : splitAtLineBreaks(text)) {
        auto line = trimmed(piece);
        if (!line.empty())
            lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> uniqueLines(const std::vector<std::string> &lines)
{
    std::set<std::string, std::less<>> seen;
    std::vector<std::string> out;
    for (const auto &line : lines)
        if (seen.insert(line).second)
            out.push_back(line);
    return out;
}

std::string lowercased(std::string_view text)
{
    std::string out(text);
    for (auto &c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::optional<int64_t> integerValue(const JSONValue *value)
{
    return value ? CodexText::wholeNumber(*value) : std::nullopt;
}

std::optional<std::string> stringAt(const JSONValue *object, std::string_view key)
{
    return object ? CodexText::stringMember(*object, key) : std::nullopt;
}

std::optional<bool> boolAt(const JSONValue *object, std::string_view key)
{
    if (!object)
        return std::nullopt;
    if (const JSONValue *v = (*object)[key])
        return v->boolValue();
    return std::nullopt;
}

int64_t saturatingAdd(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

int64_t saturatingSub(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

std::string homeDirectory()
{
    return QDir::homePath().toStdString();
}

std::string expandTilde(std::string_view path, std::string_view home)
{
    if (path == "~")
        return std::string(home);
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
        std::string out(home);
        while (!out.empty() && out.back() == '/')
            out.pop_back();
        out.append(path.substr(1));
        return out;
    }
    return std::string(path);
}

std::string standardizedPath(std::string_view path)
{
    std::string out = std::filesystem::path(std::string(path)).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

}  // namespace ToolText
