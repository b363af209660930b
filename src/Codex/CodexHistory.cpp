// History lines with revisions and read marks, thread summaries, and the
// history operations of the client interface.
#include "Codex/CodexAppServerClient.h"

#include "Codex/CodexAppServerMethods.h"
#include "Codex/CodexText.h"
#include "Async/TimeoutRace.h"

#include <unordered_map>

using namespace CodexText;

namespace {

// Keeps a list of lines per session, each with an id and a revision, and compares it with the
// revisions already read. Lines enter one at a time through recordHistoryLine or as a whole list
// through mergeHistory, fed by a thread read or by the cached resume history. refreshHistory
// brings the list up to date and returns a copy with waiting approvals appended, which the public
// operations window, count or mark. The maps are shared state under m_lock: the plain helpers that
// touch them expect the caller to hold it, and the coroutines release it before they suspend.
constexpr size_t kHistoryCap = 1000;

}  // namespace

// A missing status or one without a type counts as idle. Types other than the three named here
// pass through unchanged, so callers may see further state strings.
std::string CodexAppServerClient::threadState(const JSONValue *status)
{
    if (!status)
        return "idle";
    const auto type = stringMember(*status, "type");
    if (!type)
        return "idle";
    if (*type == "active")
        return "running";
    if (*type == "idle" || *type == "notLoaded")
        return "idle";
    return *type;
}

// Works from the thread object alone and touches no client state; storing the result is left to
// cacheSummary. Missing members fall back one by one, so a sparse thread still gives a usable
// summary.
CodexSessionSummary CodexAppServerClient::threadSummary(const JSONValue &thread)
{
    CodexSessionSummary summary;
    summary.sessionId = stringMember(thread, "id").value_or(stringMember(thread, "sessionId").value_or("unknown"));
    if (auto name = stringMember(thread, "name"))
        summary.title = *name;
    else if (auto preview = stringMember(thread, "preview"))
        summary.title = firstLine(*preview);
    else
        summary.title = "Untitled";
    summary.path = stringMember(thread, "cwd").value_or("");
    summary.state = threadState(thread["status"]);
    if (hasNumberMember(thread, "updatedAt"))
        if (auto seconds = wholeNumberMember(thread, "updatedAt"))
            summary.updatedAt = JSONDate(std::chrono::seconds(*seconds));

    const JSONValue::Array *turns = arrayMember(thread, "turns");
    if (turns) {
        // Turns are walked from the newest back, so the latest turn in progress wins. This is
        // separate from the digest below, because a turn that has just begun may have no lines yet
        // and the digest would then come from an older one.
        for (auto it = turns->rbegin(); it != turns->rend(); ++it)
            if (stringMember(*it, "status") == "inProgress") {
                summary.activeTurnId = stringMember(*it, "id");
                break;
            }
        // Digest of the newest turn that yields any line.
        for (auto it = turns->rbegin(); it != turns->rend(); ++it) {
            std::vector<std::string> userLines;
            std::vector<std::string> otherLines;
            if (const auto *items = arrayMember(*it, "items"))
                for (const JSONValue &item : *items)
                    if (auto line = itemHistoryLine(item)) {
                        // Relies on the "User: " prefix that itemHistoryLine writes; 6 is its
                        // length. If the prefix changes there, both values must change here, or
                        // prompts would land in lastResult.
                        if (line->starts_with("User: "))
                            userLines.push_back(line->substr(6));
                        else
                            otherLines.push_back(*line);
                    }
            if (userLines.empty() && otherLines.empty())
                continue;
            if (!userLines.empty())
                summary.lastUserPrompt = compactText(userLines.back(), 180);
            if (!otherLines.empty()) {
                const size_t from = otherLines.size() > 4 ? otherLines.size() - 4 : 0;
                summary.lastResult = compactText(
                    join(std::vector<std::string>(otherLines.begin() + ptrdiff_t(from), otherLines.end()), "; "), 320);
            }
            // This is the status of the turn the digest came from, which need not be the newest
            // turn.
            summary.lastTurnStatus = stringMember(*it, "status");
            break;
        }
    }
    return summary;
}

