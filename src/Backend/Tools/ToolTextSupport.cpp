/*
 * Gives the tool service its text, number and path primitives. Trimming, splitting and number
 * reading are handed on to CodexText, while progress text is cut into clean lines and matched
 * against a fixed phrase table to detect the end of a turn or of a wait. The functions share no
 * mutable state and can be called in any order.
 */
#include "Backend/Tools/ToolTextSupport.h"

#include "Codex/CodexText.h"
#include "Trace/GraphemeText.h"

#include <QDir>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <set>

namespace ToolText {

// The tool service reads its texts byte for byte: bytes that are not UTF-8 stay as they are.
std::string trimmed(std::string_view text)
{
    return CodexText::trimmed(text, CodexText::BadUTF8::kept);
}

std::vector<std::string> splitAtWhitespace(std::string_view text)
{
    return CodexText::whitespaceWords(text, CodexText::BadUTF8::kept);
}

std::vector<std::string> splitAtLineBreaks(std::string_view text)
{
    return CodexText::splitAtLineBreaks(text);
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
    // insert() reports false for a line already seen, so {a, b, a} becomes {a, b}. The comparison
    // is exact, including case.
    for (const auto &line : lines)
        if (seen.insert(line).second)
            out.push_back(line);
    return out;
}

namespace {

// The first five end a turn; all six end the wait for a new turn's first progress.
constexpr std::array<std::string_view, 6> kProgressPhrases{"codex completed",
                                                           "completed the task",
                                                           "codex task failed",
                                                           "codex task was interrupted",
                                                           "codex finished and is idle",
                                                           "waitingonapproval"};
// Counts from the front of the table, so a new turn-ending phrase must go before
// "waitingonapproval" and this number must grow with it.
constexpr size_t kTurnEndPhraseCount = 5;

bool containsPhrase(std::string_view line, size_t phraseCount)
{
    // Only the line is lower-cased, so the phrases in the table must be written in lower case or
    // they can never match.
    const std::string lower = lowercased(line);
    return std::any_of(kProgressPhrases.begin(), kProgressPhrases.begin() + phraseCount,
                       [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

}  // namespace

bool endsTurn(std::string_view line)
{
    return containsPhrase(line, kTurnEndPhraseCount);
}

bool endsInitialWait(std::string_view line)
{
    return containsPhrase(line, kProgressPhrases.size());
}

bool isTerminalProgressText(std::string_view text)
{
    const auto lines = progressLines(text);
    return std::any_of(lines.begin(), lines.end(), [](const std::string &line) { return endsTurn(line); });
}

std::string quotedInput(std::string_view text, size_t limit)
{
    const std::string_view prefix = graphemePrefix(text, limit);
    // Equal sizes mean nothing was cut, so a text of exactly the limit gets no dots; 201 plain
    // letters with a limit of 200 become 200 letters and "...".
    if (prefix.size() == text.size())
        return std::string(text);
    return std::string(prefix) + "...";
}

std::string lowercased(std::string_view text)
{
    std::string out(text);
    // Only ASCII letters change. The bytes of multi-byte UTF-8 characters lie outside this range,
    // so the encoding and the length stay intact.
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
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which end was passed: max + 1 stays max.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

int64_t saturatingSub(int64_t a, int64_t b)
{
    int64_t r;
    // A difference overflows only when the signs differ, so a negative b means the top was passed:
    // 0 - min gives max.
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
        // The slash after the tilde is kept by substr(1), so those ending the home folder go
        // first: "/home/u/" and "~/a" give "/home/u/a", and a home of "/" gives "/a".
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
    // lexically_normal keeps a trailing slash, so "/a/b/../c/" is "/a/c/" before this loop and
    // "/a/c" after it. The size test preserves the root "/". Symbolic links are not followed.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

}  // namespace ToolText
