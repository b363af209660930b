// The Codex context that closes the voice model's instructions at connect.
#include "ToolServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;

class PromptContextTest : public ToolServiceTest {
protected:
    // Three sessions in two folders, one of them a Codex worktree; th-1 runs.
    void loadFixture()
    {
        // The ages are chosen away from unit boundaries so that a slow test run does not change
        // the text: 90 seconds reads as 1 minute, 3 hours 5 minutes as 3 hours, and 50 hours as 2
        // days.
        const auto now = std::chrono::system_clock::now();
        const std::string worktree = home.path() + "/.codex/worktrees/w1";
        // The line break in the title is deliberate: the session list turns it into a space, while
        // the current session's header keeps it.
        CodexSessionSummary running{"th-1", "Fix flaky\nlogin test", "/work/alpha", "running", now - 90s};
        CodexSessionSummary idle{"th-2", "Add CSV export", "/work/alpha", "idle", now - 3h - 5min};
        // A title of 100 characters is over the list's limit and appears as 87 characters plus
        // "...", 90 in all.
        CodexSessionSummary worktreeSession{"th-3", std::string(100, 'r'), worktree, "idle", now - 50h};
        worktreeSession.gitLine = "wt-branch 9f8e7d6";
        // The first folder has a git line of its own, shown under the folder. The worktree folder
        // has none, so the git line of its session appears below that session instead.
        client->folders = {
            CodexFolderSearchResult{"/work/alpha", "alpha", {running, idle}, std::string("main 1a2b3c4 +2 -0")},
            CodexFolderSearchResult{worktree, "w1", {worktreeSession}, std::nullopt},
        };
        // The fake client keeps sessions, git lines and histories apart from the folder list, so
        // the data behind the current session's block has to be entered separately.
        client->sessions["th-1"] = running;
        client->gitLines["/work/alpha"] = "main 1a2b3c4 +2 -0";
        client->histories["th-1"] = {"User: the login test fails", "Ran npm test", "Failed npm test -- login.spec",
                                     "Codex: looking at the retry logic"};
    }
    std::string promptText()
    {
        // As the store builds it at connect: recent sessions, then the current session without the lazy one.
        CodexAppToolService::LivePromptContext context;
        context.recentSessions = testing_support::runSync(service->recentSessionsText());
        // False leaves out the lazy default session, so without an opened session the text has no
        // "Current Session" part.
        context.currentSession = testing_support::runSync(service->currentSessionContext(false));
        // The service's combined call must give the same text as the two separate calls. Each use
        // of this helper therefore builds the context twice.
        EXPECT_EQ(testing_support::runSync(service->livePromptContext()).promptText(), context.promptText());
        return context.promptText();
    }
};

TEST_F(PromptContextTest, RecentAndCurrentSessionsAtConnect)
{
    loadFixture();
    const std::string recent = "Recent Sessions:\n"
                               "[codex sessions]\n"
                               "- /work/alpha\n"
                               "  [git: main 1a2b3c4 +2 -0]\n"
                               "  - running=yes * updated=1 minutes ago * Fix flaky login test\n"
                               "    id: th-1 * state: running\n"
                               "    path: /work/alpha\n"
                               "  - running=no * updated=3 hours ago * Add CSV export\n"
                               "    id: th-2 * state: idle\n"
                               "    path: /work/alpha\n"
                               "- " +
        home.path() +
        "/.codex/worktrees/w1\n"
        "  - running=no * updated=2 days ago * " +
        std::string(87, 'r') +
        "...\n"
        "    id: th-3 * state: idle\n"
        "    path: " +
        home.path() +
        "/.codex/worktrees/w1\n"
        "    git: wt-branch 9f8e7d6";
    EXPECT_EQ(promptText(), recent);

    // Opening the session leaves the recent list unchanged and appends a second block with the
    // header, git line and history.
    openSession("th-1");
    EXPECT_EQ(promptText(),
              recent +
                  "\n\nCurrent Session:\n"
                  "[current session: Fix flaky\nlogin test (th-1, running=yes, state=running) - /work/alpha - "
                  "permission default]\n"
                  "[git: main 1a2b3c4 +2 -0]\n"
                  "[history items (1-4 of 4 items)]\n"
                  "User: the login test fails\n"
                  "Ran npm test\n"
                  "Failed npm test -- login.spec\n"
                  "Codex: looking at the retry logic");
    // Asking for the context reads the history as a tool call would.
    EXPECT_EQ(client->callsStartingWith("markHistoryRead("),
              (std::vector<std::string>{"markHistoryRead(th-1,4)", "markHistoryRead(th-1,4)"}));
}

TEST_F(PromptContextTest, NoSessionsAndNoActiveSession)
{
    EXPECT_EQ(promptText(), "Recent Sessions:\nNo Codex sessions found.");
    // An empty list text is replaced by the "No Codex sessions found." sentence, and an empty
    // current session adds no heading.
    const CodexAppToolService::LivePromptContext empty{"", std::string("")};
    EXPECT_EQ(empty.promptText(), "Recent Sessions:\nNo Codex sessions found.");
    // With true the lazy default session is described too, placed in the home folder and with an
    // empty history.
    EXPECT_EQ(testing_support::runSync(service->currentSessionContext(true)),
              "[current session: Codex Session (default-session, running=no, state=lazy) - " + home.path() +
                  " - permission default]\n[history items (0 of 0 items)]");
}

TEST_F(PromptContextTest, CodexFailuresBecomeLinesOfTheText)
{
    // The failure is turned into text inside the service, so building the instructions still
    // succeeds and the model is told the reason.
    client->fail("listRecentFolders",
                 std::make_exception_ptr(CodexToolError::appServerUnavailable(
                     "Codex app-server launch failed: No such file or directory")));
    EXPECT_EQ(promptText(), "Recent Sessions:\nCodex error: Codex app-server launch failed: No such file or directory");

    openSession("th-9");
    // Only the history fails here, so the session header is still written, the item count reads 0
    // and the error takes the place of the items.
    client->fail("history", std::make_exception_ptr(CodexToolError::appServerUnavailable("Codex app-server exited.")));
    EXPECT_EQ(testing_support::runSync(service->currentSessionContext(false)),
              "[current session: Session th-9 (th-9, running=no, state=idle) - /work/th-9 - permission default]\n"
              "[history items (0 of 0 items)]\n"
              "Codex error: Codex app-server exited.");
}

TEST_F(PromptContextTest, ToolInstructionsAreNineLines)
{
    const std::string text = service->toolInstructions();
    // Nine lines need eight line breaks between them. A trailing one would make nine, and the
    // ending checked below also rules it out.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
    EXPECT_TRUE(text.starts_with("Torvane is the local stateful bridge to Codex sessions and progress updates.\n"));
    EXPECT_TRUE(text.ends_with("\ncodex_send_message can use abort=true to interrupt a running Codex turn and send the "
                               "message as a new turn."));
}

}  // namespace
