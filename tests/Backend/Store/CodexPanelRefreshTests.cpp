// The Codex panel refresh: the line rules (agent text, tool lines, pieces, status line) as
// tables, the snapshot of the tool service's state, history against progress lines, a failed
// history read and the poll, over the real tool service and the fake Codex client.
#include "Backend/Store/CodexPanelRefresh.h"
#include "Backend/Tools/FakeCodexClient.h"
#include "support/AsyncTestSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::runSync;
using Lifecycle = CodexAppToolService::SessionLifecycle;
using Profile = CodexSessionPanelState::PermissionProfile;

namespace {

// Panel, tool service and poll slot are handed to the refresh, and the tests read its results from
// the same panel. Those members must stay declared before refresh, so that they exist when it is
// built and outlive it.
class CodexPanelRefreshTest : public ::testing::Test {
protected:
    testing_support::TempDir stagedFolder;
    std::shared_ptr<FakeCodexClient> codex = std::make_shared<FakeCodexClient>();
    std::shared_ptr<CodexAppToolService> service = CodexAppToolService::create(codex, "/home/me/code");
    CodexSessionPanelState panel;
    CancellableTaskSlot pollSlot;
    // The last argument is the poll period, kept at 50 ms so that several polls fit into a short
    // test.
    std::unique_ptr<CodexPanelRefresh> refresh =
        std::make_unique<CodexPanelRefresh>(panel, service, pollSlot, std::chrono::milliseconds(50));

    // The session is entered in the fake client as well as in the service, so both know the same
    // "s1". The tests key their histories and progress events by that id.
    void activate(const std::string &title, const std::string &state = "idle")
    {
        CodexSessionSummary summary;
        summary.sessionId = "s1";
        summary.title = title;
        summary.path = "/home/me/code/app";
        summary.state = state;
        codex->sessions["s1"] = summary;
        service->activate(summary);
    }

    // An event for the session that activate() makes current. Its line may hold several pieces
    // separated by line feeds.
    static CodexSessionEvent progress(std::string line) { return {"s1", std::move(line), false, "progress"}; }
};

}  // namespace

TEST(CodexPanelLineRules, ToolItemsAgentTextAndPieces)
{
    struct Case {
        const char *line;
        std::optional<std::string> tool;
        std::optional<std::string> agent;
    };
    // Only the start of the trimmed line decides, and case matters: "ran git status" is no tool
    // line, nor is "User: Ran it", where the verb follows a speaker. "Run make test" is reworded
    // to "Running make test", yet a line that already begins with "Running" is not taken. An agent
    // line with nothing after "Codex:" gives no text at all.
    const std::vector<Case> cases = {
        {"Ran git status", "Ran git status", std::nullopt},
        {"  Edited src/main.cpp  ", "Edited src/main.cpp", std::nullopt},
        {"Calling tool.search", "Calling tool.search", std::nullopt},
        {"Searched for TODO", "Searched for TODO", std::nullopt},
        {"Run make test", "Running make test", std::nullopt},
        {"Running make", std::nullopt, std::nullopt},
        {"Codex completed the turn", std::nullopt, std::nullopt},
        {"Codex: All tests pass.  ", std::nullopt, "All tests pass."},
        {"Codex:    ", std::nullopt, std::nullopt},
        {"User: Ran it", std::nullopt, std::nullopt},
        {"Plan: Read the file", std::nullopt, std::nullopt},
        {"Approval approved: Ran rm", std::nullopt, std::nullopt},
        {"Codex waitingOnApproval", std::nullopt, std::nullopt},
        {"ran git status", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CodexPanelRefresh::toolItemText(c.line), c.tool) << c.line;
        // agentText is given the first piece of the line, already trimmed. A blank line has no
        // pieces and front() on an empty list is undefined, so an empty string takes its place.
        EXPECT_EQ(CodexPanelRefresh::agentText(CodexPanelRefresh::panelLines(c.line).empty()
                                                   ? std::string()
                                                   : CodexPanelRefresh::panelLines(c.line).front()),
                  c.agent)
            << c.line;
    }
    using Pieces = std::vector<std::string>;
    // Pieces are trimmed and blank ones dropped, so four raw parts leave "a" and "b".
    EXPECT_EQ(CodexPanelRefresh::panelLines("a\n\n  b \n"), (Pieces{"a", "b"}));
    // A carriage return with its line feed is one character: no break there.
    EXPECT_EQ(CodexPanelRefresh::panelLines("Ran a\r\nRan b\nRan c"), (Pieces{"Ran a\r\nRan b", "Ran c"}));
    EXPECT_EQ(CodexPanelRefresh::panelLines(" \n\t\n"), Pieces{});
}

