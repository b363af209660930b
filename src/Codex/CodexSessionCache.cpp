/*
 * Keeps per-session state in maps keyed by session id, so that turns, permissions and history can
 * be known independently of a cached summary. The running turn is held both in its own map and in
 * the summary, and the methods that start or finish a turn update both. History lines carry a
 * revision that grows when their text changes; reading stores the revision seen, and a line is
 * unread again once its revision passes that mark. A resume's history waits apart until
 * takeResumeHistory merges it, which has to happen before the lines are read if they are to
 * include it.
 */
#include "Codex/CodexSessionCache.h"

#include "Codex/CodexText.h"

#include <algorithm>
#include <unordered_map>

using namespace CodexText;

void CodexSessionCache::cacheSummary(const CodexSessionSummary &summary)
{
    m_summaries[summary.sessionId] = summary;
    // A summary without a turn id leaves an id learned earlier in place, and activeTurnId goes on
    // returning it.
    if (summary.activeTurnId)
        m_activeTurnIds[summary.sessionId] = *summary.activeTurnId;
}

std::optional<CodexSessionSummary> CodexSessionCache::summary(const std::string &sessionId) const
{
    if (auto it = m_summaries.find(sessionId); it != m_summaries.end())
        return it->second;
    return std::nullopt;
}

bool CodexSessionCache::isRunning(const std::string &sessionId) const
{
    auto it = m_summaries.find(sessionId);
    return it != m_summaries.end() && it->second.isRunning();
}

std::optional<std::string> CodexSessionCache::activeTurnId(const std::string &sessionId) const
{
    // The turn map is asked first because it can know a turn for a session that has no summary, or
    // whose newer summary lacks the id.
    if (auto it = m_activeTurnIds.find(sessionId); it != m_activeTurnIds.end())
        return it->second;
    if (auto it = m_summaries.find(sessionId); it != m_summaries.end())
        return it->second.activeTurnId;
    return std::nullopt;
}

// A start without an id erases the previous one, so that the finished turn's id isn't reported for
// the new turn. Without a cached summary only the turn map changes.
void CodexSessionCache::markTurnStarted(const std::string &sessionId, const std::optional<std::string> &turnId)
{
    if (turnId)
        m_activeTurnIds[sessionId] = *turnId;
    else
        m_activeTurnIds.erase(sessionId);
    if (auto it = m_summaries.find(sessionId); it != m_summaries.end()) {
        it->second.state = "running";
        it->second.activeTurnId = turnId;
    }
}

void CodexSessionCache::markTurnFinished(const std::string &sessionId, const std::optional<std::string> &turnId)
{
    if (turnId) {
        // If "t2" is active and the end of "t1" arrives, nothing changes. A call without an id, or
        // with no active turn known, goes on and sets the session idle.
        const std::optional<std::string> active = activeTurnId(sessionId);
        if (active && *active != *turnId)
            return;
    }
    m_activeTurnIds.erase(sessionId);
    if (auto it = m_summaries.find(sessionId); it != m_summaries.end()) {
        it->second.state = "idle";
        it->second.activeTurnId.reset();
    }
}

void CodexSessionCache::applyThreadStatus(const std::string &sessionId, const std::string &state)
{
    auto it = m_summaries.find(sessionId);
    // A status alone doesn't create a summary: for an unknown session it is ignored, and a turn id
    // held for it stays.
    if (it == m_summaries.end())
        return;
    it->second.state = state;
    if (state != "running") {
        it->second.activeTurnId.reset();
        m_activeTurnIds.erase(sessionId);
    }
}

void CodexSessionCache::setPermission(const std::string &sessionId, const std::string &permission)
{
    m_permissions[sessionId] = permission;
}

std::optional<std::string> CodexSessionCache::permission(const std::string &sessionId) const
{
    if (auto it = m_permissions.find(sessionId); it != m_permissions.end())
        return it->second;
    return std::nullopt;
}

void CodexSessionCache::itemStarted(const std::string &itemId)
{
    // The steady clock is used so that a change of the system time can't distort the duration. A
    // second start of the same item restarts the measurement.
    m_itemStartedAt[itemId] = std::chrono::steady_clock::now();
}

std::optional<int64_t> CodexSessionCache::itemFallbackDuration(const JSONValue &item)
{
    if (hasNumberMember(item, "durationMs"))
        return std::nullopt;
    const auto itemId = stringMember(item, "id");
    if (!itemId)
        return std::nullopt;
    auto it = m_itemStartedAt.find(*itemId);
    if (it == m_itemStartedAt.end())
        return std::nullopt;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - it->second);
    // The start time is used up here, so a second call for the same item returns nothing.
    m_itemStartedAt.erase(it);
    // The cast cuts off fractions: an item that took 0.4 ms counts as 0 and is reported as 1.
    return std::max<int64_t>(1, elapsed.count());
}

