/*
 * Matches sessions against a folder query and groups them into folders for display. Both rest on
 * the same idea: a session in a Codex worktree belongs to the folder that resolveCodexWorktreeRoot
 * gives for its path, and to its own path if that gives none. Grouping first collects indices per
 * folder, then sorts and moves out the sessions of each, and last ranks the folders by their
 * newest session.
 */
#include "Codex/CodexSessionListing.h"

#include "Codex/CodexText.h"
#include "Codex/CodexWorktrees.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

using namespace CodexText;

namespace {

constexpr size_t kSessionsPerFolder = 5;

// Brings both sides of a comparison to one form: "C:\Work\App\" becomes "c:/work/app". A lone "/"
// is kept, so the root doesn't turn into an empty text.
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
    // Testing a first makes two missing times compare false both ways, which sorting needs in
    // order to treat them as equal.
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
    // A trailing slash would make filename() empty: "/home/app/" is cut to "/home/app" and gives
    // "app".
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
    // A query of slashes alone matches only by the equality above; stripped, it would be empty and
    // match nothing meaningful.
    const size_t first = q.find_first_not_of('/');
    if (first == std::string::npos)
        return false;
    q = q.substr(first, q.find_last_not_of('/') - first + 1);
    // The added slash forces whole path components: "app" matches "/home/app" but not
    // "/home/myapp". Leading slashes are gone by now, so "/app" matches "/home/app" too.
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
CodexSessionListing::groupFolders(std::vector<CodexSessionSummary> summaries, std::optional<size_t> folderLimit)
{
    // Thousands of sessions share a few hundred paths: each path is resolved once, and the
    // summaries are sorted as indices and moved out, never copied.
    std::unordered_map<std::string, size_t> folderOfPath;
    std::unordered_map<std::string, size_t> folderIndex;
    std::vector<std::string> order;
    std::vector<std::vector<size_t>> members;
    for (size_t i = 0; i < summaries.size(); ++i) {
        const std::string &path = summaries[i].path;
        auto known = folderOfPath.find(path);
        if (known == folderOfPath.end()) {
            std::string folder = CodexWorktrees::resolveCodexWorktreeRoot(path).value_or(path);
            // The index is the size of order before the push, so order and members grow in step
            // and one index serves both. Several paths can lead to the same folder, in which case
            // the existing index is returned.
            auto [it, inserted] = folderIndex.try_emplace(folder, order.size());
            if (inserted) {
                order.push_back(std::move(folder));
                members.emplace_back();
            }
            known = folderOfPath.emplace(path, it->second).first;
        }
        members[known->second].push_back(i);
    }
    std::vector<CodexFolderSearchResult> folders;
    folders.reserve(order.size());
    for (size_t f = 0; f < order.size(); ++f) {
        auto &indices = members[f];
        std::stable_sort(indices.begin(), indices.end(), [&](size_t x, size_t y) {
            const auto &a = summaries[x], &b = summaries[y];
            if (newer(a.updatedAt, b.updatedAt))
                return true;
            if (newer(b.updatedAt, a.updatedAt))
                return false;
            // The id breaks ties, so sessions with equal or missing times come out in the same
            // order whatever the input order.
            return a.sessionId < b.sessionId;
        });
        std::vector<CodexSessionSummary> sessions;
        sessions.reserve(std::min(indices.size(), kSessionsPerFolder));
        // Each index belongs to exactly one folder, and that folder is already sorted, so no later
        // comparison reads a summary that was moved from. Of eight sessions the five newest are
        // kept.
        for (size_t k = 0; k < indices.size() && k < kSessionsPerFolder; ++k)
            sessions.push_back(std::move(summaries[indices[k]]));
        // Must come before the next statement, which moves the path out of order.
        std::string name = folderName(order[f]);
        folders.push_back({.path = std::move(order[f]), .name = std::move(name), .sessions = std::move(sessions)});
    }
    std::stable_sort(folders.begin(), folders.end(), [](const auto &a, const auto &b) {
        // front() is valid because a folder is created only together with its first member; after
        // the sort it is the newest session.
        const auto &ta = a.sessions.front().updatedAt;
        const auto &tb = b.sessions.front().updatedAt;
        if (newer(ta, tb))
            return true;
        if (newer(tb, ta))
            return false;
        return a.path < b.path;
    });
    // Cut only after ranking, so the most recently used folders remain. A limit of 0 gives an
    // empty list, no limit gives all folders.
    if (folderLimit && folders.size() > *folderLimit)
        folders.resize(*folderLimit);
    return folders;
}
