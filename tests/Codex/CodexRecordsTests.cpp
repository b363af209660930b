/*
 * Checks the JSON forms of the Codex client's data records, the texts and equality of its tool
 * errors, and the per-session event buffer, without a process or event loop. Records are built
 * field by field, turned into a JSONValue and compared whole or by their key list, so a key that
 * appears, vanishes or changes type is noticed. The buffer tests append events through ev and read
 * them back; page and peek leave the contents alone while drain and drop remove from the oldest
 * end, so the calls within a test depend on their order. Compile-time checks close the file.
 */
#include "Codex/CodexControlClientProtocol.h"
#include "Codex/CodexRecords.h"
#include "Codex/CodexSessionEventBuffer.h"
#include "Codex/CodexToolError.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// Dereferences objectValue() unchecked, so v must be an object. Keys come out in the object's
// sorted order, which is why the expected lists are alphabetical and not in field order.
std::vector<std::string> keysOf(const JSONValue &v)
{
    std::vector<std::string> keys;
    for (const auto &[k, _] : *v.objectValue())
        keys.push_back(k);
    return keys;
}

TEST(CodexRecords, SummaryJSONFormOmitsAbsentOptionalsAndWritesGitLineAsGit)
{
    CodexSessionSummary bare{.sessionId = "t1", .title = "T", .path = "/p", .state = "idle"};
    EXPECT_EQ(keysOf(bare.jsonValue()), (std::vector<std::string>{"path", "session_id", "state", "title"}));

    CodexSessionSummary full = bare;
    // 1767225600 seconds is midnight UTC on 2026-01-01; the remaining 250 ms must survive as the
    // fraction .250 in the text.
    full.updatedAt = JSONDate(std::chrono::milliseconds(1767225600250));
    full.activeTurnId = "turn";
    full.permission = "auto_review";
    full.lastUserPrompt = "fix";
    full.lastResult = "done";
    full.lastTurnStatus = "completed";
    full.gitLine = "main - 1a2b3c4d (unstaged +0 -0) (staged +0 -0)";
    const JSONValue v = full.jsonValue();
    EXPECT_EQ(keysOf(v),
              (std::vector<std::string>{"active_turn_id", "git", "last_result", "last_turn_status", "last_user_prompt",
                                        "path", "permission", "session_id", "state", "title", "updated_at"}));
    EXPECT_EQ(*v["updated_at"]->stringValue(), "2026-01-01T00:00:00.250Z");
    EXPECT_EQ(*v["git"]->stringValue(), *full.gitLine);

    // The sessions inside a folder use the same form as a session on its own, so bare.jsonValue()
    // serves as the expected element.
    CodexFolderSearchResult folder{.path = "/p", .name = "p", .sessions = {bare}, .gitLine = "x"};
    EXPECT_EQ(folder.jsonValue(),
              JSONValue::object(
                  {{"path", "/p"}, {"name", "p"}, {"sessions", JSONValue::array({bare.jsonValue()})}, {"git", "x"}}));
}

TEST(CodexRecords, IsRunningIsExactAndCaseSensitive)
{
    // Two exact words count as running. A capital letter or an empty state must not match.
    for (auto [state, running] : std::vector<std::pair<std::string, bool>>{
             {"running", true}, {"active", true}, {"Running", false}, {"idle", false}, {"", false}}) {
        CodexSessionSummary s{.state = state};
        EXPECT_EQ(s.isRunning(), running) << state;
    }
}

