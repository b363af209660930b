// History line texts and thread summaries: pure functions over JSON input.
#include "Codex/CodexApprovalBook.h"
#include "Codex/CodexGitStatus.h"
#include "Codex/CodexHistoryLines.h"
#include "Codex/CodexRequestParams.h"
#include "Codex/CodexThreads.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

// Feeds small JSON values to the functions that word history lines, summarise threads, describe
// and answer approval requests, build request parameters and add up diff counts. Most tests are
// tables: a row holds a name, the input and the exact expected result, and one loop runs them all,
// printing the name on a mismatch. This helper turns the JSON text of a row into a value. The
// tests share no state, so they can run in any order. Exact strings and whole objects are
// compared, so a changed word or an added member fails a test.
JSONValue decode(const std::string &text)
{
    return JSONValue::decode(text);
}

// Runs of white space, newlines included, become one space and the ends are trimmed. Text with
// nothing left gives nullopt, the same as absent text, and not an empty string.
TEST(CodexHistoryLines, CompactText)
{
    const std::string s300(300, 'a');
    struct Case {
        const char *name;
        Opt text;
        // Counts graphemes, with the three dots included: 300 letters at 240 become 237 plus dots.
        // "aaaa bbbb" at 8 keeps five, "aaaa ", and loses the space before the dots go on. A limit
        // of 3 leaves no room for dots, so the text is simply cut. The thumb with its skin tone is
        // one grapheme, so with five letters it makes six and is cut to two plus dots.
        int64_t limit;
        Opt expected;
    } cases[] = {
        {"absent", nullopt, 240, nullopt},
        {"blanks only", " \n\t ", 240, nullopt},
        {"collapses white space", "  fix \n\n the   bug\t", 240, "fix the bug"},
        {"exactly the limit", std::string(240, 'b'), 240, std::string(240, 'b')},
        {"over the limit", s300, 240, std::string(237, 'a') + "..."},
        {"cut then trimmed", "aaaa bbbb", 8, "aaaa..."},
        {"tiny limit", "abcdef", 3, "abc"},
        {"graphemes count once", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" + std::string(5, 'x'), 5,
         "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
         "x..."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CodexHistoryLines::compactText(c.text, c.limit), c.expected) << c.name;
}

TEST(CodexHistoryLines, DurationAndPaths)
{
    // Milliseconds are rounded to whole seconds with halves going up, so 2499 gives 2 and 2500
    // gives 3. Positive times below a second still show 1s, while zero and an absent duration add
    // nothing. The suffix carries its own leading space, so callers can append it directly.
    EXPECT_EQ(CodexHistoryLines::durationSuffix(nullopt), "");
    EXPECT_EQ(CodexHistoryLines::durationSuffix(0), "");
    EXPECT_EQ(CodexHistoryLines::durationSuffix(1), " 1s");
    EXPECT_EQ(CodexHistoryLines::durationSuffix(400), " 1s");
    EXPECT_EQ(CodexHistoryLines::durationSuffix(1500), " 2s");
    EXPECT_EQ(CodexHistoryLines::durationSuffix(2499), " 2s");
    EXPECT_EQ(CodexHistoryLines::durationSuffix(2500), " 3s");

    // Keeps the last two components and skips empty ones, so "x//y/z/" gives "y/z". With a single
    // component the path comes back as it was, leading slash included.
    EXPECT_EQ(CodexHistoryLines::shortDisplayPath("/Users/ann/app/main.c"), "app/main.c");
    EXPECT_EQ(CodexHistoryLines::shortDisplayPath("/src/a.c"), "src/a.c");
    EXPECT_EQ(CodexHistoryLines::shortDisplayPath("/a.c"), "/a.c");
    EXPECT_EQ(CodexHistoryLines::shortDisplayPath("a/b"), "a/b");
    EXPECT_EQ(CodexHistoryLines::shortDisplayPath("x//y/z/"), "y/z");
}

// A command with exactly one recognised action is described by that action; with two actions or an
// unknown one the command itself is shown. For file changes the counts are summed over all
// changes, and "+++" and "---" header lines are not counted: the diffs "+x" and "+y, -z, --- a"
// give +2 -1. A single added file reads "Created", but two added files read "Edited" with the
// first path.
TEST(CodexHistoryLines, ToolLines)
{
    struct Case {
        const char *name;
        const char *item;
        // Chooses the wording, "Run" against "Ran". It also decides whether a failed status
        // counts: the mcp call that has only started reads "Calling" although its status is
        // "failed".
        bool completed;
        // Milliseconds, used when the item has no durationMs of its own: 4200 gives 4s, but an
        // item with 12000 ignores the 99000 given here.
        std::optional<int64_t> fallback;
        // nullopt means that no line is shown. A read that has only started stays silent this way,
        // and so does one without a path.
        Opt expected;
    } cases[] = {
        {"command started", R"({"type":"commandExecution","command":"make"})", false, nullopt, "Run make"},
        {"command done, fallback duration", R"({"type":"commandExecution","command":"make"})", true, 4200,
         "Ran make 4s"},
        {"own duration wins", R"({"type":"commandExecution","command":"npm test","durationMs":12000})", true, 99000,
         "Ran npm test 12s"},
        {"2499 ms", R"({"type":"commandExecution","command":"x","durationMs":2499})", true, nullopt, "Ran x 2s"},
        {"2500 ms", R"({"type":"commandExecution","command":"x","durationMs":2500})", true, nullopt, "Ran x 3s"},
        {"0 ms", R"({"type":"commandExecution","command":"x","durationMs":0})", true, nullopt, "Ran x"},
        {"1.9 ms", R"({"type":"commandExecution","command":"x","durationMs":1.9})", true, nullopt, "Ran x 1s"},
        {"failed", R"({"type":"commandExecution","command":"make","status":"failed","durationMs":3000})", true, nullopt,
         "Failed make 3s"},
        {"Failed is not failed", R"({"type":"commandExecution","command":"make","status":"Failed"})", true, nullopt,
         "Ran make"},
        {"no command", R"({"type":"commandExecution"})", true, nullopt, nullopt},
        {"read starts silently",
         R"({"type":"commandExecution","command":"cat a","commandActions":[{"type":"read","path":"/r/src/a.c"}]})",
         false, nullopt, nullopt},
        {"read done",
         R"({"type":"commandExecution","command":"cat a","commandActions":[{"type":"read","path":"/r/src/a.c"}]})",
         true, nullopt, "Read src/a.c"},
        {"read without path", R"({"type":"commandExecution","command":"cat a","commandActions":[{"type":"read"}]})",
         true, nullopt, nullopt},
        {"two actions",
         R"({"type":"commandExecution","command":"cat a","commandActions":[{"type":"read","path":"a"},{"type":"read","path":"b"}]})",
         false, nullopt, "Run cat a"},
        {"search query",
         R"({"type":"commandExecution","command":"rg x","commandActions":[{"type":"search","query":"TODO"}]})", true,
         nullopt, "Searched for TODO"},
        {"search falls back to command",
         R"({"type":"commandExecution","command":"rg x","commandActions":[{"type":"search"}]})", true, nullopt,
         "Searched for rg x"},
        {"list cwd",
         R"({"type":"commandExecution","command":"ls","cwd":"/home/me/proj","commandActions":[{"type":"listFiles"}]})",
         true, nullopt, "Listed me/proj"},
        {"list dot", R"({"type":"commandExecution","command":"ls","commandActions":[{"type":"listFiles"}]})", true,
         nullopt, "Listed ."},
        {"unknown action", R"({"type":"commandExecution","command":"ls","commandActions":[{"type":"unknown"}]})", true,
         nullopt, "Ran ls"},
        {"created",
         R"({"type":"fileChange","changes":[{"path":"/r/docs/notes.md","kind":"add","diff":"+++ b\n+one\n+two"}]})",
         false, nullopt, "Created docs/notes.md +2 -0"},
        {"two adds are edits",
         R"({"type":"fileChange","changes":[{"path":"a","kind":"add","diff":"+x"},{"path":"b","kind":"add","diff":"+y\n-z\n--- a"}]})",
         true, nullopt, "Edited a +2 -1"},
        {"no changes", R"({"type":"fileChange","changes":[]})", true, nullopt, nullopt},
        {"web search", R"({"type":"webSearch","query":"qt coroutines"})", false, nullopt, "Searched for qt coroutines"},
        {"tool name skips blanks", R"({"type":"toolCall","tool":"  ","name":"fetch"})", true, nullopt, "Ran fetch"},
        {"function object name", R"({"type":"functionCall","function":{"name":""}})", false, nullopt, "Calling "},
        {"mcp started", R"({"type":"mcpToolCall","toolName":"search","status":"failed"})", false, nullopt,
         "Calling search"},
        {"unnamed tool", R"({"type":"dynamicToolCall"})", true, nullopt, nullopt},
        {"other type", R"({"type":"reasoning","text":"hmm"})", true, nullopt, nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CodexHistoryLines::itemToolLine(decode(c.item), c.completed, c.fallback), c.expected) << c.name;
}

// User text joins the text parts with a space, passes over the image and keeps the first line:
// "Fix" and "the bug, newline, and more" give "Fix the bug". Agent and plan texts keep all their
// lines, folded into one. An item has no completed flag here, so a command reads as finished, "Ran
// make".
TEST(CodexHistoryLines, ItemHistoryLines)
{
    struct Case {
        const char *name;
        const char *item;
        // nullopt covers blank text, a missing type and a generic message with the user role. For
        // a plan the first member present decides even when blank, so the "s" in summary is not
        // used instead.
        Opt expected;
    } cases[] = {
        {"user first line",
         R"({"type":"userMessage","content":[{"type":"text","text":"Fix"},{"type":"image"},{"type":"text","text":"the bug\nand more"}]})",
         "User: Fix the bug"},
        {"user blank", R"({"type":"userMessage","content":[{"type":"text","text":"  "}]})", nullopt},
        {"agent", R"({"type":"agentMessage","text":"All   done\n"})", "Codex: All done"},
        {"agent blank", R"({"type":"agentMessage","text":" "})", nullopt},
        {"agent from content parts",
         R"({"type":"assistantMessage","content":[{"text":"a"},"b",{"transcript":"c"},{}]})", "Codex: a b c"},
        {"model role", R"({"type":"message","role":"model","message":"hi"})", "Codex: hi"},
        {"user role", R"({"type":"message","role":"user","message":"hi"})", nullopt},
        {"output text", R"({"type":"output_text","output":"42"})", "Codex output: 42"},
        {"plan", R"({"type":"plan","text":"1. read\n2. fix"})", "Plan: 1. read 2. fix"},
        {"plan blank first member", R"({"type":"plan","text":" ","summary":"s"})", nullopt},
        {"final with text", R"({"type":"finalResult","summary":"Shipped"})", "Codex completed: Shipped"},
        {"final without text", R"({"type":"finalMessage"})", "Codex completed the task"},
        {"tool line first", R"({"type":"commandExecution","command":"make"})", "Ran make"},
        {"no type", R"({"text":"x"})", nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CodexHistoryLines::itemHistoryLine(decode(c.item)), c.expected) << c.name;
}

// Text is looked for first and beats the status, so a failed turn with a summary still reads
// "completed: Tests pass". A blank summary ends that search without moving on to finalMessage, and
// then the status picks the wording.
TEST(CodexHistoryLines, TurnCompletedLines)
{
    struct Case {
        const char *name;
        const char *params;
        // Not optional, unlike the tables above: even empty parameters give a line.
        const char *expected;
    } cases[] = {
        {"nothing", R"({})", "Codex completed the task"},
        {"completed status", R"({"turn":{"status":"completed"}})", "Codex completed the task"},
        {"interrupted any case", R"({"turn":{"status":"Interrupted"}})", "Codex task was interrupted"},
        {"cancelled", R"({"status":"canceled"})", "Codex task was interrupted"},
        {"failed via result", R"({"turn":{"result":"error"}})", "Codex task failed"},
        {"summary wins over status", R"({"summary":"Tests pass","turn":{"status":"failed"}})",
         "Codex completed: Tests pass"},
        {"blank first candidate", R"({"summary":" ","turn":{"status":"failed","finalMessage":"later"}})",
         "Codex task failed"},
        {"turn output", R"({"turn":{"output":"done  it"}})", "Codex completed: done it"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CodexHistoryLines::turnCompletedLine(decode(c.params)), c.expected) << c.name;
}

TEST(CodexThreadSummary, StateTitleIdAndTime)
{
    // The status is passed by pointer so that a thread without one can be told apart; null counts
    // as idle.
    EXPECT_EQ(CodexThreads::threadState(nullptr), "idle");
    // Only "active" and "notLoaded" are renamed; "systemError" passes through as it is. A bare
    // string "active" is not an object with a type, so it reads as idle.
    for (auto [status, state] :
         std::vector<std::pair<const char *, const char *>>{{R"({"type":"notLoaded"})", "idle"},
                                                            {R"({"type":"active"})", "running"},
                                                            {R"({"type":"idle"})", "idle"},
                                                            {R"({"type":"systemError"})", "systemError"},
                                                            {R"({})", "idle"},
                                                            {R"("active")", "idle"}}) {
        // Needs a name of its own, since the function takes the address of the value.
        const JSONValue v = decode(status);
        EXPECT_EQ(CodexThreads::threadState(&v), state) << status;
    }

    // The title is only the first line of the preview, and the fraction of the time is dropped:
    // 1767225600.9 becomes 1767225600.
    auto summary = CodexThreads::threadSummary(
        decode(R"({"id":"t1","preview":"first line\nsecond","cwd":"/w","updatedAt":1767225600.9})"));
    EXPECT_EQ(summary.sessionId, "t1");
    EXPECT_EQ(summary.title, "first line");
    EXPECT_EQ(summary.path, "/w");
    EXPECT_EQ(summary.updatedAt, JSONDate(std::chrono::seconds(1767225600)));
    EXPECT_FALSE(summary.permission.has_value());

    // Without "id" the session id comes from "sessionId". An empty name is kept as an empty title;
    // "Untitled" appears only when there is nothing to take a title from.
    summary = CodexThreads::threadSummary(decode(R"({"sessionId":"s","name":""})"));
    EXPECT_EQ(summary.sessionId, "s");
    EXPECT_EQ(summary.title, "");
    // A time that is not a number leaves updatedAt unset and does not fail the whole summary.
    summary = CodexThreads::threadSummary(decode(R"({"updatedAt":"yesterday"})"));
    EXPECT_EQ(summary.sessionId, "unknown");
    EXPECT_EQ(summary.title, "Untitled");
    EXPECT_EQ(summary.path, "");
    EXPECT_FALSE(summary.updatedAt.has_value());
}

// The active turn and the digest are chosen separately. u1 and u3 are both in progress and the
// newer one is reported as active. u3 holds only a reasoning item, which yields no line, so
// prompt, result and status all come from u2.
TEST(CodexThreadSummary, ActiveTurnAndDigestOfTheNewestTurnWithLines)
{
    // Longer than the prompt limit on purpose: 200 letters are cut to 177 plus three dots, 180 in
    // all.
    const std::string longPrompt(200, 'p');
    const JSONValue thread = JSONValue::object(
        {{"id", "t"},
         {"turns",
          JSONValue::array({
              JSONValue::object({{"id", "u1"}, {"status", "inProgress"}}),
              JSONValue::object({{"id", "u2"},
                                 {"status", "completed"},
                                 {"items",
                                  JSONValue::array({
                                      JSONValue::object({{"type", "userMessage"},
                                                         {"content",
                                                          JSONValue::array({JSONValue::object(
                                                              {{"type", "text"}, {"text", longPrompt}})})}}),
                                      decode(R"({"type":"commandExecution","command":"a"})"),
                                      decode(R"({"type":"commandExecution","command":"b"})"),
                                      decode(R"({"type":"commandExecution","command":"c"})"),
                                  })}}),
              JSONValue::object({{"id", "u3"},
                                 {"status", "inProgress"},
                                 {"items", JSONValue::array({decode(R"({"type":"reasoning"})")})}}),
          })}});
    const auto summary = CodexThreads::threadSummary(thread);
    EXPECT_EQ(summary.activeTurnId, "u3");
    EXPECT_EQ(summary.lastUserPrompt, std::string(177, 'p') + "...");
    // The tool lines of the turn are joined in their order, and the user's prompt is kept out of
    // them.
    EXPECT_EQ(summary.lastResult, "Ran a; Ran b; Ran c");
    EXPECT_EQ(summary.lastTurnStatus, "completed");

    const auto entries = CodexThreads::threadHistoryEntries(thread);
    // One prompt and three commands; the turn without items and the reasoning item add no entry.
    // The assertion stops the test before the indexing below could go out of range.
    ASSERT_EQ(entries.size(), 4u);
    // The id is made of zero-based positions, of the turn in the thread and of the item in the
    // turn. u2 is the second turn, hence 1.
    EXPECT_EQ(entries[0].id, "turn:1:item:0");
    EXPECT_EQ(entries[3], (CodexHistoryEntry{"turn:1:item:3", "Ran c", 1}));
}

// Backticks, full stops and the order of the parts are fixed here: headline, then reason or cwd if
// present, then the approval id.
TEST(CodexApprovalSummaries, HeadlinesReasonsAndIds)
{
    const std::string reason181(181, 'r');
    struct Case {
        const char *name;
        const char *method;
        // Kept as a value and not as JSON text, because the reason rows build their parameters
        // from generated strings.
        JSONValue params;
        // Taken from approvalId, else from itemId, else from the request id as text. A numeric
        // approvalId of 5 does not count as one, so that row falls back to "7". The leading space
        // in " a1" is kept, while the command " make " is trimmed for display.
        const char *approvalId;
        // A permission request shows its message if it has one, else the permissions as JSON with
        // sorted keys and escaped slashes, or null when absent. A reason of 180 characters stays
        // whole and one of 181 is cut; the fourth dot there is the sentence's own full stop.
        std::string summary;
    } cases[] = {
        {"command", "item/commandExecution/requestApproval",
         decode(R"({"threadId":"t","approvalId":" a1","itemId":"i","command":" make ","cwd":"/w"})"), " a1",
         "Codex waitingOnApproval: command `make` requires approval. cwd: /w. approval_id:  a1"},
        {"blank command, request id", "item/commandExecution/requestApproval",
         decode(R"({"threadId":"t","command":"   "})"), "7",
         "Codex waitingOnApproval: command `command` requires approval. approval_id: 7"},
        {"item id", "item/fileChange/requestApproval", decode(R"({"threadId":"t","itemId":"i9","grantRoot":"/src"})"),
         "i9", "Codex waitingOnApproval: file changes under /src require approval. approval_id: i9"},
        {"file changes", "item/fileChange/requestApproval", decode(R"({"threadId":"t","approvalId":5})"), "7",
         "Codex waitingOnApproval: file changes require approval. approval_id: 7"},
        {"permissions missing", "item/permissions/requestApproval", decode(R"({"threadId":"t"})"), "7",
         "Codex waitingOnApproval: permission request requires approval (null). approval_id: 7"},
        {"permissions message", "item/permissions/requestApproval",
         decode(R"({"threadId":"t","permissions":{"message":"network","code":"c"}})"), "7",
         "Codex waitingOnApproval: permission request requires approval (network). approval_id: 7"},
        {"permissions json", "item/permissions/requestApproval",
         decode(R"({"threadId":"t","permissions":{"net":true,"a/b":1}})"), "7",
         "Codex waitingOnApproval: permission request requires approval ({\"a\\/b\":1,\"net\":true}). approval_id: 7"},
        {"reason 181", "item/commandExecution/requestApproval",
         JSONValue::object({{"threadId", "t"}, {"command", "x"}, {"reason", reason181}}), "7",
         "Codex waitingOnApproval: command `x` requires approval. Reason: " + std::string(179, 'r') +
             ".... approval_id: 7"},
        {"reason 180", "item/commandExecution/requestApproval",
         JSONValue::object({{"threadId", "t"}, {"command", "x"}, {"reason", std::string(180, 'r')}}), "7",
         "Codex waitingOnApproval: command `x` requires approval. Reason: " + std::string(180, 'r') +
             ". approval_id: 7"},
    };
    for (const auto &c : cases) {
        // The request id is 7 throughout, which is where the "7" in the fallback rows comes from.
        const auto approval = CodexApprovalBook::parseRequest(7, c.method, c.params);
        EXPECT_EQ(approval.approvalId, c.approvalId) << c.name;
        EXPECT_EQ(approval.summary, c.summary) << c.name;
        // The parameters stay as received, since an answer to a permission request is built from
        // them later.
        EXPECT_EQ(approval.params, c.params) << c.name;
        EXPECT_EQ(approval.requestId, 7);
    }
}

// Command and file requests are answered with a decision, "accept" or "decline". Permission
// requests have no such word: the answer lists what is granted, for the scope of one turn, so a
// refusal is an empty object.
TEST(CodexApprovalSummaries, AnswerPayloads)
{
    auto approval = [](const char *method, JSONValue params) {
        return CodexApprovalBook::parseRequest(1, method, params);
    };
    const auto command = approval("item/commandExecution/requestApproval", decode(R"({"threadId":"t"})"));
    EXPECT_EQ(CodexApprovalBook::responsePayload(command, "approve"), decode(R"({"decision":"accept"})"));
    EXPECT_EQ(CodexApprovalBook::responsePayload(command, "reject"), decode(R"({"decision":"decline"})"));
    const auto files = approval("item/fileChange/requestApproval", decode(R"({"threadId":"t"})"));
    EXPECT_EQ(CodexApprovalBook::responsePayload(files, "reject"), decode(R"({"decision":"decline"})"));
    // Approving a request that names no permissions grants an empty object, the same payload as a
    // refusal.
    const auto bare = approval("item/permissions/requestApproval", decode(R"({"threadId":"t"})"));
    EXPECT_EQ(CodexApprovalBook::responsePayload(bare, "approve"), decode(R"({"permissions":{},"scope":"turn"})"));
    // Approval hands back exactly the permissions that were asked for, nested members included.
    const auto asked = approval("item/permissions/requestApproval",
                                decode(R"({"threadId":"t","permissions":{"network":{"enabled":true}}})"));
    EXPECT_EQ(CodexApprovalBook::responsePayload(asked, "approve"),
              decode(R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})"));
    EXPECT_EQ(CodexApprovalBook::responsePayload(asked, "reject"), decode(R"({"permissions":{},"scope":"turn"})"));
    // An explicit null is not the same as a missing member: it is returned as null and not as an
    // empty object.
    const auto nullPermissions =
        approval("item/permissions/requestApproval", decode(R"({"threadId":"t","permissions":null})"));
    EXPECT_EQ(CodexApprovalBook::responsePayload(nullPermissions, "approve"),
              decode(R"({"permissions":null,"scope":"turn"})"));
}

TEST(CodexRequestParams, PermissionAndRunOptions)
{
    // Every profile names all three settings, so "default" takes back what full access granted.
    const JSONValue standard =
        decode(R"({"approvalPolicy":"on-request","approvalsReviewer":"user","sandbox":"workspace-write"})");
    // Wrapped in JSONValue so that the whole object is compared, and a member too many fails as
    // well.
    EXPECT_EQ(JSONValue(CodexRequestParams::permissionParams(nullopt)), standard);
    EXPECT_EQ(JSONValue(CodexRequestParams::permissionParams("default")), standard);
    // Profile names are matched with their case; an unknown one gets the standard settings and no
    // error.
    EXPECT_EQ(JSONValue(CodexRequestParams::permissionParams("Auto_Review")), standard);
    EXPECT_EQ(
        JSONValue(CodexRequestParams::permissionParams("auto_review")),
        decode(R"({"approvalPolicy":"on-request","approvalsReviewer":"auto_review","sandbox":"workspace-write"})"));
    // Only the sandbox differs from the standard profile: the approval policy stays "on-request".
    EXPECT_EQ(JSONValue(CodexRequestParams::permissionParams("full_access")),
              decode(R"({"approvalPolicy":"on-request","approvalsReviewer":"user","sandbox":"danger-full-access"})"));
    // For a turn the sandbox has another key and shape: "sandboxPolicy" holds an object with a
    // camel-case type, where a thread takes the plain string "sandbox".
    EXPECT_EQ(JSONValue(CodexRequestParams::turnPermissionParams("default")),
              decode(R"({"approvalPolicy":"on-request","approvalsReviewer":"user",
                         "sandboxPolicy":{"type":"workspaceWrite"}})"));
    EXPECT_EQ(JSONValue(CodexRequestParams::turnPermissionParams("full_access")),
              decode(R"({"approvalPolicy":"on-request","approvalsReviewer":"user",
                         "sandboxPolicy":{"type":"dangerFullAccess"}})"));

    // Without fast mode the normal tier is named: the app-server keeps a thread's last tier.
    const CodexRunOptions effortOnly{.reasoningEffort = "high"};
    // The effort is left out for a thread and appears only in the parameters of a turn.
    EXPECT_EQ(JSONValue(CodexRequestParams::threadRunParams(effortOnly)), decode(R"({"serviceTier":"default"})"));
    EXPECT_EQ(JSONValue(CodexRequestParams::turnRunParams(effortOnly)),
              decode(R"({"effort":"high","serviceTier":"default"})"));
    // An empty model name counts as given and is sent as it is; only an absent one is left out.
    const CodexRunOptions all{.model = "", .reasoningEffort = "low", .serviceTier = "priority"};
    EXPECT_EQ(JSONValue(CodexRequestParams::threadRunParams(all)), decode(R"({"model":"","serviceTier":"priority"})"));
    EXPECT_EQ(JSONValue(CodexRequestParams::turnRunParams(all)),
              decode(R"({"effort":"low","model":"","serviceTier":"priority"})"));
    // Having no options at all differs from having options without a tier: nothing is sent, not
    // even "default".
    EXPECT_TRUE(CodexRequestParams::turnRunParams(nullopt).empty());
    // The user's message goes out untouched, so the double space survives, unlike in history
    // lines.
    EXPECT_EQ(CodexRequestParams::turnInput("hi  there"),
              decode(R"([{"type":"text","text":"hi  there","text_elements":[]}])"));
}

TEST(CodexNumstat, Totals)
{
    EXPECT_EQ(CodexGitStatus::numstatTotals(nullopt), std::make_pair(int64_t(0), int64_t(0)));
    // Additions are 12 + 4 + 2 = 18 and deletions 3. The dashes git prints for a binary file count
    // as zero, "bad line" has no tabs and is passed over, and in the last line "+2" is accepted
    // while "x" adds nothing. The carriage return does no harm.
    EXPECT_EQ(CodexGitStatus::numstatTotals("12\t3\tsrc/a.c\n-\t-\timage.png\n4\t0\tb.c\r\nbad line\n+2\tx\tc"),
              std::make_pair(int64_t(18), int64_t(3)));
    // Counts near the limit saturate instead of overflowing.
    const std::string big = std::to_string(std::numeric_limits<int64_t>::max());
    // The second line pushes both sums past the range of int64_t, one upwards and, through the
    // negative numbers, one downwards. They stop at the maximum and the minimum.
    EXPECT_EQ(CodexGitStatus::numstatTotals(big + "\t-" + big + "\ta\n" + big + "\t-" + big + "\tb\n"),
              std::make_pair(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()));
}

}  // namespace
