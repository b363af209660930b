/*
 * Keeps two per-session records that stop the same progress lines from being shown twice. Holds
 * are counted, so overlapping sends on one session each begin and end their own, and the skipped
 * mark lasts until the last one ends. Echo lines pile up in notePassedOn and are all consumed by
 * the next withoutEchoes for that session.
 */
#include "Backend/Tools/CodexPumpHolds.h"

#include "Codex/CodexText.h"

#include <algorithm>

namespace {

// The client joins unread lines with a line feed.
std::vector<std::string> joinedLines(const std::string &text)
{
    // Empty pieces are kept, so joining the result again restores the text: "a\n\nb" gives "a", ""
    // and "b", and an empty text gives one empty line.
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

}  // namespace

bool CodexPumpHolds::end(const std::string &sessionId)
{
    auto it = m_holds.find(sessionId);
    if (it == m_holds.end() || --it->second.count > 0)
        return false;
    const bool skipped = it->second.skipped;
    m_holds.erase(it);
    return skipped;
}

bool CodexPumpHolds::skip(const std::string &sessionId)
{
    auto it = m_holds.find(sessionId);
    if (it == m_holds.end())
        return false;
    it->second.skipped = true;
    return true;
}

void CodexPumpHolds::notePassedOn(const CodexSessionEvent &event)
{
    auto &echoes = m_echoes[event.sessionId];
    for (auto &line : joinedLines(event.line))
        if (!line.empty())
            echoes.push_back(std::move(line));
}

std::optional<CodexSessionEvent> CodexPumpHolds::withoutEchoes(std::optional<CodexSessionEvent> unread)
{
    if (!unread)
        return unread;
    auto it = m_echoes.find(unread->sessionId);
    if (it == m_echoes.end())
        return unread;
    std::vector<std::string> echoes = std::move(it->second);
    m_echoes.erase(it);
    std::vector<std::string> kept;
    for (auto &line : joinedLines(unread->line)) {
        // Each echo cancels one equal line: with "A" noted, an unread "A\nA\nB" becomes "A\nB".
        auto echo = std::find(echoes.begin(), echoes.end(), line);
        if (echo != echoes.end()) {
            echoes.erase(echo);
            continue;
        }
        kept.push_back(std::move(line));
    }
    if (kept.empty())
        return std::nullopt;
    unread->line = CodexText::join(kept, "\n");
    return unread;
}
