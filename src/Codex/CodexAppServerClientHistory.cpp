// History lines with read marks, approvals waiting for an answer, and the
// listing of recent sessions by folder.
#include "Codex/CodexAppServerClient.h"

#include "Codex/CodexAppServerMethods.h"
#include "Codex/CodexGitStatus.h"
#include "Codex/CodexSessionListing.h"
#include "Codex/CodexText.h"
#include "Async/Outcome.h"
#include "Async/TimeoutRace.h"

#include <algorithm>

using namespace CodexText;

namespace {

// Most threads asked for in one thread/list request; fetchThreads caps every page with it, so a
// limit of 2500 goes out as pages of 1000, 1000 and 500 when the pages come back full.
constexpr int64_t kThreadPageLimit = 1000;

// Wraps the wait for a written reply in a task, the form awaitOutcome takes. A failed write then
// comes back to respondToApproval as a value instead of an exception.
QCoro::Task<> writtenTask(OneShot<> written)
{
    co_await written.wait();
}

// Upper bound on the workers one attachGitLines call starts. A worker handles one folder at a
// time, so this also bounds the status lookups running together for that call.
constexpr size_t kGitFoldersAtOnce = 4;

// Work shared by the workers of one listing. `lines` must be as long as `paths`, because the
// answer for paths[i] is stored at lines[i]; `next` is the first index nobody has claimed.
struct GitLineJob {
    std::vector<std::string> paths;
    std::vector<std::optional<std::string>> lines;
    size_t next = 0;
};

// Takes the next folder until none is left; statusLine never fails.
QCoro::Task<> gitLineWorker(std::shared_ptr<GitLineJob> job)
{
    while (job->next < job->paths.size()) {
        // Claimed before the co_await: a worker that runs while this one is suspended already sees
        // the raised `next`, so no folder is done twice.
        const size_t index = job->next++;
        job->lines[index] = co_await CodexGitStatus::statusLine(job->paths[index]);
    }
}

}  // namespace

// MARK: - History

QCoro::Task<std::optional<JSONValue>> CodexAppServerClient::readThread(std::string sessionId)
{
    // Keeps the client alive while the coroutine is suspended; members are used after the
    // co_await, when the caller may have dropped its last reference.
    auto self = shared_from_this();
    const JSONValue params = JSONValue::object({{"threadId", sessionId}, {"includeTurns", true}});
    // A failed request throws through to whoever awaits this task; refreshHistory absorbs that
    // with awaitOutcome.
    const JSONValue result = co_await request(std::string(CodexMethod::threadRead), params);
    const JSONValue *thread = result["thread"];
    if (!thread)
        co_return std::nullopt;
    // A side effect of every successful read: the cached summary is renewed along with the
    // history.
    m_sessions.cacheSummary(CodexThreads::threadSummary(*thread));
    // `thread` points into `result`, which dies with this coroutine, so the caller gets a copy of
    // its own.
    std::optional<JSONValue> copy = *thread;
    co_return copy;
}

// Brings the held history up to date and returns it. With `fetch` false nothing is asked of the
// app-server; with true the thread is read and its entries are merged before the list is built.
QCoro::Task<std::vector<CodexHistoryEntry>> CodexAppServerClient::refreshHistory(std::string sessionId, bool fetch)
{
    auto self = shared_from_this();
    m_sessions.takeResumeHistory(sessionId);
    if (fetch) {
        auto reading = readThread(sessionId);
        // Without an answer, the lines held are the history.
        auto thread = co_await awaitOutcome(std::move(reading));
        // Two checks: the request must have succeeded, and its answer must have held a thread. If
        // either fails, the merge is skipped.
        if (thread && thread.value())
            m_sessions.mergeHistory(sessionId, CodexThreads::threadHistoryEntries(*thread.value()));
    }
    // Built after the await, so lines recorded while the request was under way are included.
    co_return heldHistory(sessionId);
}

