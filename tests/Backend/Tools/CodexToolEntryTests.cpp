// The tool entry: names, argument checks and their texts, the raw entry, trace records.
#include "ToolServiceTestSupport.h"

namespace {

// Gives the decoder's own message for a bad text, so the tables follow its wording instead of
// copying it. A text that does decode gives "decoded", which then fails the comparison.
std::string decoderMessage(std::string_view text)
{
    try {
        JSONValue::decode(text);
    } catch (const JSONDecodingError &e) {
        return e.what();
    }
    return "decoded";
}

// One refused call. The expected text leaves out the "Codex error: " prefix, which the test adds.
// The fields own their strings because some rows are put together at run time.
struct ArgumentCase {
    const char *name;
    std::string tool;
    std::string arguments;
    std::string expected;
};
// Test names and failure messages show the case by its name.
void PrintTo(const ArgumentCase &c, std::ostream *os)
{
    *os << c.name;
}

class ToolArgumentChecks : public ToolServiceTest, public testing::WithParamInterface<ArgumentCase> { };

// Every bad argument is answered with its fixed text, the service untouched and the client never called.
TEST_P(ToolArgumentChecks, RefusedBeforeTheClient)
{
    const auto &c = GetParam();
    EXPECT_EQ(run(c.tool, c.arguments), "Codex error: " + c.expected);
    EXPECT_EQ(client->calls, std::vector<std::string>{});
    EXPECT_FALSE(service->state().isActive());
    EXPECT_EQ(service->pendingPermission(), std::nullopt);
    EXPECT_EQ(service->runOptions(), (CodexRunOptions{"gpt-5.5", "high", std::nullopt}));
}

// Must stand before the table, because objects in one source file are initialised in order and
// rows below are built from this text. At 2 MiB it shows that a refused value is not repeated in
// the answer.
const std::string kHuge(2 * 1024 * 1024, 'a');

// Where two arguments are missing, the row fixes which is reported: codex_new_session names the
// path first. A value of the wrong type counts as missing, so the session id 5 gets the same text
// as an empty one. TooDeep holds 100000 opening brackets, which have to end in a decoder error and
// not in an exhausted stack.
const ArgumentCase kArgumentCases[] = {
    {"UnknownTool", "codex_status", "{}", "unsupported Codex tool `codex_status`."},
    {"ToolNamesAreCaseSensitive", "Codex_List_Session", "{}", "unsupported Codex tool `Codex_List_Session`."},
    {"ArrayArguments", "codex_interrupt", "[]", "codex_app: arguments must be a JSON object."},
    {"StringArguments", "codex_list_session", R"("x")", "codex_app: arguments must be a JSON object."},
    {"NotUTF8", "codex_list_session", "{\"a\":\"\xff\"}", "codex_app: arguments must be valid UTF-8 JSON."},
    {"NotJSON", "codex_list_session", "hello", decoderMessage("hello")},
    {"EmptyText", "codex_list_session", "", decoderMessage("")},
    {"TooDeep", "codex_list_session", std::string(100000, '['), decoderMessage(std::string(100000, '['))},
    {"EmptySessionId", "codex_open_session", R"({"session_id":""})", "codex_app: `session_id` is required."},
    {"NumericSessionId", "codex_open_session", R"({"session_id":5})", "codex_app: `session_id` is required."},
    {"NewSessionPathFirst", "codex_new_session", "{}", "codex_app: `path` is required."},
    {"NewSessionMessage", "codex_new_session", R"({"path":"/tmp/x","message":null})",
     "codex_app: `message` is required."},
    {"SendWithoutMessage", "codex_send_message", R"({"abort":true})", "codex_app: `message` is required."},
    {"DecisionYes", "codex_respond_approval", R"({"decision":"yes"})", "`decision` must be approve or reject."},
    {"DecisionNotString", "codex_respond_approval", R"({"decision":["approve"]})",
     "`decision` must be approve or reject."},
    {"DecisionHuge", "codex_respond_approval", R"({"decision":")" + kHuge + R"("})",
     "`decision` must be approve or reject."},
    {"PermissionHyphen", "codex_set_permission", R"({"permission":"auto-review"})",
     "`permission` must be default, auto_review, or full_access."},
    {"PermissionMissing", "codex_set_permission", "{}", "`permission` must be default, auto_review, or full_access."},
    {"PermissionHuge", "codex_set_permission", R"({"permission":")" + kHuge + R"("})",
     "`permission` must be default, auto_review, or full_access."},
};

INSTANTIATE_TEST_SUITE_P(Cases, ToolArgumentChecks, testing::ValuesIn(kArgumentCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolServiceTest, ArgumentsAreNormalisedBeforeTheClient)
{
    openSession("S");
    client->histories["S"] = {"a", "b", "c"};
    client->clearCalls();

    // Without arguments the page is 100 lines at offset 0. Fractions are cut toward zero, so 2.9
    // becomes 2 and -7.5 becomes -7. The text "5" is not a number and falls back to 0, and 1e300
    // is brought down to 100 instead of overflowing the integer.
    run("codex_get_history", "{}");
    run("codex_get_history", R"({"last":2.9,"offset":"5"})");
    run("codex_get_history", R"({"last":1e300,"offset":-7.5})");
    EXPECT_EQ(client->callsStartingWith("history("),
              (std::vector<std::string>{"history(S,100,0)", "history(S,2,0)", "history(S,100,-7)"}));

    // An approval_id of 7 is not a string and counts as not given, shown as "-", while an empty
    // string is passed on as an id. The decisions arrive trimmed and lowercased. The answers are
    // ignored, as the recorded calls are what counts.
    client->approvals["S"] = {CodexPendingApproval{"ap1", 1, "m", "S"}, CodexPendingApproval{"", 2, "m", "S"}};
    run("codex_respond_approval", "{\"decision\":\"  APPROVE \\n\",\"approval_id\":7}");
    run("codex_respond_approval", R"({"decision":"Reject","approval_id":""})");
    EXPECT_EQ(client->callsStartingWith("respondToApproval("),
              (std::vector<std::string>{"respondToApproval(S,approve,-)", "respondToApproval(S,reject,)"}));

    EXPECT_EQ(run("codex_set_permission", R"({"permission":" Full_Access "})"), "[permission: full_access]");
    EXPECT_EQ(service->pendingPermission(), "full_access");
}

// The tool's name decides the action. The "action" key in the arguments is overwritten, otherwise
// this send would be carried out as an interrupt.
TEST_F(ToolServiceTest, ActionSentByTheModelIsReplaced)
{
    const std::string text = run("codex_send_message", R"({"message":"hi","action":"interrupt"})");
    EXPECT_EQ(client->callsStartingWith("sendMessage(").size(), 1u);
    EXPECT_NE(text.find("[Message sent]"), std::string::npos);
}

// The complete text is compared, so its form is fixed too: keys are sorted at every level, there
// are no blanks between tokens, and a value such as pending_permission is written as null when
// unset.
TEST_F(ToolServiceTest, RawEntryReturnsSortedCompactJSON)
{
    client->folders = {CodexFolderSearchResult{"/w/a", "a", {}, std::nullopt}};
    const std::string text = run("codex_app", R"({"action":"list_session"})");
    const std::string path = service->lazySessionPath();
    // The encoder writes each slash as \/, so the path, which is known only at run time, needs the
    // same escaping before it goes into the expected text.
    std::string escaped;
    for (char c : path)
        escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    EXPECT_EQ(
        text,
        R"({"active_session":{"is_lazy":true,"path":")" + escaped +
            R"(","permission":"default","session_id":"default-session","state":"lazy","title":"Codex Session"},)"
            R"("default_permission":"default","default_session_path":")" +
            escaped +
            R"(","folders":[{"name":"a","path":"\/w\/a","sessions":[]}],"pending_permission":null,)"
            R"("pending_run_options":{"fast_mode":false,"model":"gpt-5.5","reasoning_effort":"high"},)"
            R"("run_options":{"fast_mode":false,"model":"gpt-5.5","reasoning_effort":"high"},"status":"completed"})");
}

