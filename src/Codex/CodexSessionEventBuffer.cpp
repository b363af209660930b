/*
 * Holds each session's progress events in arrival order, oldest at the front, behind one mutex
 * shared by all sessions. Events enter at the back through append, which also trims the front. A
 * reader can take lines out in one step with drain, or look with peek and later remove the
 * reported number with drop. Paging counts from the newest end instead and removes nothing.
 */
#include "Codex/CodexSessionEventBuffer.h"

#include <QString>

#include <algorithm>

namespace {

// Canonically equivalent forms (composed or decomposed accents) count as the same line.
bool sameLine(const std::string &a, const std::string &b)
{
    // Byte equality settles the common case without the cost of converting and normalizing both
    // texts.
    if (a == b)
        return true;
    const QString qa = QString::fromStdString(a).normalized(QString::NormalizationForm_C);
    const QString qb = QString::fromStdString(b).normalized(QString::NormalizationForm_C);
    return qa == qb;
}

// Callers must have ruled out an empty list, since a limit below 1 gives 1 whatever the count.
// With three events, a limit of 0 covers 1 and a limit of 7 covers 3.
size_t coveredCount(int64_t limit, size_t count)
{
    if (limit < 1)
        return 1;
    return std::min(size_t(limit), count);
}

}  // namespace

void CodexSessionEventBuffer::append(const CodexSessionEvent &event)
{
    std::lock_guard lock(m_mutex);
    auto &events = m_eventsBySession[event.sessionId];
    // Only the text and only the last event count: a repeat with another kind or importance is
    // dropped, while the same line after a different one is kept.
    if (!events.empty() && sameLine(events.back().line, event.line))
        return;
    const size_t count = events.size();
    events.push_back(event);
    // count is the size before the push. At 500 the list now holds 501, and 500 - 499 = 1 event is
    // erased from the front.
    if (count >= kLimitPerSession)
        events.erase(events.begin(), events.begin() + ptrdiff_t(count - (kLimitPerSession - 1)));
}

std::vector<std::string> CodexSessionEventBuffer::page(const std::string &sessionId, int64_t limit,
                                                       int64_t offset) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_eventsBySession.find(sessionId);
    if (it == m_eventsBySession.end())
        return {};
    const auto &events = it->second;
    const int64_t count = int64_t(events.size());
    limit = std::clamp<int64_t>(limit, 1, int64_t(kLimitPerSession));
    offset = std::max<int64_t>(offset, 0);
    if (offset >= count)
        return {};
    // With ten events, limit 3 and offset 2, end is 8 and start is 5: the lines at 5, 6 and 7 are
    // returned, oldest first. An offset at or past the count has already returned nothing.
    const int64_t end = count - offset;
    const int64_t start = std::max<int64_t>(end - limit, 0);
    std::vector<std::string> lines;
    for (int64_t i = start; i < end; ++i)
        lines.push_back(events[size_t(i)].line);
    return lines;
}

std::vector<std::string> CodexSessionEventBuffer::drain(const std::string &sessionId, int64_t limit)
{
    std::lock_guard lock(m_mutex);
    auto it = m_eventsBySession.find(sessionId);
    if (it == m_eventsBySession.end() || it->second.empty())
        return {};
    auto &events = it->second;
    const size_t n = coveredCount(limit, events.size());
    std::vector<std::string> lines;
    lines.reserve(n);
    for (size_t i = 0; i < n; ++i)
        lines.push_back(events[i].line);
    events.erase(events.begin(), events.begin() + ptrdiff_t(n));
    return lines;
}

CodexSessionEventBuffer::Snapshot CodexSessionEventBuffer::peek(const std::string &sessionId, int64_t limit) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_eventsBySession.find(sessionId);
    if (it == m_eventsBySession.end() || it->second.empty())
        return {};
    const auto &events = it->second;
    const size_t n = coveredCount(limit, events.size());
    Snapshot snapshot;
    // eventCount is the number of events covered, in the form that drop takes.
    snapshot.eventCount = int64_t(n);
    for (size_t i = 0; i < n; ++i)
        snapshot.lines.push_back(events[i].line);
    return snapshot;
}

void CodexSessionEventBuffer::drop(const std::string &sessionId, int64_t count)
{
    // Must come before the cast below: a negative count would turn into a huge size_t and remove
    // every event.
    if (count < 1)
        return;
    std::lock_guard lock(m_mutex);
    auto it = m_eventsBySession.find(sessionId);
    if (it == m_eventsBySession.end() || it->second.empty())
        return;
    auto &events = it->second;
    const size_t n = std::min(size_t(count), events.size());
    events.erase(events.begin(), events.begin() + ptrdiff_t(n));
}

void CodexSessionEventBuffer::clear(const std::string &sessionId)
{
    std::lock_guard lock(m_mutex);
    // The session's entry stays in the map with an empty list, which is why drain and peek test
    // for empty as well as for missing.
    m_eventsBySession[sessionId].clear();
}