// Puts the waiting approvals behind the recorded lines. With 10 recorded lines and 2 approvals,
// the approvals sit at indexes 10 and 11, and a request for the last two lines shows just them.
std::vector<CodexHistoryEntry> CodexAppServerClient::heldHistory(const std::string &sessionId) const
{
    std::vector<CodexHistoryEntry> entries = m_sessions.historyEntries(sessionId);
    const auto approvals = m_approvals.historyEntries(sessionId);
    entries.insert(entries.end(), approvals.begin(), approvals.end());
    return entries;
}

// Returns a window counted from the end: `offset` skips the newest entries and `last` says how
// many to take before them. With 10 entries, last 3 and offset 2, `end` is 8 and the lines at 5, 6
// and 7 are returned.
QCoro::Task<CodexSessionHistory> CodexAppServerClient::history(std::string sessionId, int64_t last, int64_t offset)
{
    auto self = shared_from_this();
    const auto entries = co_await refreshHistory(sessionId, true);
    const int64_t n = int64_t(entries.size());
    const int64_t off = std::max<int64_t>(offset, 0);
    CodexSessionHistory result;
    // Also covers an empty history, where n is 0 and any offset reaches the end.
    if (off >= n) {
        result.seenCount = 0;
        co_return result;
    }
    const int64_t end = n - off;
    // A `last` of zero or less still yields one line.
    const int64_t take = std::max<int64_t>(last, 1);
    // The start is held at 0: with 4 entries and last 10, end - take is -6 and the loop runs from
    // 0 to 3.
    for (int64_t i = std::max<int64_t>(end - take, 0); i < end; ++i)
        result.entries.push_back(entries[size_t(i)].line);
    // A length counted from the start of the history, not the number of lines returned: 8 in the
    // case of 10 entries with offset 2. markHistoryRead takes its count in the same form.
    result.seenCount = end;
    co_return result;
}

QCoro::Task<std::optional<CodexSessionEvent>> CodexAppServerClient::unreadProgress(std::string sessionId)
{
    auto self = shared_from_this();
    // Called for its effect on the session store; the returned list is not needed here.
    co_await refreshHistory(sessionId, false);
    // 0 stands where waitForProgress passes its caller's `after`.
    const std::vector<std::string> lines = m_sessions.collectUnreadLines(sessionId, 0);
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
    // Fetches first, so that lines the client did not hold yet are marked as well.
    const auto entries = co_await refreshHistory(sessionId, true);
    m_sessions.markRead(sessionId, entries, true);
}

// Marks the first `count` entries of the refreshed history, waiting approvals included since they
// are part of that list.
QCoro::Task<> CodexAppServerClient::markHistoryRead(std::string sessionId, int64_t count)
{
    auto self = shared_from_this();
    const auto entries = co_await refreshHistory(sessionId, true);
    // Keeps the iterator range below inside the list: with 12 entries, a count of 50 becomes 12
    // and -3 becomes 0.
    const size_t k = size_t(std::clamp<int64_t>(count, 0, int64_t(entries.size())));
    m_sessions.markRead(sessionId, std::vector<CodexHistoryEntry>(entries.begin(), entries.begin() + ptrdiff_t(k)),
                        false);
}

// Counts what is held without a request, so the number can grow once a fetching call has merged
// more lines.
QCoro::Task<int64_t> CodexAppServerClient::historyCount(std::string sessionId)
{
    auto self = shared_from_this();
    const auto entries = co_await refreshHistory(sessionId, false);
    co_return int64_t(entries.size());
}

// Polls the session store until unread lines appear or the time is up, and sends no request
// itself. With a timeout of 0.25 s it looks at about 0, 100 and 200 ms and gives up at about 300
// ms.
QCoro::Task<std::optional<CodexSessionEvent>>
CodexAppServerClient::waitForProgress(std::string sessionId, int64_t after, std::chrono::duration<double> timeout)
{
    auto self = shared_from_this();
    using Clock = std::chrono::steady_clock;
    // A negative timeout counts as zero. Zero returns nullopt at once, because the deadline is
    // checked before the lines are.
    const auto wait = std::chrono::duration_cast<Clock::duration>(std::max(timeout, std::chrono::duration<double>(0)));
    // The steady clock keeps the wait unaffected by changes to the system time.
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (Clock::now() >= deadline)
            co_return std::nullopt;
        // No progress comes from a child that is gone.
        if (auto error = m_protocol.terminalError())
            throw *error;
        // Repeated in every round and before collecting, the same order refreshHistory uses, so
        // history that turns up during the wait is taken in.
        m_sessions.takeResumeHistory(sessionId);
        const std::vector<std::string> lines = m_sessions.collectUnreadLines(sessionId, after);
        if (!lines.empty())
            co_return CodexSessionEvent{.sessionId = sessionId,
                                        .line = join(lines, "\n"),
                                        .isImportant = true,
                                        .kind = std::string(codexProgressEventKind)};
        // Suspends this coroutine and leaves the thread free for the work that brings the progress
        // in.
        co_await sleepFor(std::chrono::milliseconds(100));
    }
}