// current_session is answered from the service's own state without the client. The rows after it
// fix the message, the type and the non-fatal flag of ordinary errors.
TEST_F(ToolServiceTest, RawEntryErrorsAndCurrentSession)
{
    const JSONValue current = raw(R"({"action":"current_session"})");
    EXPECT_EQ(current, service->baseResult("completed"));
    EXPECT_EQ(client->calls, std::vector<std::string>{});

    // Action names are case-sensitive, and a number as action is treated like a missing one. Text
    // that does not parse has the decoder's error as its type, unlike text that parses into
    // something other than an object.
    struct Case {
        std::string arguments;
        std::string message;
        std::string type;
    } cases[] = {
        {"[]", "codex_app: arguments must be a JSON object.", "invalid_arguments"},
        {R"({"action":"LIST_SESSION"})", "codex_app: unsupported action `LIST_SESSION`. ", "invalid_arguments"},
        {R"({"action":7})", "codex_app: `action` is required.", "invalid_arguments"},
        {"nope", decoderMessage("nope"), "JSONDecodingError"},
        {R"({"action":"respond_approval","decision":"approve"})",
         "No active Codex session. Use codex_list_session, codex_new_session, or codex_open_session first.",
         "no_active_session"},
    };
    for (const auto &c : cases) {
        const JSONValue result = raw(c.arguments);
        EXPECT_EQ(*result["status"], JSONValue("error")) << c.arguments;
        EXPECT_EQ(*result["message"], JSONValue(c.message)) << c.arguments;
        EXPECT_EQ(*result["error_type"], JSONValue(c.type)) << c.arguments;
        EXPECT_EQ(*result["fatal"], JSONValue(false)) << c.arguments;
        EXPECT_EQ(*result["active_session"], service->activeSessionPayload());
        // The key must be present and hold null, which is not the same as an absent key.
        EXPECT_EQ(*result["pending_permission"], JSONValue());
    }
    EXPECT_EQ(sink->entries().size(), 0u);  // the raw entry writes no trace
}