TEST(CodexPanelLineRules, StatusLineByLifecycle)
{
    struct Case {
        Lifecycle lifecycle;
        const char *subtitle;
        const char *expected;
    };
    // The subtitle matters only while running. Even then an empty one, or one that reports waiting
    // or a lost connection, is replaced by the general running line, so an old status can't pass
    // for current work. An unknown lifecycle is shown with its raw name.
    const std::vector<Case> cases = {
        {Lifecycle::idle(), "anything", "Codex is ready for the next instruction"},
        {Lifecycle::running(), "Fixing the build", "Fixing the build"},
        {Lifecycle::running(), "", "Codex is running\u2026"},
        {Lifecycle::running(), "Codex is waiting for your approval", "Codex is running\u2026"},
        {Lifecycle::running(), "Disconnected from Codex", "Codex is running\u2026"},
        {Lifecycle::running(), "Waiting for input", "Waiting for input"},  // the test is case-sensitive
        {Lifecycle::waitingOnApproval(), "x", "Codex is waiting for your approval"},
        {Lifecycle::other("systemError"), "x", "Codex state: systemError"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CodexPanelRefresh::codexStatusText(c.lifecycle, c.subtitle), c.expected) << c.subtitle;
}

TEST_F(CodexPanelRefreshTest, NoActiveSessionShowsTheStandbyPanelAtTheDefaultFolder)
{
    // Stale values are planted first, since the checks for empty fields would otherwise pass on a
    // panel that was never cleared.
    panel.setSubtitle("old");
    panel.setLastAgentText("old");
    panel.setToolItems({"Ran x"});
    runSync(refresh->refreshCodexPanel());
    EXPECT_EQ(panel.lifecycle(), CodexSessionPanelState::Lifecycle::lazyTemporary());
    EXPECT_EQ(panel.title(), "Codex Session");
    EXPECT_EQ(panel.sessionId(), std::nullopt);
    EXPECT_EQ(panel.sessionPath(), std::optional<std::string>("/home/me/code"));
    EXPECT_EQ(panel.subtitle(), "");
    EXPECT_EQ(panel.lastAgentText(), std::nullopt);
    EXPECT_TRUE(panel.toolItems().empty());
    EXPECT_TRUE(codex->callsStartingWith("history").empty());  // no read while none is active
    // The default folder is adopted once.
    runSync(service->stageSession(stagedFolder.path()));
    runSync(refresh->refreshCodexPanel());
    EXPECT_EQ(panel.sessionPath(), std::optional<std::string>("/home/me/code"));
}

TEST_F(CodexPanelRefreshTest, ActiveSessionSnapshotPermissionAndRunOptions)
{
    // The empty title brings in the fallback "Codex session", which differs in its capital letter
    // from the "Codex Session" of the standby panel.
    activate("", "running");
    service->setPermission("auto_review");
    runSync(service->setModel(JSONValue::object({{"reasoning", "xhigh"}, {"fast_mode", true}})));
    // A subtitle left over from an approval that is now past. As the session is running, the
    // refresh must replace it instead of showing it again.
    panel.setSubtitle("Codex is waiting for your approval");
    runSync(refresh->refreshCodexPanel());
    EXPECT_EQ(panel.title(), "Codex session");
    EXPECT_EQ(panel.sessionId(), std::optional<std::string>("s1"));
    EXPECT_EQ(panel.sessionPath(), std::optional<std::string>("/home/me/code/app"));
    EXPECT_EQ(panel.lifecycle(), CodexSessionPanelState::Lifecycle::running());
    EXPECT_EQ(panel.subtitle(), "Codex is running\u2026");
    EXPECT_EQ(panel.permission(), Profile::autoReview);  // the pending profile, not the session's
    EXPECT_EQ(panel.reasoning(), CodexSessionPanelState::ReasoningEffort::xhigh);
    EXPECT_TRUE(panel.fastMode());

    // An unknown profile name maps to the default permission; the autoReview shown before must not
    // linger.
    service->setPermission("something_else");
    runSync(refresh->refreshCodexPanel());
    EXPECT_EQ(panel.permission(), Profile::defaultPermission);
}

TEST_F(CodexPanelRefreshTest, HistoryKeepsDuplicatesWhileProgressMovesARepeatToTheEnd)
{
    activate("Build fix");
    // The fourth entry holds two pieces, a tool line and agent text. Read in order, "Done."
    // replaces "Looking." as the last agent text, the tool lines come out as A, B, B, and the user
    // line and "Codex completed" add nothing.
    codex->histories["s1"] = {"User: fix it",        "Codex: Looking.", "Ran A",
                              "Ran B\nCodex: Done.", "Ran B",           "Codex completed"};
    runSync(refresh->refreshCodexPanel());
    EXPECT_EQ(panel.lastAgentText(), std::optional<std::string>("Done."));
    EXPECT_EQ(panel.toolItems(), (std::vector<std::string>{"Ran A", "Ran B", "Ran B"}));
    EXPECT_EQ(codex->callsStartingWith("history").back(), "history(s1,80,0)");

    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> expected;
    };
    // A repeated line is removed from its old place and appended, so A, B, A becomes B, A. At most
    // three lines are kept, so a fourth pushes out the oldest: A, B, C, D leaves B, C, D.
    const std::vector<Case> cases = {
        {{"Ran A", "Ran B", "Ran B"}, {"Ran A", "Ran B"}},
        {{"Ran A", "Ran B", "Ran A"}, {"Ran B", "Ran A"}},
        {{"Ran A", "Ran B", "Ran C", "Ran D"}, {"Ran B", "Ran C", "Ran D"}},
    };
    for (const Case &c : cases) {
        // Each case starts from an empty list; otherwise lines from the history or the previous
        // case would take up some of the places.
        panel.setToolItems({});
        for (const std::string &line : c.lines)
            refresh->applyProgressLineToPanel(progress(line));
        EXPECT_EQ(panel.toolItems(), c.expected);
    }
    // One event can feed both sides of the panel. Its agent piece sets the last agent text and
    // also the subtitle, and its tool piece joins the list in the reworded form.
    refresh->applyProgressLineToPanel(progress("Codex: Compiling now\nRun make"));
    EXPECT_EQ(panel.lastAgentText(), std::optional<std::string>("Compiling now"));
    EXPECT_EQ(panel.subtitle(), "Compiling now");
    EXPECT_EQ(panel.toolItems().back(), "Running make");
}