// MARK: - Approvals

QCoro::Task<CodexPendingApproval> CodexAppServerClient::respondToApproval(std::string sessionId, std::string decision,
                                                                          std::optional<std::string> approvalId)
{
    auto self = shared_from_this();
    // Case and surrounding blanks do not matter: " Approve " is accepted. responsePayload compares
    // exactly, so it must get this form.
    const std::string normalized = lowercased(trimmed(decision));
    if (normalized != "approve" && normalized != "reject")
        throw CodexToolError::invalidArguments("`decision` must be approve or reject.");

    // Checked before anything is taken out, so a dead child leaves the book unchanged.
    if (auto error = m_protocol.terminalError())
        throw *error;
    // Taken out before the reply is written: two answers at once cannot both write one.
    const CodexApprovalBook::Taken taken = m_approvals.take(sessionId, approvalId);
    const CodexPendingApproval approval = taken.approval;
    // Stays empty when reply() throws, which means there is no write to wait for.
    std::optional<OneShot<>> written;
    std::exception_ptr failure;
    try {
        written = m_protocol.reply(approval.requestId, CodexApprovalBook::responsePayload(approval, normalized));
    } catch (...) {
        // Kept for later, because C++ allows no co_await inside a catch handler and the cleanup is
        // shared with a failed write.
        failure = std::current_exception();
    }
    if (written) {
        auto writing = writtenTask(*written);
        const auto outcome = co_await awaitOutcome(std::move(writing));
        // A null error means the write succeeded and leaves `failure` null.
        failure = outcome.error();
    }
    if (failure) {
        // Still answerable unless the app-server is gone.
        if (!m_protocol.terminalError())
            m_approvals.putBack(taken);
        std::rethrow_exception(failure);
    }

    // Reached only after the write succeeded, so the history records no answer that failed to go
    // out.
    const std::string line =
        (normalized == "approve" ? "Approval approved: " : "Approval rejected: ") + approval.approvalId;
    // The key differs from the "approval:" key of the waiting line, so request and answer stay
    // separate entries.
    m_sessions.recordHistoryLine(sessionId, "approval-response:" + approval.approvalId, line);
    emitEvent(CodexSessionEvent{
        .sessionId = sessionId, .line = line, .isImportant = false, .kind = std::string(codexProgressEventKind)});
    co_return approval;
}

// Hands out a snapshot: approvals added or answered later do not change the returned list.
QCoro::Task<std::vector<CodexPendingApproval>> CodexAppServerClient::pendingApprovals(std::string sessionId)
{
    std::vector<CodexPendingApproval> approvals = m_approvals.pending(sessionId);
    co_return approvals;
}

// MARK: - Listing