// Input quoted in an error text is cut at 200 characters: a huge argument never becomes a huge result.
TEST_F(ToolServiceTest, ErrorTextsQuoteAtMostTheStartOfTheInput)
{
    const std::string huge(1024 * 1024, 'a');
    const std::string quoted = std::string(200, 'a') + "...";
    // In two rows a leading slash or opening quote uses up one of the 200 characters, which leaves
    // 199 letters before the dots.
    const std::string quotedAfterOne = std::string(199, 'a') + "...";
    struct Case {
        const char *name;
        std::string tool;
        std::string arguments;
        std::string expected;  // a part of the text (a path or a decoder quote counts its first character)
    } cases[] = {
        {"ToolName", huge, "{}", "unsupported Codex tool `" + quoted + "`."},
        {"RawAction", "codex_app", R"({"action":")" + huge + R"("})", "unsupported action `" + quoted + "`. "},
        {"FolderPath", "codex_new_session", R"({"path":"/)" + huge + R"(","message":"m"})",
         "[/" + quotedAfterOne + "]"},
        {"NotJSON", "codex_send_message", R"({"message":")" + huge, "last read: '\"" + quotedAfterOne + "'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = run(c.tool, c.arguments);
        EXPECT_LT(text.size(), 1000u);
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
    EXPECT_EQ(client->calls, std::vector<std::string>{});
}

// The loss of the app-server marks the result as fatal, in contrast to argument errors. The text
// form shows just the message, so the flag has to be read from the raw result.
TEST_F(ToolServiceTest, AppServerUnavailableIsFatal)
{
    client->fail("listRecentFolders",
                 std::make_exception_ptr(CodexToolError::appServerUnavailable("Codex app-server exited.")));
    EXPECT_EQ(run("codex_list_session"), "Codex error: Codex app-server exited.");
    const JSONValue result = raw(R"({"action":"list_session"})");
    EXPECT_EQ(*result["fatal"], JSONValue(true));
    EXPECT_EQ(*result["error_type"], JSONValue("app_server_unavailable"));
}

// The token is cancelled before the call starts, so the outcome does not depend on timing. The
// message must not have gone out, and the error is not fatal.
TEST_F(ToolServiceTest, CancelledCallIsAnErrorOfItsOwnType)
{
    openSession("S");
    CancellationSource source;
    source.cancel();
    EXPECT_EQ(run("codex_send_message", R"({"message":"x"})", source.token()), "Codex error: Operation cancelled");
    const JSONValue result = JSONValue::decode(
        testing_support::runSync(service->runCodexApp(R"({"action":"send_message","message":"x"})", source.token())));
    EXPECT_EQ(*result["error_type"], JSONValue("CancelledError"));
    EXPECT_EQ(*result["fatal"], JSONValue(false));
    EXPECT_EQ(client->callsStartingWith("sendMessage("), std::vector<std::string>{});
}

// Each named call writes two records, one when invoked and one with its outcome. The first
// describes the arguments by size and key names, and the message by its length instead of its
// text.
TEST_F(ToolServiceTest, TraceRecordsOfACall)
{
    openSession("S");
    sink->clear();
    const std::string arguments = R"({"last":1,"session_id":"x","path":3,"message":"h\u00e9llo"})";
    run("codex_get_history", arguments);
    run("codex_status", "[1]");

    const auto messages = sink->messages();
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Codex tool invoked", "Codex tool completed", "Codex tool invoked",
                                        "Codex tool failed"}));
    const auto invoked = sink->entries()[0];
    EXPECT_EQ(invoked.category, "tool");
    EXPECT_EQ(invoked.eventType, "codex_get_history");
    EXPECT_EQ(*invoked.payload,
              JSONValue::decode(
                  R"({"tool":"codex_get_history","arguments_bytes":)" + std::to_string(arguments.size()) +
                  R"(,"argument_keys":["last","message","path","session_id"],"session_id":"x","message_chars":5})"));
    EXPECT_EQ(*sink->entries()[1].payload, JSONValue::decode(R"({"status":"completed","default_permission":"default",
        "active_session":{"session_id":"S","path":"/work/S","state":"idle","permission":"default"},"history_count":0})"));
    // An array has no keys, so just the tool and the size are recorded, three bytes for "[1]". The
    // record is written even though the tool name is then refused.
    EXPECT_EQ(*sink->entries()[2].payload, JSONValue::decode(R"({"tool":"codex_status","arguments_bytes":3})"));
    const auto failed = sink->entries()[3];
    EXPECT_EQ(failed.level, LiveTraceLevel::error);
    EXPECT_EQ(*(*failed.payload)["message"], JSONValue("unsupported Codex tool `codex_status`."));
}

}  // namespace