void CodexSessionCache::recordHistoryLine(const std::string &sessionId, const std::optional<std::string> &key,
                                          const std::string &line)
{
    auto &entries = m_history[sessionId];
    // A line without a key gets an id from the current line count and its text: "done" arriving
    // after two lines becomes "synthetic:2:done".
    const std::string id = key ? *key : "synthetic:" + std::to_string(entries.size()) + ":" + line;
    for (auto &entry : entries)
        if (entry.id == id) {
            // The same text under a known id is no change: the revision stays, so a line already
            // read isn't returned again. A new text keeps the line's place in the order.
            if (entry.line != line) {
                entry.line = line;
                ++entry.revision;
            }
            return;
        }
    // This check applies to keyed lines too: a new key whose text repeats the last line adds no
    // entry.
    if (!entries.empty() && entries.back().line == line)
        return;
    entries.push_back({id, line, 1});
    if (entries.size() > kHistoryCap) {
        const size_t excess = entries.size() - kHistoryCap;
        // The marks of dropped lines go with them, before the erase, while their ids can still be
        // read. Otherwise marks would pile up for lines that no longer exist.
        if (auto marks = m_readRevisions.find(sessionId); marks != m_readRevisions.end())
            for (size_t i = 0; i < excess; ++i)
                marks->second.erase(entries[i].id);
        entries.erase(entries.begin(), entries.begin() + ptrdiff_t(excess));
    }
}

// The incoming list decides which lines exist and in what order; an empty one leaves the session
// without lines. Revisions come from the stored entries, not from the incoming ones: a stored line
// at revision 2 stays at 2 if its text is the same and becomes 3 if it differs, so existing read
// marks keep their meaning.
void CodexSessionCache::mergeHistory(const std::string &sessionId, const std::vector<CodexHistoryEntry> &incoming)
{
    std::unordered_map<std::string, CodexHistoryEntry> index;
    if (auto it = m_history.find(sessionId); it != m_history.end())
        for (const auto &entry : it->second)
            index[entry.id] = entry;
    std::vector<CodexHistoryEntry> merged;
    merged.reserve(incoming.size());
    for (const auto &entry : incoming) {
        auto found = index.find(entry.id);
        if (found == index.end())
            merged.push_back({entry.id, entry.line, 1});
        else if (found->second.line == entry.line)
            merged.push_back(found->second);
        else
            merged.push_back({entry.id, entry.line, found->second.revision + 1});
    }
    m_history[sessionId] = std::move(merged);
}

void CodexSessionCache::seedResumeHistory(const std::string &sessionId, std::vector<CodexHistoryEntry> entries)
{
    m_resumeHistory[sessionId] = std::move(entries);
}

void CodexSessionCache::takeResumeHistory(const std::string &sessionId)
{
    auto it = m_resumeHistory.find(sessionId);
    if (it == m_resumeHistory.end())
        return;
    std::vector<CodexHistoryEntry> seeded = std::move(it->second);
    // Erased before the merge, so a resume's history is applied once and can't later overwrite
    // lines recorded since.
    m_resumeHistory.erase(it);
    mergeHistory(sessionId, seeded);
}

std::vector<CodexHistoryEntry> CodexSessionCache::historyEntries(const std::string &sessionId) const
{
    auto it = m_history.find(sessionId);
    return it == m_history.end() ? std::vector<CodexHistoryEntry>{} : it->second;
}

std::vector<std::string> CodexSessionCache::collectUnreadLines(const std::string &sessionId, int64_t after)
{
    std::vector<std::string> lines;
    auto it = m_history.find(sessionId);
    if (it == m_history.end())
        return lines;
    auto &marks = m_readRevisions[sessionId];
    const auto &entries = it->second;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto &entry = entries[i];
        bool unread;
        // A mark outranks the position: a line marked at revision 1 and now at 2 is unread even
        // before index after. Unmarked lines go by index: with four of them and after = 2, those
        // at 2 and 3 are returned and the first two stay unmarked.
        if (auto mark = marks.find(entry.id); mark != marks.end())
            unread = mark->second < entry.revision;
        else
            unread = entry.revision >= 1 && int64_t(i) >= after;
        if (!unread)
            continue;
        // Blank lines are marked as well, although they aren't returned, so they are not looked at
        // as unread each time.
        marks[entry.id] = entry.revision;
        if (!isBlank(entry.line))
            lines.push_back(entry.line);
    }
    return lines;
}

void CodexSessionCache::markRead(const std::string &sessionId, const std::vector<CodexHistoryEntry> &entries,
                                 bool replaceMarks)
{
    auto &marks = m_readRevisions[sessionId];
    if (replaceMarks)
        marks.clear();
    for (const auto &entry : entries) {
        auto &mark = marks[entry.id];
        // After the clear each mark starts at 0, so the maximum matters only for an id listed
        // twice: revisions 3 and then 2 leave 3. Without replacing, the last entry given sets the
        // mark.
        mark = replaceMarks ? std::max(mark, entry.revision) : entry.revision;
    }
}

// A resume history still waiting is left alone, and a later takeResumeHistory can bring its lines
// back.
void CodexSessionCache::forgetHistory(const std::string &sessionId)
{
    m_history.erase(sessionId);
    m_readRevisions.erase(sessionId);
}
