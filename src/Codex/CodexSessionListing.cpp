#include "Codex/CodexSessionListing.h"

#include "Codex/CodexText.h"
#include "Codex/CodexWorktrees.h"

#include <algorithm>
#include <filesystem>
#include <map>

using namespace CodexText;

namespace {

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

bool CodexSessionListing::pathMatchesQuery(const std::string &path, const std::string &query)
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

bool CodexSessionListing::threadMatchesQuery(const CodexSessionSummary &summary, const std::string &query)
{
    if (pathMatchesQuery(summary.path, query))
        return true;
    const auto mapped = CodexWorktrees::resolveCodexWorktreeRoot(summary.path);
    return mapped && pathMatchesQuery(*mapped, query);
}

std::vector<CodexFolderSearchResult>
CodexSessionListing::groupFolders(const std::vector<CodexSessionSummary> &summaries, std::optional<size_t> folderLimit)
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