// Every entry starts at revision 1; mergeHistory works out the real revision by comparing it with
// what is stored.
std::vector<CodexAppServerClient::HistoryEntry> CodexAppServerClient::threadHistoryEntries(const JSONValue &thread)
{
    std::vector<HistoryEntry> entries;
    const auto *turns = arrayMember(thread, "turns");
    if (!turns)
        return entries;
    for (size_t t = 0; t < turns->size(); ++t) {
        const auto *items = arrayMember((*turns)[t], "items");
        if (!items)
            continue;
        for (size_t i = 0; i < items->size(); ++i) {
            const JSONValue &item = (*items)[i];
            auto line = itemHistoryLine(item);
            if (!line)
                continue;
            auto id = stringMember(item, "id");
            // Items without an id are named by position, counting items that gave no line too. The
            // third item of the first turn is "turn:0:item:2" even if the second was skipped, so
            // the same thread yields the same ids on each read.
            entries.push_back({id ? *id : "turn:" + std::to_string(t) + ":item:" + std::to_string(i), *line, 1});
        }
    }
    return entries;
}

// Call with m_lock held. A summary without an active turn leaves the stored turn id untouched.
void CodexAppServerClient::cacheSummary(const CodexSessionSummary &summary)
{
    m_summaries[summary.sessionId] = summary;
    if (summary.activeTurnId)
        m_activeTurnIDs[summary.sessionId] = *summary.activeTurnId;
}

// Call with m_lock held. A known id is updated in place, keeping its position; a changed line
// raises the revision, so a read mark of 1 falls below revision 2 and the line counts as unread
// again. An unchanged line leaves the revision alone and is not reported twice.
void CodexAppServerClient::recordHistoryLine(const std::string &sessionId, const std::optional<std::string> &key,
                                             const std::string &line)
{
    auto &entries = m_sessionHistoryEntries[sessionId];
    // Without a key the id is made from the list size and the text: "Ran ls" recorded after 12
    // entries becomes "synthetic:12:Ran ls".
    const std::string id = key ? *key : "synthetic:" + std::to_string(entries.size()) + ":" + line;
    for (auto &entry : entries)
        if (entry.id == id) {
            if (entry.line != line) {
                entry.line = line;
                ++entry.revision;
            }
            return;
        }
    // A new id whose text equals the last line is dropped, so the same message arriving under two
    // ids in a row shows once.
    if (!entries.empty() && entries.back().line == line)
        return;
    entries.push_back({id, line, 1});
    // The cap is applied only here; mergeHistory stores the incoming list whole, and the next new
    // line then trims it. That is why excess can be more than one.
    if (entries.size() > kHistoryCap) {
        const size_t excess = entries.size() - kHistoryCap;
        // The marks of the evicted entries go first, while their ids can still be read from the
        // list; otherwise the marks map would keep growing as the list rolls over.
        if (auto marks = m_geminiReadRevisions.find(sessionId); marks != m_geminiReadRevisions.end())
            for (size_t i = 0; i < excess; ++i)
                marks->second.erase(entries[i].id);
        entries.erase(entries.begin(), entries.begin() + ptrdiff_t(excess));
    }
}

// Call with m_lock held. The incoming list replaces the stored one in its own order, and stored
// entries missing from it are dropped. Revisions carry over by id: a stored "a" at revision 2
// stays at 2 if its line is equal and becomes 3 if it differs, while an unknown id starts at 1.
// Resetting them would make changed lines look read.
void CodexAppServerClient::mergeHistory(const std::string &sessionId, const std::vector<HistoryEntry> &incoming)
{
    std::unordered_map<std::string, HistoryEntry> index;
    if (auto it = m_sessionHistoryEntries.find(sessionId); it != m_sessionHistoryEntries.end())
        for (const auto &entry : it->second)
            index[entry.id] = entry;
    std::vector<HistoryEntry> merged;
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
    m_sessionHistoryEntries[sessionId] = std::move(merged);
}

// Call with m_lock held. The cached history is consumed once: it is erased as it is taken, so a
// later call cannot put this old list over newer lines.
void CodexAppServerClient::takeResumeHistory(const std::string &sessionId)
{
    auto it = m_resumeHistoryCache.find(sessionId);
    if (it == m_resumeHistoryCache.end())
        return;
    std::vector<HistoryEntry> seeded = std::move(it->second);
    m_resumeHistoryCache.erase(it);
    mergeHistory(sessionId, seeded);
}

