// The git status line and the worktree mapping against real git repositories
// under a temporary HOME.
#include "Codex/CodexGitStatus.h"
#include "Codex/CodexTestSupport.h"
#include "Codex/CodexWorktrees.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace codex_tests;
using Peer = CodexAppServerClientTestPeer;
using testing_support::runSync;
namespace fs = std::filesystem;

namespace {

// Builds throwaway repositories with the git command line and checks what the status line and the
// worktree lookup make of them. The fixture points HOME at a new folder inside its temporary root,
// so global git settings, "~/" and .codex/worktrees are found there and not in the real home.
// Tests write files, run git on them, then compare results with paths built from that root. The
// two listing tests feed a client made-up replies through a handler and check how sessions fall
// into folders. A failed git command ends only this helper, because ASSERT_EQ returns from the
// enclosing function; the calling test runs on.
void git(const std::string &dir, const std::string &arguments)
{
    // The folder goes inside single quotes, so it must not contain one itself. The arguments are
    // passed as written, and callers quote any path in them.
    const std::string command = "git -C '" + dir + "' " + arguments + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void writeFile(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    // Replaces earlier content. The stream is a temporary that closes at the end of this
    // statement, so the next git command sees the whole text; binary mode keeps bytes and newlines
    // as given.
    std::ofstream(path, std::ios::binary) << text;
}

std::optional<std::string> statusLine(const std::optional<std::string> &path)
{
    return runSync(CodexGitStatus::statusLine(path), 20s);
}

class CodexGit : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Symbolic links are resolved first because git reports resolved paths. With an unresolved
        // temporary folder, such as /tmp on macOS, the string comparisons with repo paths would
        // fail.
        m_root = fs::canonical(m_dir.path()).string();
        m_home = m_root + "/home";
        fs::create_directories(m_home);
        m_env.push_back(std::make_unique<ScopedEnv>("HOME", m_home));
        // Skips the system-wide git configuration, as the new HOME already does for the user's
        // own.
        m_env.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
        // The new HOME holds no user.name or user.email, so commits take their identity from these
        // four variables.
        m_env.push_back(std::make_unique<ScopedEnv>("GIT_AUTHOR_NAME", "T"));
        m_env.push_back(std::make_unique<ScopedEnv>("GIT_AUTHOR_EMAIL", "t@example.com"));
        m_env.push_back(std::make_unique<ScopedEnv>("GIT_COMMITTER_NAME", "T"));
        m_env.push_back(std::make_unique<ScopedEnv>("GIT_COMMITTER_EMAIL", "t@example.com"));
    }

    // Returns the repository's absolute path. With commit set to false the branch has no commit
    // yet, so HEAD names a branch that does not resolve to a hash.
    std::string makeRepo(const std::string &relative, bool commit = true)
    {
        const std::string dir = m_root + "/" + relative;
        fs::create_directories(dir);
        // Naming the branch keeps the expected "main" independent of git's default branch name.
        git(dir, "init -q -b main");
        if (commit) {
            writeFile(dir + "/a.txt", "one\ntwo\nthree\n");
            git(dir, "add a.txt");
            git(dir, "commit -q -m init");
        }
        return dir;
    }

