// Recent sessions grouped by project folder, worktrees mapped to their
// repositories, each folder with its git line.
#include "Codex/CodexAppServerClient.h"

#include "Codex/CodexAppServerMethods.h"
#include "Codex/CodexText.h"
#include "Codex/CodexWorktrees.h"

#include <algorithm>
#include <filesystem>

using namespace CodexText;

namespace {

constexpr int64_t kThreadPageLimit = 1000;
constexpr size_t kSessionsPerFolder = 5;

std::string normalizedForMatch(const std::string &text)
{
    std::string s = lowercased(trimmed(text));
    std::replace(s.begin(), s.end(), '\\', '/');
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// Newest first; a missing time counts as the earliest.
bool newer(const std::optional<JSONDate> &a, const std::optional<JSONDate> &b)
{
    if (!a)
        return false;
    if (!b)
        return true;
    return *a > *b;
}

std::string folderName(const std::string &path)
{
    if (path.empty())
        return "";
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p == "/")
        return "/";
    return std::filesystem::path(p).filename().string();
}

}  // namespace

bool CodexAppServerClient::pathMatchesQuery(const std::string &path, const std::string &query)
{
    const std::string p = normalizedForMatch(path);
    std::string q = normalizedForMatch(query);
    if (p.empty() || q.empty())
        return false;
    if (p == q)
        return true;
    const size_t first = q.find_first_not_of('/');
    if (first == std::string::npos)
        return false;
    q = q.substr(first, q.find_last_not_of('/') - first + 1);
    return p.ends_with("/" + q);
}

bool CodexAppServerClient::threadMatchesQuery(const CodexSessionSummary &summary, const std::string &query)
{
    if (pathMatchesQuery(summary.path, query))
        return true;
    const auto mapped = CodexWorktrees::resolveCodexWorktreeRoot(summary.path);
    return mapped && pathMatchesQuery(*mapped, query);
}

std::vector<CodexFolderSearchResult>
CodexAppServerClient::groupFolders(const std::vector<CodexSessionSummary> &summaries, std::optional<size_t> folderLimit)
{
    std::vector<std::string> order;
    std::map<std::string, std::vector<CodexSessionSummary>> byFolder;
    for (const auto &summary : summaries) {
        const std::string folder = CodexWorktrees::resolveCodexWorktreeRoot(summary.path).value_or(summary.path);
        auto [it, inserted] = byFolder.try_emplace(folder);
        if (inserted)
            order.push_back(folder);
        it->second.push_back(summary);
    }
    std::vector<CodexFolderSearchResult> folders;
    for (const auto &folder : order) {
        auto sessions = std::move(byFolder[folder]);
        std::stable_sort(sessions.begin(), sessions.end(), [](const auto &a, const auto &b) {
            if (newer(a.updatedAt, b.updatedAt))
                return true;
            if (newer(b.updatedAt, a.updatedAt))
                return false;
            return a.sessionId < b.sessionId;
        });
        if (sessions.size() > kSessionsPerFolder)
            sessions.resize(kSessionsPerFolder);
        folders.push_back({.path = folder, .name = folderName(folder), .sessions = std::move(sessions)});
    }
    std::stable_sort(folders.begin(), folders.end(), [](const auto &a, const auto &b) {
        const auto &ta = a.sessions.front().updatedAt;
        const auto &tb = b.sessions.front().updatedAt;
        if (newer(ta, tb))
            return true;
        if (newer(tb, ta))
            return false;
        return a.path < b.path;
    });
    if (folderLimit && folders.size() > *folderLimit)
        folders.resize(*folderLimit);
    return folders;
}

QCoro::Task<std::vector<CodexSessionSummary>> CodexAppServerClient::fetchThreads(std::optional<int64_t> limit)
{
    auto self = shared_from_this();
    std::vector<CodexSessionSummary> summaries;
    std::optional<std::string> cursor;
    for (;;) {
        int64_t pageSize = kThreadPageLimit;
        if (limit) {
            pageSize = *limit - int64_t(summaries.size());
            if (pageSize < 1)
                break;
        }
        JSONValue::Object params{{"limit", JSONValue(std::min(pageSize, kThreadPageLimit))},
                                 {"archived", JSONValue(false)},
                                 {"sortKey", JSONValue("updated_at")},
                                 {"sortDirection", JSONValue("desc")}};
        if (cursor)
            params["cursor"] = *cursor;
        const JSONValue page = co_await request(std::string(CodexMethod::threadList), JSONValue(std::move(params)));
        const auto *data = arrayMember(page, "data");
        if (!data || data->empty())
            break;
        for (const JSONValue &thread : *data)
            summaries.push_back(threadSummary(thread));
        cursor = stringMember(page, "nextCursor");
        if (!cursor)
            cursor = stringMember(page, "next_cursor");
        if (!cursor)
            break;
    }
    for (const auto &summary : summaries) {
        std::lock_guard lock(m_lock);
        cacheSummary(summary);
    }
    co_return summaries;
}

QCoro::Task<std::vector<CodexFolderSearchResult>>
CodexAppServerClient::attachGitLines(std::vector<CodexFolderSearchResult> folders)
{
    auto self = shared_from_this();
    for (auto &folder : folders) {
        folder.gitLine = co_await computeGitStatusLine(folder.path);
        for (auto &session : folder.sessions) {
            session.lastUserPrompt.reset();
            session.lastResult.reset();
            session.lastTurnStatus.reset();
            std::lock_guard lock(m_lock);
            cacheSummary(session);
        }
    }
    co_return folders;
}

QCoro::Task<std::vector<CodexFolderSearchResult>> CodexAppServerClient::listRecentFolders()
{
    auto self = shared_from_this();
    const auto summaries = co_await fetchThreads(std::nullopt);
    co_return co_await attachGitLines(groupFolders(summaries, std::nullopt));
}

QCoro::Task<std::vector<CodexFolderSearchResult>> CodexAppServerClient::searchFolders(std::optional<std::string> query)
{
    auto self = shared_from_this();
    const std::string trimmedQuery = query ? trimmed(*query) : std::string();
    std::vector<CodexSessionSummary> kept;
    if (!trimmedQuery.empty()) {
        const auto summaries = co_await fetchThreads(100);
        for (const auto &summary : summaries)
            if (threadMatchesQuery(summary, trimmedQuery))
                kept.push_back(summary);
    } else {
        kept = co_await fetchThreads(30);
    }
    co_return co_await attachGitLines(groupFolders(kept, 5));
}