// Call with m_lock held. Follows the order of the session's approval list and skips ids that have
// no record in m_pendingApprovals. The "approval:" prefix keeps these ids apart from the
// positional and synthetic ones.
std::vector<CodexAppServerClient::HistoryEntry>
CodexAppServerClient::pendingApprovalEntries(const std::string &sessionId) const
{
    std::vector<HistoryEntry> entries;
    auto list = m_pendingApprovalsBySession.find(sessionId);
    if (list == m_pendingApprovalsBySession.end())
        return entries;
    for (const auto &approvalId : list->second)
        if (auto it = m_pendingApprovals.find({sessionId, approvalId}); it != m_pendingApprovals.end())
            entries.push_back({"approval:" + approvalId, it->second.summary, 1});
    return entries;
}

// Call with m_lock held. Reading and marking are one step, so a second call returns a line again
// only after its revision rises. With a mark of 1 and revision 2 an entry is unread wherever it
// stands; after matters only for entries without a mark, which count from that index on.
std::vector<std::string> CodexAppServerClient::collectUnreadLines(const std::string &sessionId, int64_t after)
{
    auto &marks = m_geminiReadRevisions[sessionId];
    std::vector<std::string> lines;
    auto it = m_sessionHistoryEntries.find(sessionId);
    if (it == m_sessionHistoryEntries.end())
        return lines;
    const auto &entries = it->second;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto &entry = entries[i];
        bool unread;
        if (auto mark = marks.find(entry.id); mark != marks.end())
            unread = mark->second < entry.revision;
        else
            unread = entry.revision >= 1 && int64_t(i) >= after;
        if (!unread)
            continue;
        // Marked before the blank test, so a blank line is used up without being returned.
        marks[entry.id] = entry.revision;
        if (!isBlank(entry.line))
            lines.push_back(entry.line);
    }
    return lines;
}

// Throws when the request fails; refreshHistory relies on that to fall back to stored lines. An
// answer without a thread gives none and leaves the cached summary as it was.
QCoro::Task<std::optional<JSONValue>> CodexAppServerClient::readThread(std::string sessionId)
{
    // Holds a reference so the client outlives the suspension even if its other owners let go; the
    // coroutines below do the same.
    auto self = shared_from_this();
    const JSONValue params = JSONValue::object({{"threadId", sessionId}, {"includeTurns", true}});
    const JSONValue result = co_await request(std::string(CodexMethod::threadRead), params);
    const JSONValue *thread = result["thread"];
    if (!thread)
        co_return std::nullopt;
    const CodexSessionSummary summary = threadSummary(*thread);
    {
        std::lock_guard lock(m_lock);
        cacheSummary(summary);
    }
    std::optional<JSONValue> copy = *thread;
    co_return copy;
}

// The resume history is merged before the fetch, so that fetched lines are compared with it and
// keep or raise its revisions. With fetch false no request is made. The result is a copy that
// callers can use without the lock.
QCoro::Task<std::vector<CodexAppServerClient::HistoryEntry>> CodexAppServerClient::refreshHistory(std::string sessionId,
                                                                                                  bool fetch)
{
    auto self = shared_from_this();
    {
        std::lock_guard lock(m_lock);
        takeResumeHistory(sessionId);
    }
    if (fetch) {
        std::optional<JSONValue> thread;
        try {
            thread = co_await readThread(sessionId);
        } catch (...) {
            // Answer from what is stored.
        }
        if (thread) {
            const auto entries = threadHistoryEntries(*thread);
            std::lock_guard lock(m_lock);
            mergeHistory(sessionId, entries);
        }
    }
    std::vector<HistoryEntry> entries;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_sessionHistoryEntries.find(sessionId); it != m_sessionHistoryEntries.end())
            entries = it->second;
    }
    std::vector<HistoryEntry> approvals;
    {
        std::lock_guard lock(m_lock);
        approvals = pendingApprovalEntries(sessionId);
    }
    // Approvals are added to the copy only, after the stored lines, so they count in the window
    // and the totals without becoming stored history.
    entries.insert(entries.end(), approvals.begin(), approvals.end());
    co_return entries;
}