    testing_support::TempDir m_dir;
    std::string m_root;
    std::string m_home;
    // Declared last and so destroyed first, while the temporary folder object still exists.
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

TEST_F(CodexGit, StatusLines)
{
    const std::string repo = makeRepo("repo");
    // MatchesRegex must match the whole line, so extra text fails too. The eight hex digits stand
    // for the commit hash, which differs between runs because it covers the commit time.
    const auto clean = testing::MatchesRegex(R"(main - [0-9a-f]{8} \(unstaged \+0 -0\) \(staged \+0 -0\))");
    EXPECT_THAT(statusLine(repo).value_or(""), clean);

    // Working tree: +12 -1 in a.txt; index: +1 -0 in b.txt; a binary file adds nothing.
    std::string text = "one\nthree\n";
    // Against the committed "one two three", the missing "two" is the single deletion and these
    // twelve lines are the additions.
    for (int i = 0; i < 12; ++i)
        text += "added " + std::to_string(i) + "\n";
    writeFile(repo + "/a.txt", text);
    writeFile(repo + "/b.txt", "staged\n");
    // The explicit length is needed: built from the literal alone, the string would end at the
    // leading NUL and be empty. That NUL is also what makes git treat the file as binary.
    writeFile(repo + "/bin.dat", std::string("\0\1\2\3", 4));
    git(repo, "add b.txt bin.dat");
    // Changing the file again after staging puts a binary entry in both diffs, staged and
    // unstaged, and neither count may move.
    writeFile(repo + "/bin.dat", std::string("\0\1\2\4", 4));
    EXPECT_THAT(statusLine(repo).value_or(""),
                testing::MatchesRegex(R"(main - [0-9a-f]{8} \(unstaged \+12 -1\) \(staged \+1 -0\))"));

    // A path under "~/" is expanded before git sees it.
    const std::string homeRepo = m_home + "/proj";
    fs::create_directories(homeRepo);
    git(homeRepo, "init -q -b main");
    writeFile(homeRepo + "/x", "x\n");
    git(homeRepo, "add x");
    git(homeRepo, "commit -q -m x");
    EXPECT_THAT(statusLine("~/proj").value_or(""), clean);

    // A detached head reads HEAD.
    git(homeRepo, "checkout -q --detach");
    EXPECT_TRUE(statusLine(homeRepo).value_or("").starts_with("HEAD - "));

    // No line: no path, an empty path, a missing folder, a file, not a repository, no commit yet.
    const std::string plain = m_root + "/plain";
    // Git searches parent folders for a repository, so this case holds only while the temporary
    // root is not itself inside one.
    fs::create_directories(plain);
    for (const std::optional<std::string> &path :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(m_root + "/missing"),
          std::optional<std::string>(repo + "/a.txt"), std::optional<std::string>(plain),
          std::optional<std::string>(makeRepo("fresh", false))})
        EXPECT_FALSE(statusLine(path).has_value()) << path.value_or("<none>");
}