TEST_F(CodexPanelRefreshTest, AFailedHistoryReadClearsAgentTextAndToolLines)
{
    activate("Build fix");
    codex->histories["s1"] = {"Codex: Done.", "Ran A"};
    runSync(refresh->refreshCodexPanel());
    // Makes sure there is text to lose; without it the checks after the failed read would prove
    // nothing.
    ASSERT_TRUE(panel.lastAgentText());
    codex->fail("history", std::make_exception_ptr(CodexToolError::appServerUnavailable("gone")));
    runSync(refresh->refreshCodexPanel());
    EXPECT_EQ(panel.lastAgentText(), std::nullopt);
    EXPECT_TRUE(panel.toolItems().empty());
    // The title comes from the service's own state and not from the history, so it survives the
    // failed read. The refresh also completes without passing the error on to its caller.
    EXPECT_EQ(panel.title(), "Build fix");
}

TEST_F(CodexPanelRefreshTest, ThePollRefreshesEveryPeriodUntilStoppedAndResetClearsFirst)
{
    int refreshes = 0;
    QObject::connect(refresh.get(), &CodexPanelRefresh::refreshed, [&] { ++refreshes; });
    refresh->startCodexPollTask();
    EXPECT_EQ(refreshes, 0);  // the first refresh comes one period later
    ASSERT_TRUE(testing_support::spinUntil([&] { return refreshes >= 3; }));
    refresh->stopCodexPollTask();
    const int seen = refreshes;
    testing_support::spinFor(200ms);
    // One more refresh is allowed, because one may already have been under way when the poll was
    // stopped. The 200 ms cover four periods, so a poll still running would go past this limit.
    EXPECT_LE(refreshes, seen + 1);

    activate("Build fix");
    panel.setFolders({{"/p", "p", std::nullopt, {}}});
    // The folders are cleared and an ordinary refresh does not bring them back, while the title is
    // filled in again. That shows the reset happens before the refresh and not after it.
    runSync(refresh->resetAndRefresh());
    EXPECT_TRUE(panel.folders().empty());
    EXPECT_EQ(panel.title(), "Build fix");
}