QCoro::Task<CodexSessionHistory> CodexAppServerClient::history(std::string sessionId, int64_t last, int64_t offset)
{
    auto self = shared_from_this();
    const auto entries = co_await refreshHistory(sessionId, true);
    const int64_t n = int64_t(entries.size());
    const int64_t off = std::max<int64_t>(offset, 0);
    CodexSessionHistory result;
    if (off >= n) {
        result.seenCount = 0;
        co_return result;
    }
    const int64_t end = n - off;
    const int64_t take = std::max<int64_t>(last, 1);
    for (int64_t i = std::max<int64_t>(end - take, 0); i < end; ++i)
        result.entries.push_back(entries[size_t(i)].line);
    result.seenCount = end;
    co_return result;
}

QCoro::Task<std::optional<CodexSessionEvent>> CodexAppServerClient::unreadProgress(std::string sessionId)
{
    auto self = shared_from_this();
    // Called for its side effect of merging the resume history; the returned copy is not needed.
    co_await refreshHistory(sessionId, false);
    std::vector<std::string> lines;
    {
        std::lock_guard lock(m_lock);
        lines = collectUnreadLines(sessionId, 0);
    }
    if (lines.empty())
        co_return std::nullopt;
    co_return CodexSessionEvent{.sessionId = sessionId,
                                .line = join(lines, "\n"),
                                .isImportant = true,
                                .kind = std::string(codexProgressEventKind)};
}

QCoro::Task<> CodexAppServerClient::markAllHistoryRead(std::string sessionId)
{
    auto self = shared_from_this();
    const auto entries = co_await refreshHistory(sessionId, true);
    std::map<std::string, int64_t> marks;
    // Marks take the revisions seen in the copy, so a line that changes before the lock is taken
    // still has a higher revision and stays unread. The maximum covers an id that occurs twice.
    for (const auto &entry : entries) {
        auto &mark = marks[entry.id];
        mark = std::max(mark, entry.revision);
    }
    std::lock_guard lock(m_lock);
    m_geminiReadRevisions[sessionId] = std::move(marks);
}

QCoro::Task<> CodexAppServerClient::markHistoryRead(std::string sessionId, int64_t count)
{
    auto self = shared_from_this();
    const auto entries = co_await refreshHistory(sessionId, true);
    // A negative count marks nothing and one beyond the list marks all of it. Unlike
    // markAllHistoryRead, this adds to the existing marks.
    const size_t k = size_t(std::clamp<int64_t>(count, 0, int64_t(entries.size())));
    std::lock_guard lock(m_lock);
    auto &marks = m_geminiReadRevisions[sessionId];
    for (size_t i = 0; i < k; ++i)
        marks[entries[i].id] = entries[i].revision;
}

// Counts waiting approvals along with the stored lines, since refreshHistory appends them.
QCoro::Task<int64_t> CodexAppServerClient::historyCount(std::string sessionId)
{
    auto self = shared_from_this();
    const auto entries = co_await refreshHistory(sessionId, false);
    co_return int64_t(entries.size());
}

// Polls the stored lines without sending a request, so it sees only what other calls put there.
// The steady clock keeps the deadline independent of changes to the system time.
QCoro::Task<std::optional<CodexSessionEvent>>
CodexAppServerClient::waitForProgress(std::string sessionId, int64_t after, std::chrono::duration<double> timeout)
{
    auto self = shared_from_this();
    using Clock = std::chrono::steady_clock;
    const auto wait = std::chrono::duration_cast<Clock::duration>(std::max(timeout, std::chrono::duration<double>(0)));
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // Tested before any lines are collected, so a zero or negative timeout returns none and
        // leaves the read marks as they are.
        if (Clock::now() >= deadline)
            co_return std::nullopt;
        std::vector<std::string> lines;
        {
            std::lock_guard lock(m_lock);
            takeResumeHistory(sessionId);
            lines = collectUnreadLines(sessionId, after);
        }
        if (!lines.empty())
            co_return CodexSessionEvent{.sessionId = sessionId,
                                        .line = join(lines, "\n"),
                                        .isImportant = true,
                                        .kind = std::string(codexProgressEventKind)};
        co_await sleepFor(std::chrono::milliseconds(100));
    }
}