// A repository's own configuration must not run programs when we only look at it.
TEST_F(CodexGit, RepositoryConfigurationRunsNothing)
{
    const std::string repo = makeRepo("hostile");
    const std::string marker = m_root + "/ran";
    const std::string script = m_root + "/hook.sh";
    writeFile(script, "#!/bin/sh\ntouch '" + marker + "'\n");
    // Without the execute bit git could not start the script, and the missing marker would prove
    // nothing.
    fs::permissions(script, fs::perms::owner_all);
    // Three separate ways for git to start a program: while refreshing the index, in place of the
    // built-in diff, and to convert a file to text before diffing. The remaining setup commands
    // only write configuration, so a marker could come only from the status lookup.
    git(repo, "config core.fsmonitor '" + script + "'");
    git(repo, "config diff.external '" + script + "'");
    git(repo, "config diff.txt.textconv '" + script + "'");
    // The textconv setting takes effect only for files whose attributes select the "txt" driver.
    writeFile(repo + "/.gitattributes", "*.txt diff=txt\n");
    // The file must differ from the index, or there would be no diff for the configured programs
    // to handle.
    writeFile(repo + "/a.txt", "changed\n");
    // Checked first, so the marker's absence cannot come from a lookup that gave up early.
    EXPECT_TRUE(statusLine(repo).has_value());
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(CodexGit, WorktreesMapToTheirRepository)
{
    const std::string repo = makeRepo("code/myapp");
    const std::string worktrees = m_home + "/.codex/worktrees";
    const std::string worktree = worktrees + "/1a2b/myapp";
    fs::create_directories(worktrees + "/1a2b");
    // Git writes a .git file into the new folder that points to code/myapp/.git/worktrees/myapp.
    // The checkout needs the commit made by makeRepo.
    git(repo, "worktree add -q '" + worktree + "'");
    using CodexWorktrees::resolveCodexWorktreeRoot;
    EXPECT_EQ(resolveCodexWorktreeRoot(worktree), repo);
    // What follows the worktree root is carried over to the repository, without the trailing
    // slash; src/app exists in neither place.
    EXPECT_EQ(resolveCodexWorktreeRoot(worktree + "/src/app/"), repo + "/src/app");
    // Dot segments are folded before mapping: "/./src/../lib" becomes "/lib".
    EXPECT_EQ(resolveCodexWorktreeRoot(worktree + "/./src/../lib"), repo + "/lib");
    EXPECT_FALSE(resolveCodexWorktreeRoot(worktrees).has_value());
    EXPECT_FALSE(resolveCodexWorktreeRoot(worktrees + "/1a2b").has_value());
    EXPECT_FALSE(resolveCodexWorktreeRoot(repo).has_value());
    EXPECT_FALSE(resolveCodexWorktreeRoot("").has_value());

    // Hand-made worktrees: no commondir, an upper-case prefix with a relative path, other shapes.
    struct Case {
        const char *name;
        // Written unchanged as the worktree's .git file, so some cases end in a newline and others
        // do not.
        std::string gitFile;
        std::optional<std::string> commondir;  // written inside the git directory
        // nullopt means that the path must not be mapped at all.
        std::optional<std::string> expected;
    } cases[] = {
        {"no commondir", "gitdir: " + m_root + "/other/.git/worktrees/w\n", std::nullopt, m_root + "/other"},
        {"relative commondir", "gitdir: " + m_root + "/third/.git/worktrees/w", "../..", m_root + "/third"},
        {"upper-case relative", "GITDIR: ../../../../../code/myapp/.git/worktrees/x", std::nullopt, repo},
        {"plain .git dir", "gitdir: " + m_root + "/fourth/.git", std::nullopt, m_root + "/fourth"},
        {"commondir not .git", "gitdir: " + m_root + "/fifth/.git/worktrees/w", "../../objects", std::nullopt},
        {"no prefix", m_root + "/other/.git", std::nullopt, std::nullopt},
        {"empty path", "gitdir:   ", std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A relative gitdir counts from this folder. Five steps up from
        // home/.codex/worktrees/hand2/w lead to the temporary root, where code/myapp lies.
        const std::string root = worktrees + "/hand" + std::to_string(n++) + "/w";
        writeFile(root + "/.git", c.gitFile);
        if (c.commondir) {
            // Skips the colon and one space. This works only because the cases with a commondir
            // use an absolute path without a trailing newline, which would otherwise end up in the
            // folder name.
            const std::string gitdir = c.gitFile.substr(c.gitFile.find(':') + 2);
            // Read relative to the git directory: "../.." from third/.git/worktrees/w is
            // third/.git, whose parent is the repository. "../../objects" ends in a folder not
            // called .git, so nothing is mapped.
            writeFile(gitdir + "/commondir", *c.commondir + "\n");
        }
        EXPECT_EQ(resolveCodexWorktreeRoot(root), c.expected) << c.name;
    }
    // An ordinary repository folder (".git" is a folder) under the worktrees folder stays itself.
    const std::string ordinary = makeRepo("home/.codex/worktrees/zz/plain");
    EXPECT_FALSE(resolveCodexWorktreeRoot(ordinary).has_value());
}

TEST_F(CodexGit, ListingGroupsWorktreeSessionsWithTheirRepository)
{
    const std::string repo = makeRepo("code/myapp");
    const std::string worktree = m_home + "/.codex/worktrees/1a2b/myapp";
    fs::create_directories(m_home + "/.codex/worktrees/1a2b");
    git(repo, "worktree add -q '" + worktree + "'");

    auto client = Peer::makeIdle();
    // Ignores method and parameters, so the recent listing and the searches below work on the same
    // three sessions.
    const auto handler = [&](const std::string &, const JSONValue &) -> std::optional<JSONValue> {
        return JSONValue::object(
            {{"data",
              JSONValue::array({
                  JSONValue::object({{"id", "in-repo"}, {"cwd", repo}, {"updatedAt", 3}}),
                  JSONValue::object({{"id", "wt-root"}, {"cwd", worktree}, {"updatedAt", 2}}),
                  JSONValue::object({{"id", "wt-src"}, {"cwd", worktree + "/src"}, {"updatedAt", 1}}),
              })}});
    };
    // Three sessions give two folders: the worktree root joins the repository's own session, while
    // its src maps to repo/src and stays separate.
    const auto folders = serve(*client, client->listRecentFolders(), handler);
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].path, repo);
    EXPECT_EQ(folders[0].name, "myapp");
    ASSERT_EQ(folders[0].sessions.size(), 2u);
    EXPECT_EQ(folders[0].sessions[1].sessionId, "wt-root");
    EXPECT_EQ(folders[0].sessions[1].path, worktree);  // the session keeps its own path
    EXPECT_TRUE(folders[0].gitLine.has_value());
    EXPECT_EQ(folders[1].path, repo + "/src");
    EXPECT_FALSE(folders[1].gitLine.has_value());  // no such folder

    auto ids = [&](const std::string &query) {
        std::vector<std::string> out;
        for (const auto &folder : serve(*client, client->searchFolders(query), handler))
            for (const auto &session : folder.sessions)
                out.push_back(session.sessionId);
        return out;
    };
    EXPECT_EQ(ids("src"), std::vector<std::string>{"wt-src"});
    // wt-src is left out although its folder's path contains "myapp" too, so a match higher up in
    // the path is not enough.
    EXPECT_EQ(ids("myapp"), (std::vector<std::string>{"in-repo", "wt-root"}));
    // A query may span two path components, and case does not matter.
    EXPECT_EQ(ids("code/MYAPP"), (std::vector<std::string>{"in-repo", "wt-root"}));
}

