/*
 * Maps a folder inside a Codex worktree to the matching folder of the repository it belongs to.
 * The path is first split below the worktrees folder in the home directory, then Git's own link
 * files, .git and commondir, are read to find the repository. Paths are normalised as text before
 * they are compared or cut. Whatever cannot be read or recognised ends in nullopt, not in an
 * exception of its own.
 */
#include "Codex/CodexWorktrees.h"

#include "Codex/CodexText.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace CodexText;

namespace {

// Only regular files are read. In an ordinary clone .git is a folder, so this returns nullopt and
// the clone is not taken for a worktree.
std::optional<std::string> readTextFile(const fs::path &path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string joinPath(const std::string &base, const std::string &relative)
{
    if (relative.starts_with("/"))
        return CodexWorktrees::standardizedPath(relative);
    return CodexWorktrees::standardizedPath((fs::path(base) / relative).string());
}

std::string lastComponent(const std::string &path)
{
    return fs::path(path).filename().string();
}

std::string parentFolder(const std::string &path)
{
    return CodexWorktrees::standardizedPath(fs::path(path).parent_path().string());
}

std::optional<std::string> readWorktreeGitdir(const std::string &worktreeRoot)
{
    auto text = readTextFile(fs::path(worktreeRoot) / ".git");
    if (!text)
        return std::nullopt;
    const std::string trimmedText = trimmed(*text);
    if (!lowercased(trimmedText).starts_with("gitdir:"))
        return std::nullopt;
    // Seven is the length of "gitdir:". Only the comparison uses the lowercased copy; the path
    // keeps its case.
    const std::string gitdir = trimmed(trimmedText.substr(7));
    if (gitdir.empty())
        return std::nullopt;
    return joinPath(worktreeRoot, gitdir);
}

std::optional<std::string> readCommondir(const std::string &gitdir)
{
    auto text = readTextFile(fs::path(gitdir) / "commondir");
    if (!text)
        return std::nullopt;
    const std::string value = trimmed(*text);
    if (value.empty())
        return std::nullopt;
    return joinPath(gitdir, value);
}

}  // namespace

namespace CodexWorktrees {

std::string homeDirectory()
{
    if (const char *home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

// Works on the text alone: symbolic links are not followed and the path need not exist. A relative
// path is taken from the current folder.
std::string standardizedPath(const std::string &path)
{
    if (path.empty())
        return path;
    fs::path p(path);
    if (p.is_relative()) {
        std::error_code ec;
        p = fs::current_path(ec) / p;
    }
    std::string normal = p.lexically_normal().string();
    // "/r/.git/worktrees/x/../.." normalises to "/r/.git/" with a slash at the end. Left there,
    // lastComponent would return an empty name instead of ".git". The root "/" is kept.
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

std::optional<std::string> resolveWorktreeRepository(const std::string &worktreeRoot)
{
    const auto gitdir = readWorktreeGitdir(worktreeRoot);
    if (!gitdir)
        return std::nullopt;
    // When commondir can be read it decides alone: a common folder not named .git gives nullopt
    // without trying the path patterns below.
    if (const auto common = readCommondir(*gitdir)) {
        if (lastComponent(*common) == ".git")
            return parentFolder(*common);
        return std::nullopt;
    }
    // Without commondir the path itself tells: "/r/.git/worktrees/x" gives "/r".
    if (const auto at = gitdir->find("/.git/worktrees/"); at != std::string::npos)
        return gitdir->substr(0, at);
    if (lastComponent(*gitdir) == ".git")
        return parentFolder(*gitdir);
    return std::nullopt;
}

std::optional<std::string> resolveCodexWorktreeRoot(const std::string &path)
{
    if (path.empty())
        return std::nullopt;
    const std::string p = standardizedPath(path);
    const std::string worktrees = standardizedPath((fs::path(homeDirectory()) / ".codex" / "worktrees").string());
    // The added slash keeps a sibling such as "worktrees-old" from matching.
    if (p != worktrees && !p.starts_with(worktrees + "/"))
        return std::nullopt;
    std::vector<std::string> pieces;
    std::string rest = p.substr(worktrees.size());
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        if (end > start)
            pieces.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    // The first two components below the worktrees folder name the worktree's root; with fewer
    // there is nothing to look up.
    if (pieces.size() < 2)
        return std::nullopt;
    const std::string root = standardizedPath((fs::path(worktrees) / pieces[0] / pieces[1]).string());
    const auto repository = resolveWorktreeRepository(root);
    if (!repository)
        return std::nullopt;
    // Components after the root are carried over: with repository /r/app, "ab/app/src" below the
    // worktrees folder becomes "/r/app/src".
    fs::path mapped(*repository);
    for (size_t i = 2; i < pieces.size(); ++i)
        mapped /= pieces[i];
    return mapped.string();
}

}  // namespace CodexWorktrees