TEST(CodexRecords, RunOptionsWriteFastModeButNeverTheTier)
{
    // fast_mode is derived from the tier and is written even for empty options. Only the exact
    // text "priority" turns it on: "Priority" gives false, as does "flex".
    struct Case {
        const char *name;
        CodexRunOptions options;
        JSONValue expected;
    } cases[] = {
        {"empty", {}, JSONValue::object({{"fast_mode", false}})},
        {"priority", {.serviceTier = "priority"}, JSONValue::object({{"fast_mode", true}})},
        {"flex", {.serviceTier = "flex"}, JSONValue::object({{"fast_mode", false}})},
        {"full",
         {.model = "gpt-5.5", .reasoningEffort = "high", .serviceTier = "Priority"},
         JSONValue::object({{"model", "gpt-5.5"}, {"reasoning_effort", "high"}, {"fast_mode", false}})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.options.jsonValue(), c.expected) << c.name;
        // Leaving out the first letter finds "flex" as well as "Flex", wherever the tier might
        // leak into the text.
        EXPECT_EQ(c.options.jsonValue().jsonData(true).find("lex"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(CodexRunOptions{}.isEmpty());
    // Empty means that no field is set. A model that is set to an empty text still counts as a
    // choice.
    EXPECT_FALSE(CodexRunOptions{.model = ""}.isEmpty());
}

TEST(CodexRecords, OtherRecordsJSONForms)
{
    // A history without entries still writes items as an empty array, while the absent summary and
    // seen_count leave no key.
    EXPECT_EQ((CodexSessionHistory{}.jsonValue()), JSONValue::object({{"items", JSONValue::array({})}}));
    EXPECT_EQ((CodexSessionHistory{.summary = "s", .entries = {"a"}, .seenCount = 3}.jsonValue()),
              JSONValue::object({{"summary", "s"}, {"items", JSONValue::array({"a"})}, {"seen_count", 3}}));
    EXPECT_EQ((CodexMessageAck{.sessionId = "s", .mode = "turn_started"}.jsonValue()),
              JSONValue::object({{"session_id", "s"}, {"mode", "turn_started"}}));
    EXPECT_EQ((CodexMessageAck{.sessionId = "s", .mode = "running_turn", .turnId = "t"}.jsonValue()),
              JSONValue::object({{"session_id", "s"}, {"mode", "running_turn"}, {"turn_id", "t"}}));
    EXPECT_EQ((CodexInterruptResult{.sessionId = "s", .interrupted = true}.jsonValue()),
              JSONValue::object({{"session_id", "s"}, {"interrupted", true}}));
    // The model list is a bare array with no object around it.
    EXPECT_EQ((CodexModelList{.models = {JSONValue::object({{"id", "m"}})}}.jsonValue()),
              JSONValue::array({JSONValue::object({{"id", "m"}})}));

    // Nested values with both an integer and a double show that params pass through unchanged,
    // number kinds included.
    const JSONValue params =
        JSONValue::object({{"threadId", "t"}, {"nested", JSONValue::object({{"a", JSONValue::array({1, 2.5})}})}});
    CodexPendingApproval approval{.approvalId = "a1",
                                  .requestId = 7,
                                  .method = "item/commandExecution/requestApproval",
                                  .sessionId = "t",
                                  .summary = "sum",
                                  .params = params};
    const JSONValue v = approval.jsonValue();
    EXPECT_EQ(*v["params"], params);
    // The id must stay an integer, because JSONValue treats 7 and 7.0 as different values.
    EXPECT_EQ(v["request_id"]->kind(), JSONValue::Kind::Int);
    // turn_id and item_id are not set yet, so they must be missing here; they appear once assigned
    // below.
    EXPECT_EQ(keysOf(v),
              (std::vector<std::string>{"approval_id", "method", "params", "request_id", "session_id", "summary"}));
    approval.turnId = "u";
    approval.itemId = "i";
    EXPECT_EQ(*approval.jsonValue()["turn_id"], JSONValue("u"));
    EXPECT_EQ(*approval.jsonValue()["item_id"], JSONValue("i"));
}

TEST(CodexToolErrors, DescriptionsAndEquality)
{
    EXPECT_STREQ(CodexToolError::appServerUnavailable("Codex app-server exited.").what(), "Codex app-server exited.");
    EXPECT_STREQ(CodexToolError::noActiveSession().what(),
                 "No active Codex session. Use codex_list_session, codex_new_session, or codex_open_session first.");
    EXPECT_STREQ(CodexToolError::sessionNotRunning().what(), "The active Codex session is not running.");
    EXPECT_STREQ(CodexToolError::noMatchingApproval().what(), "No matching pending Codex approval request.");
    // Equality needs both the same kind of error and the same text: "a" and "b" differ within one
    // kind, and "x" differs between two kinds.
    EXPECT_FALSE(CodexToolError::invalidArguments("a") == CodexToolError::invalidArguments("b"));
    EXPECT_TRUE(CodexToolError::noActiveSession() == CodexToolError::noActiveSession());
    EXPECT_FALSE(CodexToolError::noActiveSession() == CodexToolError::sessionNotRunning());
    EXPECT_FALSE(CodexToolError::invalidArguments("x") == CodexToolError::appServerUnavailable("x"));
}

CodexSessionEvent ev(std::string session, std::string line, std::string kind = "progress")
{
    return CodexSessionEvent{
        .sessionId = std::move(session), .line = std::move(line), .isImportant = true, .kind = std::move(kind)};
}

TEST(CodexSessionEventBuffer, AppendDropsOnlyARepeatOfTheLastLine)
{
    CodexSessionEventBuffer buffer;
    buffer.append(ev("S", "A"));
    buffer.append(ev("S", "A", "dirty"));  // same line, other kind: still a repeat
    buffer.append(ev("S", "B"));
    // Kept although "A" was seen before, because only the last line is compared and that is now
    // "B".
    buffer.append(ev("S", "A"));
    // Each session has its own last line, so the "A" that ends S does not suppress this one.
    buffer.append(ev("T", "A"));
    buffer.append(ev("S", "caf\xC3\xA9"));
    // Here e plus the combining accent U+0301 stands for the single character U+00E9. The bytes
    // differ, yet it counts as a repeat, and the spelling that came first is the one kept.
    buffer.append(ev("S", "cafe\xCC\x81"));  // canonically equivalent
    EXPECT_EQ(buffer.page("S", 10, 0), (std::vector<std::string>{"A", "B", "A", "caf\xC3\xA9"}));
    EXPECT_EQ(buffer.page("T", 10, 0), (std::vector<std::string>{"A"}));

    // Clearing must also forget the last line. Otherwise the next append would be dropped as a
    // repeat and the count would be 0.
    buffer.clear("S");
    buffer.append(ev("S", "caf\xC3\xA9"));
    EXPECT_EQ(buffer.peek("S", 8).eventCount, 1);
}

TEST(CodexSessionEventBuffer, KeepsTheNewest500)
{
    CodexSessionEventBuffer buffer;
    // Lines "0" to "500" are one too many, so "0" falls out and "1" becomes the oldest.
    for (int i = 0; i < 501; ++i)
        buffer.append(ev("S", std::to_string(i)));
    auto all = buffer.page("S", 1000, 0);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front(), "1");
    // After 1000 appends in all, the newest 500 are "500" to "999".
    for (int i = 501; i < 1000; ++i)
        buffer.append(ev("S", std::to_string(i)));
    all = buffer.page("S", 500, 0);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front(), "500");
    EXPECT_EQ(all.back(), "999");
}

TEST(CodexSessionEventBuffer, WindowsPeekDrainDrop)
{
    CodexSessionEventBuffer buffer;
    for (int i = 0; i < 10; ++i)
        buffer.append(ev("S", std::to_string(i)));
    using Lines = std::vector<std::string>;
    // The arguments are a limit and an offset counted back from the newest line, and the result is
    // still oldest first. With offset 2, "9" and "8" are skipped and the three before them are
    // "5", "6", "7".
    EXPECT_EQ(buffer.page("S", 3, 0), (Lines{"7", "8", "9"}));
    EXPECT_EQ(buffer.page("S", 3, 2), (Lines{"5", "6", "7"}));
    EXPECT_EQ(buffer.page("S", 20, 8), (Lines{"0", "1"}));
    EXPECT_EQ(buffer.page("S", 3, 10), Lines{});
    // A limit below 1 is raised to 1 and a negative offset acts as 0, which leaves just the newest
    // line.
    EXPECT_EQ(buffer.page("S", 0, -5), (Lines{"9"}));

    // peek counts from the oldest line, also raises its limit to at least 1, and removes nothing:
    // the drain below still starts at "0".
    EXPECT_EQ(buffer.peek("S", 0), (CodexSessionEventBuffer::Snapshot{1, {"0"}}));
    EXPECT_EQ(buffer.peek("S", -3).eventCount, 1);
    EXPECT_EQ(buffer.peek("none", 8), (CodexSessionEventBuffer::Snapshot{0, {}}));
    EXPECT_EQ(buffer.drain("S", 2), (Lines{"0", "1"}));
    EXPECT_EQ(buffer.drain("S", 0), (Lines{"2"}));
    // Unlike drain, drop takes zero and negative counts literally and removes nothing. The three
    // lines drained above leave "3" to "9", which is seven.
    buffer.drop("S", 0);
    buffer.drop("S", -1);
    EXPECT_EQ(buffer.peek("S", 100).eventCount, 7);
    buffer.drop("S", 3);
    EXPECT_EQ(buffer.peek("S", 100), (CodexSessionEventBuffer::Snapshot{4, {"6", "7", "8", "9"}}));
    // Dropping more than the four lines left empties the session without an error.
    buffer.drop("S", 10);
    EXPECT_EQ(buffer.peek("S", 8).eventCount, 0);
    EXPECT_EQ(buffer.drain("none", 5), Lines{});
}

// The interface is abstract and every operation but events is a coroutine.
static_assert(std::is_abstract_v<CodexControlClientProtocol>);
// The call stands in an unevaluated operand, so the type is checked without an object of the
// abstract class.
static_assert(
    std::is_same_v<decltype(std::declval<CodexControlClientProtocol &>().events("s")), AsyncStream<CodexSessionEvent>>);

}  // namespace
