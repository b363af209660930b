/*
 * Checks the text that a tool result in JSON is turned into, mostly as exact strings. A table of
 * results goes through render, which parses the JSON and hands it with an optional action to
 * renderToolResult. Further tests check the limits on long lists and call the helpers for titles,
 * ages, page headers, paths and session lines directly. No service or client takes part: the
 * output depends on the JSON, the action and a fixed environment of home directory and clock.
 */
#include "Backend/Tools/CodexToolResultText.h"
#include "Backend/Tools/ToolTextSupport.h"

#include <gtest/gtest.h>

using namespace CodexToolText;
using namespace std::chrono_literals;

namespace {

// A fixed clock makes the relative ages exact. kEnv is built from it, so this line must come
// first: objects in one file are initialised from top to bottom.
const JSONDate kNow = *parseInternetDateTime("2026-03-01T12:00:00Z");
const Environment kEnv{"/home/u", kNow};

// Bad JSON throws from here, so a mistyped row fails its test instead of rendering as an empty
// result.
JSONValue json(std::string_view text)
{
    return JSONValue::decode(text);
}

std::string render(std::optional<std::string> action, std::string_view resultJSON)
{
    return renderToolResult(action, json(resultJSON), kEnv);
}

// One result and its exact text. With no action, the general rule for items applies, as in
// DefaultRuleWithoutItems.
struct RenderCase {
    const char *name;
    std::optional<std::string> action;
    const char *result;
    const char *expected;
};
// Test names and failure messages show the case by its name.
void PrintTo(const RenderCase &c, std::ostream *os)
{
    *os << c.name;
}

class RenderToolResult : public testing::TestWithParam<RenderCase> { };

TEST_P(RenderToolResult, RendersExactText)
{
    const auto &c = GetParam();
    EXPECT_EQ(render(c.action, c.result), c.expected);
}

// Missing or mistyped fields fall back to fixed words or to empty text. Blank lines in
// notifications are dropped for new_session and in the part placed before an action, but kept in
// the initial notification of send_message. A notification that reports completion or a waiting
// approval leaves out the closing line about codex running. In FolderRows the session under the
// worktree directory shows its git line while the one at "/w/a/../a" does not, and the state
// "active" counts as running when is_running is absent.
const RenderCase kRenderCases[] = {
    {"ErrorWithoutMessage", "send_message", R"({"status":"error"})", "Codex error: Unknown error"},
    {"ErrorWinsOverAction", "list_session", R"({"status":"error","message":"boom","folders":[]})", "Codex error: boom"},
    {"EmptyFolders", "list_session", R"({"status":"completed","folders":[]})", "No Codex sessions found."},
    {"MissingFolders", "list_session", R"({"status":"completed"})", "No Codex sessions found."},
    {"FolderRows", "list_session",
     R"({"folders":[{"path":"/w/a","name":"a","git":"main abc","sessions":[
        {"session_id":"s1","title":"  Fix\tthe\n build ","state":"active","path":"/w/a","updated_at":"2026-03-01T11:58:30.000Z"},
        {"session_id":"s2","title":"   ","state":"idle","is_running":false,"path":"/home/u/.codex/worktrees/x","git":"wt 1"},
        {"title":"t3","path":"/w/a/../a","git":"hidden git"}]},
        {"name":"named only","sessions":[]}, 7]})",
     "[codex sessions]\n"
     "- /w/a\n"
     "  [git: main abc]\n"
     "  - running=yes * updated=1 minutes ago * Fix the build\n"
     "    id: s1 * state: active\n"
     "    path: /w/a\n"
     "  - running=no * updated=unknown * Untitled\n"
     "    id: s2 * state: idle\n"
     "    path: /home/u/.codex/worktrees/x\n"
     "    git: wt 1\n"
     "  - running=no * updated=unknown * t3\n"
     "    id: unknown * state: unknown\n"
     "    path: /w/a/../a\n"
     "- named only\n"
     "- Unknown folder"},
    {"CreatedSessionWithMessageSent", "new_session",
     R"({"created_session":{"session_id":"s1","title":"T","state":"idle","path":"/w","permission":"default"},
         "message":{"session_id":"s1","mode":"turn_started","turn_id":"t1"}})",
     "[Created session: T (s1, running=no, state=idle) - /w - permission default]\n"
     "[Message sent]\n"
     "[codex is running, wait for Codex progress updates]"},
    {"InitialNotificationThatCompletes", "new_session",
     R"({"message":{"mode":"turn_started"},"initial_notification":{"line":"Codex: done\n\nCodex completed the task"}})",
     "[Message sent]\nCodex: done\nCodex completed the task"},
    {"SendSteeringWithPreAction", "send_message",
     R"({"pre_action_notification":{"line":"Ran ls\r\nCodex: ok"},"message":{"mode":"running_turn"},"aborted":true})",
     "[before send_message]\nRan ls\nCodex: ok\n"
     "[previous Codex turn interrupted]\n"
     "[message steering, codex will receive it on the next tool call]\n"
     "[codex is running, wait for Codex progress updates]"},
    {"SendKeepsEmptyNotificationPieces", "send_message",
     R"({"message":{"mode":"turn_started"},"initial_notification":{"line":"a\n\nb waitingOnApproval"}})",
     "[Message sent]\na\n\nb waitingOnApproval"},
    {"SendWithoutMessageObject", "send_message", R"({"message":"text"})", ""},
    {"SendUnknownMode", "send_message", R"({"message":{"mode":"queued"}})", ""},
    {"InterruptNotRunning", "interrupt", R"({"interrupt":{"interrupted":false}})", "[codex was not running]"},
    {"InterruptWithPreAction", "interrupt",
     R"({"pre_action_notification":{"line":"x\n\ny"},"interrupt":{"interrupted":true}})",
     "[before interrupt]\nx\ny\n[codex is interrupted]"},
    {"HistoryNoActiveSession", "get_history", R"({"items":[],"total_count":0})",
     "[current session: none]\n[history items (0 of 0 items)]"},
    {"HistoryWithGitAndObjects", "get_history",
     R"({"active_session":{"session_id":"s","title":"T","state":"running","git":"main"},
         "items":["User: hi",{"b":1,"a":"x/y"}],"seen_count":20,"total_count":35,"offset":0})",
     "[current session: T (s, running=yes, state=running)]\n[git: main]\n"
     "[history items (19-20 of 35 items)]\nUser: hi\n{\"a\":\"x\\/y\",\"b\":1}"},
    {"OpenSession", "open_session",
     R"({"opened_session":{"session_id":"s","title":"T","state":"idle"},"items":["a","b"],"offset":0,"returned_count":2,"total_count":9,"seen_count":9})",
     "[open session: T (s, running=no, state=idle)]\n[history items (8-9 of 9 items)]\na\nb"},
    {"ApprovalRejectedNoneRemaining", "respond_approval",
     R"({"approval_response":{"decision":"reject","handled_approval":{"approval_id":"ap1"},"remaining_approvals":[]}})",
     "[approval rejected: ap1]\n[approval resolved; codex is running]\n[codex is running, wait for Codex progress "
     "updates]"},
    {"ApprovalRemaining", "respond_approval",
     R"({"approval_response":{"decision":"approve","approval":{"approval_id":"ap1"},"remaining_approvals":[
        {"approval_id":"ap2","summary":"Codex waitingOnApproval: run tests. approval_id: ap2"},{}]}})",
     "[approval approved: ap1]\n[approval resolved; remaining approvals pending]\n"
     "Codex still has pending approvals. Respond to one before expecting Codex to continue:\n"
     "- approval_id: ap2 - run tests\n- approval_id: unknown - pending approval\n"
     "[use codex_respond_approval with one approval_id; do not call codex_send_message]"},
    {"ApprovalOddDecision", "respond_approval", R"({"approval_response":{"decision":7,"handled_approval":{}}})",
     "[approval unknown: approval]\n[approval resolved; codex is running]\n[codex is running, wait for Codex progress "
     "updates]"},
    {"ApprovalMissing", "respond_approval", R"({"approval_response":{"decision":"approve"}})", ""},
    {"PermissionPending", "set_permission",
     R"({"permission":{"pending_permission":"full_access","default_permission":"default"}})",
     "[permission: full_access]"},
    {"PermissionNotObject", "set_permission", R"({"permission":"x"})", ""},
    {"ModelOptionsOnly", "set_model", R"({"run_options":{"model":"m","reasoning_effort":"low","fast_mode":true}})",
     "[codex run options: m, low, fast_mode=true]"},
    {"ModelOptionsFromPending", "set_model", R"({"pending_run_options":{"fast_mode":false}})",
     "[codex run options: default, default, fast_mode=false]"},
    {"ModelRunOptionsNotObject", "set_model", R"({"run_options":5,"pending_run_options":{"model":"m"}})",
     "[codex run options: default]"},
    {"ModelListEmpty", "set_model", R"({"run_options":{},"models":[]})",
     "[codex run options: default, default, fast_mode=false]\n[available models]\n- none"},
    {"ModelListEntries", "set_model",
     R"({"models":[{"model":"gpt-5.5","displayName":"GPT","defaultReasoningEffort":"high",
        "supportedReasoningEfforts":[{"reasoningEffort":"low"},{"effort":"high"},{}],"serviceTiers":[{"id":"flex"},{"id":"priority"}]},
        {"id":"m2"},{}]})",
     "[codex run options: default]\n[available models]\n"
     "- gpt-5.5 - GPT - default reasoning high - reasoning: low, high - fast mode supported\n"
     "- m2 - m2 - default reasoning default\n"
     "- unknown - unknown - default reasoning default"},
    {"DefaultRuleWithoutItems", std::nullopt, R"({"status":"completed"})", "[items (0 of 0 items)]"},
    {"CurrentSessionUsesDefaultRule", "current_session", R"({"items":["a"],"offset":2})",
     "[items (1-1 of 3 items)]\na"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RenderToolResult, testing::ValuesIn(kRenderCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The limit of five applies to the sessions in a folder and not to the folders: s4 is the last id
// shown, while the twelfth folder, /f11, is still there. The blank in the searched text makes the
// whole id match.
TEST(RenderToolResultPieces, FolderShowsAtMostFiveSessionsButEveryFolder)
{
    JSONValue::Array sessions;
    for (int i = 0; i < 7; ++i)
        sessions.push_back(JSONValue::object({{"session_id", "s" + std::to_string(i)}, {"title", "t"}}));
    JSONValue::Array folders;
    for (int i = 0; i < 12; ++i)
        folders.push_back(JSONValue::object({{"path", "/f" + std::to_string(i)}, {"sessions", JSONValue(sessions)}}));
    const std::string text =
        renderToolResult(std::string("list_session"), JSONValue::object({{"folders", JSONValue(folders)}}), kEnv);
    EXPECT_NE(text.find("id: s4 "), std::string::npos);
    EXPECT_EQ(text.find("id: s5 "), std::string::npos);
    EXPECT_NE(text.find("- /f11"), std::string::npos);
}

// The list stops after 20 models and then gives the number left out, 23 - 20 = 3. The options line
// and the header take indexes 0 and 1, so m19 stands at 21.
TEST(RenderToolResultPieces, ModelListStopsAtTwentyWithCount)
{
    JSONValue::Array models;
    for (int i = 0; i < 23; ++i)
        models.push_back(JSONValue::object({{"id", "m" + std::to_string(i)}}));
    const std::string text =
        renderToolResult(std::string("set_model"), JSONValue::object({{"models", JSONValue(models)}}), kEnv);
    const auto lines = ToolText::splitAtLineBreaks(text);
    ASSERT_EQ(lines.size(), 23u);  // options, header, 20 models, the rest
    EXPECT_EQ(lines[21], "- m19 - m19 - default reasoning default");
    EXPECT_EQ(lines[22], "... 3 more");
}

// The limit includes the three dots, so at 90 a longer title keeps at most 87 characters. Runs of
// blanks, line breaks and Unicode spaces become one space first, and a title with nothing else in
// it counts as no title.
TEST(CleanTitle, CollapsesBlanksAndCutsLongTitles)
{
    EXPECT_EQ(cleanTitle(std::nullopt, 90), std::nullopt);
    EXPECT_EQ(cleanTitle(" \t\n\u00a0", 90), std::nullopt);
    EXPECT_EQ(cleanTitle("a\u2003 b\n\nc", 90), "a b c");
    // 86 + 1 + 33 makes 120 characters, which is over the limit. The cut after 87 falls just
    // behind the space, so 86 letters and the dots remain, 89 in all.
    const std::string longTitle = std::string(86, 'x') + " " + std::string(33, 'y');
    EXPECT_EQ(cleanTitle(longTitle, 90), std::string(86, 'x') + "...");  // 87 kept, trailing blank trimmed
    // Characters, not bytes: 95 two-byte letters are cut to 87 letters.
    std::string accented;
    for (int i = 0; i < 95; ++i)
        accented += "\u00e9";
    auto cut = cleanTitle(accented, 90);
    ASSERT_TRUE(cut);
    // Each letter takes two bytes in UTF-8, so 87 letters and three dots make 177 bytes. Counting
    // bytes instead could cut a letter in half.
    EXPECT_EQ(cut->size(), 87u * 2 + 3);
}

// Ages are cut down to whole units: 11:58:30 is 90 seconds before noon and gives 1 minute, and
// 13:00 at +02:00 is 11:00 UTC, one hour back. A time in the future gives 0 seconds. Text that is
// not a valid date comes back unchanged, which covers February 30, a blank in place of the T, and
// a time without a zone.
TEST(RelativeAgeText, ParsesBothDateFormsAndCountsWholeUnits)
{
    struct Case {
        std::optional<std::string> text;
        const char *expected;
    } cases[] = {
        {std::nullopt, "unknown"},
        {"yesterday", "yesterday"},
        {"2026-03-01T11:58:30Z", "1 minutes ago"},
        {"2026-03-01T11:58:30.900Z", "1 minutes ago"},
        {"2026-03-01T11:59:59.999Z", "0 seconds ago"},
        {"2026-03-01T11:59:01Z", "59 seconds ago"},
        {"2026-03-01T13:00:00+02:00", "1 hours ago"},
        {"2026-02-27T12:00:00Z", "2 days ago"},
        {"2026-03-02T12:00:00Z", "0 seconds ago"},
        {"2026-02-30T12:00:00Z", "2026-02-30T12:00:00Z"},
        {"2026-03-01 12:00:00Z", "2026-03-01 12:00:00Z"},
        {"2026-03-01T12:00:00", "2026-03-01T12:00:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relativeAgeText(c.text, kNow), c.expected) << c.text.value_or("<none>");
}

// In the ordinary rows the range ends at seen_count, or else at the total less the offset, and
// starts count - 1 earlier but not below 1. So 10 items with 20 seen give 11-20, and 3 items of 9
// give 7-9. Without total_count the total is count plus offset, 3 + 4 = 7, and it stops at the
// largest integer instead of wrapping. A seen_count given as text or too large for the integer is
// ignored, and the offset 3.7 counts as 3.
TEST(HistoryPageHeader, FollowsOffsetSeenAndTotal)
{
    struct Case {
        int64_t count;
        const char *result;
        const char *expected;
    } cases[] = {
        {10, R"({"seen_count":20,"total_count":35})", "[h (11-20 of 35 items)]"},
        {3, R"({})", "[h (1-3 of 3 items)]"},
        {3, R"({"offset":4})", "[h (1-3 of 7 items)]"},
        {3, R"({"total_count":9})", "[h (7-9 of 9 items)]"},
        {5, R"({"seen_count":2})", "[h (1-2 of 5 items)]"},
        {0, R"({"offset":3.7,"seen_count":"9"})", "[h (0 of 3 items)]"},
        {2, R"({"seen_count":1e300,"offset":9223372036854775807})", "[h (1-2 of 9223372036854775807 items)]"},
        {2, R"({"seen_count":9223372036854775807,"offset":9223372036854775807})",
         "[h (9223372036854775806-9223372036854775807 of 9223372036854775807 items)]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(historyPageHeader("h", c.count, json(c.result)), c.expected) << c.result;
}

// Paths are compared after dots, parent steps and trailing slashes are resolved, and by whole
// components: the directory itself matches, but worktrees2 does not, although it begins with the
// same letters. The same layout outside the given home is refused.
TEST(IsCodexWorktreePath, ComparesStandardizedPaths)
{
    EXPECT_TRUE(isCodexWorktreePath("/home/u/.codex/worktrees", "/home/u"));
    EXPECT_TRUE(isCodexWorktreePath("/home/u/.codex/worktrees/a/b/", "/home/u/"));
    EXPECT_TRUE(isCodexWorktreePath("/home/u/x/../.codex/./worktrees/a", "/home/u"));
    EXPECT_FALSE(isCodexWorktreePath("/home/u/.codex/worktrees2/a", "/home/u"));
    EXPECT_FALSE(isCodexWorktreePath("/work/.codex/worktrees/a", "/home/u"));
}

// The title is printed with its blanks as they stand, unlike in the folder list, which cleans
// titles. Path, age and permission are left out when absent, and an array in place of an object
// behaves as if every field were missing. The age runs from 09:00 to kNow at 12:00.
TEST(SessionSummaryText, KeepsTitleUncleanedAndAddsOptionalParts)
{
    EXPECT_EQ(sessionSummaryText(json(R"({"title":"  A  B ","session_id":"s","state":"running","path":"/p",
                                          "updated_at":"2026-03-01T09:00:00Z","permission":"full_access"})"),
                                 kEnv),
              "  A  B  (s, running=yes, state=running) - /p - updated 3 hours ago - permission full_access");
    EXPECT_EQ(sessionSummaryText(json("[]"), kEnv), "Untitled (unknown, running=no, state=unknown)");
}

}  // namespace
