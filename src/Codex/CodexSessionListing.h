// Grouping of sessions by project folder (worktrees under their repository)
// and matching of folder queries. Pure functions over the file system's
// worktree links; any thread.
#pragma once

#include "Codex/CodexRecords.h"

#include <optional>
#include <string>
#include <vector>

namespace CodexSessionListing {

// Whether the path is the query, or ends with it as whole components (case and slashes ignored).
bool pathMatchesQuery(const std::string &path, const std::string &query);
// The session's folder, or the repository of its worktree, matches the query.
bool threadMatchesQuery(const CodexSessionSummary &summary, const std::string &query);
// Folders newest first, each with its five newest sessions; at most folderLimit folders.
std::vector<CodexFolderSearchResult> groupFolders(std::vector<CodexSessionSummary> summaries,
                                                  std::optional<size_t> folderLimit);

}  // namespace CodexSessionListing
