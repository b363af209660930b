// The one-line git summary of a folder: branch, short commit, unstaged and
// staged line counts. The repository is outside input: git runs as an argument
// list, without optional locks, fsmonitor, external diff or textconv programs,
// under a time limit and an output cap.
#include "Codex/CodexGitStatus.h"

#include "Codex/CodexText.h"
#include "Codex/CodexWorktrees.h"
#include "Platform/ChildProcess.h"

#include <charconv>
#include <filesystem>
#include <limits>

using namespace CodexText;

namespace {

// Builds the summary by running git up to three times and turning its text into numbers.
// statusLine checks the path, asks runGit for commit and branch, then starts two diffs;
// composeLine hands their outputs to numstatTotals, which adds up the fields parseDecimal can
// read. Missing data travels as an empty optional: without a HEAD answer there is no line at all,
// while a missing diff counts as zero changes.
constexpr std::chrono::milliseconds kGitTimeout{5000};
constexpr size_t kGitOutputCap = 1 << 20;

// git gets its arguments without a shell, so the tilde has to be expanded here. Only "~" and a
// leading "~/" are handled; "~name/x" comes back unchanged. substr(1) keeps the slash, so "~/src"
// becomes the home directory followed by "/src".
std::string expandHome(const std::string &path)
{
    if (path == "~")
        return CodexWorktrees::homeDirectory();
    if (path.starts_with("~/"))
        return CodexWorktrees::homeDirectory() + path.substr(1);
    return path;
}

// Folds a failed run, a non-zero exit and empty output into none, so callers cannot tell a diff
// without changes from one that failed. The parameters are taken by value because the coroutine
// frame has to own them across the co_await.
QCoro::Task<std::optional<std::string>> runGit(std::string path, std::vector<std::string> arguments,
                                               CancellationToken token)
{
    // Options of git itself must stand before the subcommand, so the caller's arguments, which
    // begin with the subcommand, are appended last.
    std::vector<std::string> argv = {"-c", "core.fsmonitor=false", "-C", expandHome(path)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options{.executable = "git",
                                  .arguments = std::move(argv),
                                  .extraEnvironment = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}}};
    const ChildProcess::RunLimits limits{.timeout = kGitTimeout, .outputCap = kGitOutputCap};
    const auto result = co_await ChildProcess::run(std::move(options), limits, token);
    if (result.failure || !result.status.succeeded())
        co_return std::nullopt;
    std::string text = trimmed(result.output);
    if (text.empty())
        co_return std::nullopt;
    co_return text;
}

// The sign is stripped first because from_chars does not accept a leading plus. A lone sign gives
// none, which is how the "-" that numstat prints for binary files drops out. A number beyond
// int64_t gives none too, and since the parsed magnitude is at most the int64_t maximum, negating
// it cannot overflow.
std::optional<int64_t> parseDecimal(std::string_view field)
{
    if (field.empty())
        return std::nullopt;
    size_t digitsFrom = (field[0] == '+' || field[0] == '-') ? 1 : 0;
    if (digitsFrom == field.size())
        return std::nullopt;
    for (size_t i = digitsFrom; i < field.size(); ++i)
        if (field[i] < '0' || field[i] > '9')
            return std::nullopt;
    int64_t value = 0;
    const auto digits = field.substr(digitsFrom);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc())
        return std::nullopt;
    return field[0] == '-' ? -value : value;
}

}  // namespace

// For "3\t1\ta.cpp\n-\t-\tb.png" the first line adds 3 and 1, the second adds nothing, and the
// result is {3, 1}. The two columns are parsed independently, and a line with fewer than two
// tab-separated fields is skipped.
std::pair<int64_t, int64_t> CodexGitStatus::numstatTotals(const std::optional<std::string> &output)
{
    int64_t added = 0;
    int64_t removed = 0;
    if (!output)
        return {added, removed};
    std::string_view text(*output);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\n\r\v\f", start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::string_view> fields;
        size_t from = 0;
        while (from <= line.size()) {
            size_t tab = line.find('\t', from);
            if (tab == std::string_view::npos)
                tab = line.size();
            fields.push_back(line.substr(from, tab - from));
            from = tab + 1;
        }
        if (fields.size() < 2)
            continue;
        // The counts come from a repository we do not control: they saturate instead of overflowing.
        if (auto a = parseDecimal(fields[0]); a && __builtin_add_overflow(added, *a, &added))
            added = *a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        if (auto r = parseDecimal(fields[1]); r && __builtin_add_overflow(removed, *r, &removed))
            removed = *r < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return {added, removed};
}

QCoro::Task<std::optional<std::string>> CodexGitStatus::statusLine(std::optional<std::string> path)
{
    if (!path || path->empty())
        co_return std::nullopt;
    std::error_code ec;
    // The error_code overload reports a failed check as false instead of throwing.
    if (!std::filesystem::exists(expandHome(*path), ec))
        co_return std::nullopt;

    // One run answers commit and branch, so a folder outside any repository costs only that run;
    // the two diffs follow side by side.
    auto headTask = runGit(*path, {"rev-parse", "HEAD", "--abbrev-ref", "HEAD"}, {});
    const auto head = co_await std::move(headTask);
    if (!head)
        co_return std::nullopt;
    // The first HEAD is printed as the full hash and the one after --abbrev-ref as the branch
    // name, so the answer is two lines. A detached HEAD answers "HEAD" as its branch.
    const size_t newline = head->find('\n');
    const std::string commit = trimmed(head->substr(0, newline));
    if (commit.empty())
        co_return std::nullopt;
    std::optional<std::string> branch;
    if (newline != std::string::npos) {
        std::string text = trimmed(head->substr(newline + 1));
        if (!text.empty())
            branch = std::move(text);
    }

    auto unstagedTask = runGit(*path, {"diff", "--no-ext-diff", "--no-textconv", "--numstat"}, {});
    auto stagedTask = runGit(*path, {"diff", "--cached", "--no-ext-diff", "--no-textconv", "--numstat"}, {});
    // QCoro tasks start running when they are created, so both diffs are already under way here;
    // awaiting the first before creating the second would run them one after the other.
    const auto unstaged = co_await std::move(unstagedTask);
    const auto staged = co_await std::move(stagedTask);
    co_return composeLine(commit, branch, unstaged, staged);
}

// A sample result is "main - 1a2b3c4d (unstaged +3 -1) (staged +0 -0)", where the staged diff was
// none.
std::string CodexGitStatus::composeLine(const std::string &commit, const std::optional<std::string> &branch,
                                        const std::optional<std::string> &unstaged,
                                        const std::optional<std::string> &staged)
{
    const auto [unstagedAdded, unstagedRemoved] = numstatTotals(unstaged);
    const auto [stagedAdded, stagedRemoved] = numstatTotals(staged);
    return branch.value_or("HEAD") + " - " + characterPrefix(commit, 8) + " (unstaged +" +
        std::to_string(unstagedAdded) + " -" + std::to_string(unstagedRemoved) + ") (staged +" +
        std::to_string(stagedAdded) + " -" + std::to_string(stagedRemoved) + ")";
}
