// The one-line git summary of a folder: branch, short commit, unstaged and
// staged line counts. git runs on owned worker threads (ChildProcess::run);
// the coroutine resumes on its caller's thread.
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace CodexGitStatus {

// None for an absent, empty or missing path, or a folder outside any repository; never fails.
QCoro::Task<std::optional<std::string>> statusLine(std::optional<std::string> path);
// The line from git's trimmed answers (the commit and branch of HEAD, two diff --numstat).
std::string composeLine(const std::string &commit, const std::optional<std::string> &branch,
                        const std::optional<std::string> &unstaged, const std::optional<std::string> &staged);
// Added and removed lines of a `git diff --numstat` output (binary files count nothing).
std::pair<int64_t, int64_t> numstatTotals(const std::optional<std::string> &output);

}  // namespace CodexGitStatus