QCoro::Task<std::vector<CodexSessionSummary>> CodexAppServerClient::fetchThreads(std::optional<int64_t> limit)
{
    // Pages through the threads until the limit is met, a page comes back empty or no cursor
    // follows.
    auto self = shared_from_this();
    std::vector<CodexSessionSummary> summaries;
    std::optional<std::string> cursor;
    for (;;) {
        int64_t pageSize = kThreadPageLimit;
        if (limit) {
            // Asks for what is still missing: a limit of 1500 gives 1000, then 500, then 0, which
            // ends the loop. A limit of zero or less sends no request.
            pageSize = *limit - int64_t(summaries.size());
            if (pageSize < 1)
                break;
        }
        // Newest update first, so a limit keeps the most recently updated threads.
        JSONValue::Object params{{"limit", JSONValue(std::min(pageSize, kThreadPageLimit))},
                                 {"archived", JSONValue(false)},
                                 {"sortKey", JSONValue("updated_at")},
                                 {"sortDirection", JSONValue("desc")}};
        if (cursor)
            params["cursor"] = *cursor;
        const JSONValue page = co_await request(std::string(CodexMethod::threadList), JSONValue(std::move(params)));
        // An empty page ends the listing even if it carries a cursor; otherwise such answers could
        // keep the loop going for ever.
        const auto *data = arrayMember(page, "data");
        if (!data || data->empty())
            break;
        for (const JSONValue &thread : *data)
            summaries.push_back(CodexThreads::threadSummary(thread));
        // The cursor is accepted under either spelling, the camel case one first.
        cursor = stringMember(page, "nextCursor");
        if (!cursor)
            cursor = stringMember(page, "next_cursor");
        if (!cursor)
            break;
    }
    // Runs after the last page, so a request that fails midway leaves the cache as it was.
    for (const auto &summary : summaries)
        m_sessions.cacheSummary(summary);
    co_return summaries;
}

QCoro::Task<std::vector<CodexFolderSearchResult>>
CodexAppServerClient::attachGitLines(std::vector<CodexFolderSearchResult> folders)
{
    auto self = shared_from_this();
    // Each folder costs a handful of git runs; a few folders at a time keep a long listing short
    // without starting hundreds of processes at once. Each line lands at its own folder's index.
    auto lines = std::make_shared<GitLineJob>();
    for (const auto &folder : folders)
        lines->paths.push_back(folder.path);
    // Sized before a worker starts, since workers assign by index and never append.
    lines->lines.resize(folders.size());
    std::vector<QCoro::Task<>> workers;
    // Two folders get two workers, and an empty list gets none. A QCoro task starts running when
    // it is called, so the workers overlap although they are awaited one after another below.
    for (size_t i = 0; i < std::min(kGitFoldersAtOnce, folders.size()); ++i)
        workers.push_back(gitLineWorker(lines));
    for (auto &worker : workers)
        co_await std::move(worker);
    for (size_t i = 0; i < folders.size(); ++i) {
        auto &folder = folders[i];
        folder.gitLine = std::move(lines->lines[i]);
        for (auto &session : folder.sessions) {
            // Cleared before cacheSummary, so the summary handed to the cache lacks these fields
            // just like the returned one.
            session.lastUserPrompt.reset();
            session.lastResult.reset();
            session.lastTurnStatus.reset();
            m_sessions.cacheSummary(session);
        }
    }
    co_return folders;
}

// Walks all pages, as no limit is given, and groups the threads without the number searchFolders
// passes.
QCoro::Task<std::vector<CodexFolderSearchResult>> CodexAppServerClient::listRecentFolders()
{
    auto self = shared_from_this();
    auto summaries = co_await fetchThreads(std::nullopt);
    co_return co_await attachGitLines(CodexSessionListing::groupFolders(std::move(summaries), std::nullopt));
}

// Filters the 100 most recently updated threads by the query; a match further back is not found.
// Without a query the 30 most recent are grouped as they are.
QCoro::Task<std::vector<CodexFolderSearchResult>> CodexAppServerClient::searchFolders(std::optional<std::string> query)
{
    auto self = shared_from_this();
    // A missing query and one of blanks alone are treated alike.
    const std::string trimmedQuery = query ? trimmed(*query) : std::string();
    std::vector<CodexSessionSummary> kept;
    if (!trimmedQuery.empty()) {
        const auto summaries = co_await fetchThreads(100);
        for (const auto &summary : summaries)
            if (CodexSessionListing::threadMatchesQuery(summary, trimmedQuery))
                kept.push_back(summary);
    } else {
        kept = co_await fetchThreads(30);
    }
    co_return co_await attachGitLines(CodexSessionListing::groupFolders(std::move(kept), 5));
}

// Needs no `self`, because no member of the client is used.
QCoro::Task<std::optional<std::string>> CodexAppServerClient::gitStatusLine(std::optional<std::string> path)
{
    co_return co_await CodexGitStatus::statusLine(std::move(path));
}