// Folders' git lines are looked up several at a time; each still lands on its own folder, in
// the listing's order, with folders outside any repository left without one.
TEST_F(CodexGit, ListingKeepsEachFolderItsOwnGitLine)
{
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;  // path, branch
    JSONValue::Array threads;
    for (int i = 0; i < 11; ++i) {
        std::string path;
        std::optional<std::string> branch;
        // Of the indexes 0 to 10, 3 and 7 become plain folders, 4 and 9 do not exist, and the
        // other seven are repositories.
        if (i % 4 == 3) {
            path = m_root + "/plain" + std::to_string(i);
            fs::create_directories(path);
        } else if (i % 5 == 4) {
            path = m_root + "/missing" + std::to_string(i);
        } else {
            path = makeRepo("repo" + std::to_string(i));
            branch = "branch-" + std::to_string(i);
            // A different branch per repository makes a line that landed on the wrong folder
            // visible.
            git(path, "checkout -q -b " + *branch);
        }
        expected.emplace_back(path, branch);
        // Falling times make the expected order the order of creation.
        threads.push_back(JSONValue::object({{"id", "t" + std::to_string(i)}, {"cwd", path}, {"updatedAt", 100 - i}}));
    }
    auto client = Peer::makeIdle();
    const auto handler = [&](const std::string &, const JSONValue &) -> std::optional<JSONValue> {
        return JSONValue::object({{"data", JSONValue(threads)}});
    };
    const auto folders = serve(*client, client->listRecentFolders(), handler);
    ASSERT_EQ(folders.size(), expected.size());
    for (size_t i = 0; i < folders.size(); ++i) {
        EXPECT_EQ(folders[i].path, expected[i].first);
        // The " - " after the branch matters: without it "branch-1" would also accept the line of
        // "branch-10".
        if (expected[i].second)
            EXPECT_THAT(folders[i].gitLine.value_or(""), testing::StartsWith(*expected[i].second + " - ")) << i;
        else
            EXPECT_FALSE(folders[i].gitLine.has_value()) << i;
    }
}

}  // namespace
