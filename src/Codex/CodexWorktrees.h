// Maps paths inside Codex-managed git worktrees (~/.codex/worktrees/A/B/...)
// to the matching paths of the repositories they belong to. Reads files only;
// thread-safe.
#pragma once

#include <optional>
#include <string>

namespace CodexWorktrees {

// The user's home directory ($HOME, else the password database).
std::string homeDirectory();
// Lexically normalised absolute path ("." and ".." resolved, no trailing "/").
std::string standardizedPath(const std::string &path);
// The repository path that a path inside a Codex worktree stands for; none for any other path.
std::optional<std::string> resolveCodexWorktreeRoot(const std::string &path);
// The main repository folder of a worktree root, from its ".git" file and "commondir".
std::optional<std::string> resolveWorktreeRepository(const std::string &worktreeRoot);

}  // namespace CodexWorktrees
