// Sending, interrupting, history, approvals, permission and run options, through runTool.
#include "ToolServiceTestSupport.h"

#include <filesystem>
#include <fstream>

namespace {

using Lifecycle = CodexAppToolService::SessionLifecycle;

// With no session open, the first send creates one in the home directory and then sends into it.
// In the recorded startSession call the last two fields are the permission and the run options:
// model, effort and tier.
TEST_F(ToolServiceTest, LazyDefaultSessionIsCreatedByTheFirstMessage)
{
    EXPECT_EQ(run("codex_send_message", R"({"message":"fix the tests"})"),
              "[Message sent]\n[codex is running, wait for Codex progress updates]");
    EXPECT_EQ(client->callsStartingWith("startSession("),
              std::vector<std::string>{"startSession(" + home.path() + ",-,default,gpt-5.5/high/-)"});
    EXPECT_EQ(active().id, "new-1");
    EXPECT_EQ(active().lifecycle, Lifecycle::running());

    // With the session gone the service is lazy again, so the next send takes the creating path
    // once more. The id new-2 proves that new-1 was not reused.
    testing_support::runSync(service->resetActiveSession(std::nullopt, "teardown"));
    const JSONValue result = raw(R"({"action":"send_message","message":"m"})");
    EXPECT_EQ(*result["lazy_created_default_session"], JSONValue(true));
    EXPECT_EQ(*(*result["created_session"])["session_id"], JSONValue("new-2"));
    // A lookup gives a pointer, and nullptr means that the key is absent. No permission change was
    // waiting, so none is reported as applied, while the run options are reported although nobody
    // changed them.
    EXPECT_EQ(result["applied_permission"], nullptr);
    EXPECT_NE(result["applied_run_options"], nullptr);
}

// An abort with no turn running must not fail the send. The client is still asked to interrupt,
// but as that stops nothing, the result has no "aborted" key and the message starts a turn as
// usual.
TEST_F(ToolServiceTest, SendWithAbortWhileIdleSendsANewTurn)
{
    openSession("S");
    client->nextTurnId = "t1";
    const JSONValue result = raw(R"({"action":"send_message","message":"go","abort":true})");
    EXPECT_EQ(result["aborted"], nullptr);
    EXPECT_EQ(client->callsStartingWith("interrupt("), std::vector<std::string>{"interrupt(S)"});
    EXPECT_EQ(*(*result["message"])["turn_id"], JSONValue("t1"));
    EXPECT_EQ(active().activeTurnId, "t1");
    EXPECT_EQ(active().lifecycle, Lifecycle::running());
}

// The service first collects unread progress, then interrupts, waits for the old turn's end,
// applies the pending permission by resuming the session, and then sends with the run options. The
// unread line comes first in the answer so that it is not taken for output of the new turn.
TEST_F(ToolServiceTest, SendWithAbortWhileRunningInterruptsAndAppliesSettings)
{
    openSession("S");
    run("codex_send_message", R"({"message":"first"})");
    ASSERT_EQ(active().lifecycle, Lifecycle::running());
    run("codex_set_permission", R"({"permission":"full_access"})");
    client->unread["S"].push_back(progressEvent("S", "Codex: working"));
    // The interrupted turn's end comes after the interrupt's answer; the new turn starts after it.
    client->progress["S"].push_back(progressEvent("S", "Codex task was interrupted"));
    client->nextTurnId = "t2";
    client->clearCalls();

    const std::string text = run("codex_send_message", R"({"message":"second","abort":true})");
    EXPECT_EQ(text,
              "[before send_message]\nCodex: working\n[previous Codex turn interrupted]\n[Message sent]\n"
              "[codex is running, wait for Codex progress updates]");
    // The order matters. The wait from 0 reads the one queued event, the old turn's end; while
    // that turn still runs, new settings cannot be applied. Sending before the resume would start
    // the turn under the old permission. Only the first eight calls are compared here, and the
    // wait after the send is checked by itself.
    EXPECT_EQ(std::vector<std::string>(client->calls.begin(), client->calls.begin() + 8),
              (std::vector<std::string>{"unreadProgress(S)", "historyCount(S)", "interrupt(S)", "waitForProgress(S,0)",
                                        "historyCount(S)", "resumeSession(S,full_access,-)", "historyCount(S)",
                                        "sendMessage(S,second,gpt-5.5/high/-)"}));
    EXPECT_EQ(client->calls.at(8), "waitForProgress(S,1)");  // the new turn's wait starts after that end
    EXPECT_EQ(service->defaultPermission(), "full_access");
    EXPECT_EQ(active().permission, "full_access");
    EXPECT_EQ(active().lifecycle, Lifecycle::running());
    EXPECT_EQ(active().activeTurnId, "t2");
}

// Without abort, a message sent during a turn joins that turn. The complete call list shows no
// interrupt, no resume and no wait for progress, and the "-" in sendMessage means that no run
// options go along.
TEST_F(ToolServiceTest, SendWhileRunningSteersWithoutSettings)
{
    openSession("S");
    run("codex_send_message", R"({"message":"first"})");
    run("codex_set_permission", R"({"permission":"full_access"})");
    client->clearCalls();

    const JSONValue result = raw(R"({"action":"send_message","message":"also this"})");
    EXPECT_EQ(client->calls,
              (std::vector<std::string>{"unreadProgress(S)", "historyCount(S)", "sendMessage(S,also this,-)"}));
    EXPECT_EQ(*(*result["message"])["mode"], JSONValue("running_turn"));
    EXPECT_EQ(result["applied_permission"], nullptr);
    EXPECT_EQ(result["applied_run_options"], nullptr);
    // Steering starts no turn, so the permission is still pending. Clearing it here would lose the
    // change before a turn had used it.
    EXPECT_EQ(service->pendingPermission(), "full_access");
    EXPECT_EQ(run("codex_send_message", R"({"message":"x"})"),
              "[message steering, codex will receive it on the next tool call]\n"
              "[codex is running, wait for Codex progress updates]");
}

// After a message starts a turn, the service gathers early progress into one notification. A
// completion or an approval request ends the gathering at once, while other lines let it go on. Of
// these cases, just the completion makes the session idle.
TEST_F(ToolServiceTest, InitialNotificationEndsTheWaitAndSettlesTheLifecycle)
{
    // In Completed the second event stays unread because the first already reports the end, hence
    // one wait. In RepeatsOnce the two events carry "Ran ls" three times and a blank line;
    // trimming and dropping blanks and repeats leaves "Ran ls" and "Read a.txt".
    struct Case {
        const char *name;
        std::vector<std::string> progress;
        std::optional<std::string> line;
        Lifecycle lifecycle;
        // Expected number of waits, or 0 where the test leaves the count unchecked.
        size_t waits;
    } cases[] = {
        {"Completed",
         {"Codex: done\nCodex completed the task", "never read"},
         "Codex: done\nCodex completed the task",
         Lifecycle::idle(),
         1},
        {"Approval", {"Codex waitingOnApproval: run rm"}, "Codex waitingOnApproval: run rm", Lifecycle::running(), 1},
        {"RepeatsOnce", {" Ran ls \n\nRan ls", "Ran ls\nRead a.txt"}, "Ran ls\nRead a.txt", Lifecycle::running(), 0},
        {"Nothing", {}, std::nullopt, Lifecycle::running(), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("S-") + c.name;
        openSession(id);
        for (const auto &line : c.progress)
            client->progress[id].push_back(progressEvent(id, line));
        client->clearCalls();
        const JSONValue result = raw(R"({"action":"send_message","message":"go"})");
        if (c.line) {
            EXPECT_EQ(*(*result["initial_notification"])["line"], JSONValue(*c.line));
            EXPECT_EQ(service->buffer()->peek(id, 8).lines, std::vector<std::string>{*c.line});
        } else {
            EXPECT_EQ(result["initial_notification"], nullptr);
            EXPECT_EQ(service->buffer()->peek(id, 8).eventCount, 0);
        }
        EXPECT_EQ(active().lifecycle, c.lifecycle);
        if (c.waits) {
            EXPECT_EQ(client->callsStartingWith("waitForProgress(").size(), c.waits);
        }
        // Later waits ask only past the lines already seen.
        const auto waits = client->callsStartingWith("waitForProgress(");
        // Holds for RepeatsOnce alone, since Completed also has two events but expects one wait.
        // After the first event the count seen is 1, so the second wait must pass 1; passing 0
        // would ask for the first event again.
        if (c.progress.size() == 2 && !c.waits) {
            EXPECT_EQ(waits.at(1), "waitForProgress(" + id + ",1)");
        }
    }
    // Lines gathered by the send are buffered but not put on the progress stream.
    EXPECT_EQ(service->progressEvents().bufferedCount(), 0u);
}

// The answer depends on the state. With no session it is a normal result and the client is not
// called, with an open but idle session it is an error, and with a running turn the turn is
// stopped and its id cleared.
TEST_F(ToolServiceTest, InterruptAnswers)
{
    const JSONValue lazy = raw(R"({"action":"interrupt"})");
    EXPECT_EQ(*lazy["interrupt"], JSONValue::decode(R"({"session_id":"default-session","interrupted":false})"));
    EXPECT_EQ(*lazy["lazy_session"], JSONValue(true));
    EXPECT_EQ(run("codex_interrupt"), "[codex was not running]");
    EXPECT_EQ(client->calls, std::vector<std::string>{});

    openSession("S");
    const JSONValue notRunning = raw(R"({"action":"interrupt"})");
    EXPECT_EQ(*notRunning["error_type"], JSONValue("session_not_running"));
    EXPECT_EQ(run("codex_interrupt"), "Codex error: The active Codex session is not running.");

    run("codex_send_message", R"({"message":"go"})");
    EXPECT_EQ(run("codex_interrupt"), "[codex is interrupted]");
    EXPECT_EQ(active().lifecycle, Lifecycle::idle());
    EXPECT_EQ(active().activeTurnId, std::nullopt);
}

TEST_F(ToolServiceTest, HistoryPagesAndMarksRead)
{
    const JSONValue lazy = raw(R"({"action":"get_history","offset":7})");
    EXPECT_EQ(*lazy["offset"], JSONValue(7));
    EXPECT_EQ(*lazy["items"], JSONValue(JSONValue::Array{}));
    EXPECT_EQ(*lazy["lazy_session"], JSONValue(true));

    client->histories["S"] = {"l1", "l2", "l3", "l4", "l5"};
    client->gitLines["/work/S"] = "main 1a2b3c4 +1 -0";
    openSession("S");
    client->clearCalls();

    // The client gets the offset -3 as it is, but the result reports 0. Two of the five lines are
    // returned, yet the history is marked as read up to 5.
    const JSONValue page = raw(R"({"action":"get_history","last":2,"offset":-3})");
    EXPECT_EQ(client->calls,
              (std::vector<std::string>{"history(S,2,-3)", "gitStatusLine(/work/S)", "markHistoryRead(S,5)"}));
    EXPECT_EQ(*page["offset"], JSONValue(0));
    EXPECT_EQ(*page["returned_count"], JSONValue(2));
    EXPECT_EQ(*page["total_count"], JSONValue(5));
    EXPECT_EQ(*(*page["active_session"])["git"], JSONValue("main 1a2b3c4 +1 -0"));

    // The offset counts back from the newest line: 1 leaves out l5, and a page of two then holds
    // l3 and l4.
    EXPECT_EQ(run("codex_get_history", R"({"last":2,"offset":1})"),
              "[current session: Session S (S, running=no, state=idle) - /work/S - permission default]\n"
              "[git: main 1a2b3c4 +1 -0]\n[history items (3-4 of 4 items)]\nl3\nl4");

    // A failing git line only drops the git key.
    client->fail("gitStatusLine", std::make_exception_ptr(std::runtime_error("git missing")));
    const JSONValue withoutGit = raw(R"({"action":"get_history"})");
    EXPECT_EQ((*withoutGit["active_session"])["git"], nullptr);
    EXPECT_EQ(sink->withMessage("Skipped current session git line").size(), 1u);

    // An offset near the largest integer does not overflow the total.
    const JSONValue far = raw(R"({"action":"get_history","offset":9223372036854775807})");
    EXPECT_EQ(*far["total_count"], JSONValue(int64_t(9223372036854775807)));
}

TEST_F(ToolServiceTest, RecentHistoryLinesForThePanel)
{
    EXPECT_EQ(testing_support::runSync(service->recentHistoryLines(80)), std::vector<std::string>{});
    client->histories["S"] = {"a", "b", "c"};
    openSession("S");
    client->clearCalls();
    EXPECT_EQ(testing_support::runSync(service->recentHistoryLines(2)), (std::vector<std::string>{"b", "c"}));
    // This is the complete list of calls. Unlike the history tool, the panel does not mark lines
    // as read, so a mere refresh leaves the read state alone.
    EXPECT_EQ(client->calls, std::vector<std::string>{"history(S,2,0)"});
    client->fail("history", std::make_exception_ptr(std::runtime_error("gone")));
    EXPECT_EQ(testing_support::runSync(service->recentHistoryLines(2)), std::vector<std::string>{});
    EXPECT_EQ(sink->withMessage("Skipped Codex panel history refresh").at(0).category, "codex-panel");
}

// Answering an approval needs an open session and, unlike sending, does not create one. The
// lifecycle follows the approvals left: waiting while one remains, running again after the last.
TEST_F(ToolServiceTest, ApprovalsMoveTheLifecycle)
{
    EXPECT_EQ(run("codex_respond_approval", R"({"decision":"approve"})"),
              "Codex error: No active Codex session. Use codex_list_session, codex_new_session, or codex_open_session "
              "first.");
    openSession("S");
    client->approvals["S"] = {
        CodexPendingApproval{"ap1", 0, "item/commandExecution/requestApproval", "S", std::nullopt, std::nullopt,
                             "Codex waitingOnApproval: run tests. approval_id: ap1", JSONValue::object({})},
        CodexPendingApproval{"ap2", 1, "item/fileChange/requestApproval", "S", std::nullopt, std::nullopt,
                             "Codex waitingOnApproval: edit a.txt. approval_id: ap2", JSONValue::object({})}};

    EXPECT_EQ(run("codex_respond_approval", R"({"decision":"reject","approval_id":"nope"})"),
              "Codex error: No matching pending Codex approval request.");
    EXPECT_EQ(run("codex_respond_approval", R"({"decision":"approve"})"),
              "Codex error: No matching pending Codex approval request.");  // two pending, no id

    EXPECT_EQ(run("codex_respond_approval", R"({"decision":"reject","approval_id":"ap1"})"),
              "[approval rejected: ap1]\n[approval resolved; remaining approvals pending]\n"
              "Codex still has pending approvals. Respond to one before expecting Codex to continue:\n"
              "- approval_id: ap2 - edit a.txt\n"
              "[use codex_respond_approval with one approval_id; do not call codex_send_message]");
    EXPECT_EQ(active().lifecycle, Lifecycle::waitingOnApproval());

    // No id is given here either, but ap2 is now the sole request left, so the call succeeds where
    // the same call with two pending was refused.
    const JSONValue last = raw(R"({"action":"respond_approval","decision":"approve"})");
    EXPECT_EQ(active().lifecycle, Lifecycle::running());
    const JSONValue &response = *last["approval_response"];
    EXPECT_EQ(*response["approval"], *response["handled_approval"]);
    EXPECT_EQ(*(*response["approval"])["request_id"], JSONValue(1));
    EXPECT_EQ(*response["remaining_approvals"], JSONValue(JSONValue::Array{}));
}

TEST_F(ToolServiceTest, PermissionIsPendingUntilASessionStarts)
{
    const JSONValue result = raw(R"({"action":"set_permission","permission":"full_access"})");
    EXPECT_EQ(*result["permission"], JSONValue::decode(R"({"default_permission":"default",
        "pending_permission":"full_access","active_session_permission":"default","applied_to_active_session":false,
        "lazy_session":true,
        "applies_to":"next codex_send_message that starts a new turn or codex_new_session initial message"})"));
    EXPECT_EQ(*result["pending_permission"], JSONValue("full_access"));

    // The pending value must already be in the startSession call, or the first turn would run
    // under the old default. It then becomes the default and the pending slot is emptied.
    run("codex_send_message", R"({"message":"m"})");
    EXPECT_EQ(client->callsStartingWith("startSession(").at(0),
              "startSession(" + home.path() + ",-,full_access,gpt-5.5/high/-)");
    EXPECT_EQ(service->defaultPermission(), "full_access");
    EXPECT_EQ(service->pendingPermission(), std::nullopt);
}

// One set_model call. The expected options are those held after the call, listed tells whether the
// client must be asked for its models, and a null error means that the call succeeds.
struct ModelCase {
    const char *name;
    const char *arguments;
    CodexRunOptions expected;
    bool listed;
    const char *error;
};
// Test names and failure messages show the case by its name.
void PrintTo(const ModelCase &c, std::ostream *os)
{
    *os << c.name;
}

class SetModel : public ToolServiceTest, public testing::WithParamInterface<ModelCase> { };

TEST_P(SetModel, ChangesRunOptionsAndListsWhenAsked)
{
    const auto &c = GetParam();
    client->models = {JSONValue::object({{"id", "gpt-5.5"}})};
    // The cases start from a model and tier that differ from the defaults, which tells a kept
    // value from one reset by clear. Fast mode is held as the tier "priority".
    run("codex_set_model", R"({"model":"old-model","fast_mode":true})");
    client->clearCalls();

    JSONValue::Object arguments = *JSONValue::decode(c.arguments).objectValue();
    arguments["action"] = "set_model";
    const JSONValue result = raw(JSONValue(arguments).jsonData());
    // Checked ahead of the error branch, because a refused call may still have changed the model.
    EXPECT_EQ(service->runOptions(), c.expected);
    EXPECT_EQ(client->callsStartingWith("listModels(").size(), c.listed ? 1u : 0u);
    if (c.error) {
        EXPECT_EQ(*result["message"], JSONValue(c.error));
        return;
    }
    EXPECT_EQ(*result["run_options"], c.expected.jsonValue());
    EXPECT_EQ(*result["pending_run_options"], c.expected.jsonValue());
    EXPECT_EQ(*result["applies_to"], JSONValue("next codex_send_message or codex_new_session initial message"));
    EXPECT_EQ(result["models"] != nullptr, c.listed);
}

// Models are listed on request or when the call holds no usable setting: an empty object, a blank
// model, or a fast_mode that is not a boolean. Text is trimmed and reasoning is lowercased, so "
// XHigh " becomes xhigh. A reasoning value that is not a string gives way to reasoning_effort. In
// BadReasoningKeepsModel the model is taken before the reasoning is refused, so gpt-6 stays
// although the call fails.
const ModelCase kModelCases[] = {
    {"EmptyLists", "{}", {"old-model", "high", "priority"}, true, nullptr},
    {"BlankModelLists", R"({"model":"  \n"})", {"old-model", "high", "priority"}, true, nullptr},
    {"MixedCaseReasoning", R"({"reasoning":" XHigh "})", {"old-model", "xhigh", "priority"}, false, nullptr},
    {"ReasoningEffortKey", R"({"reasoning_effort":"medium"})", {"old-model", "medium", "priority"}, false, nullptr},
    {"ReasoningNotString",
     R"({"reasoning":3,"reasoning_effort":"low"})",
     {"old-model", "low", "priority"},
     false,
     nullptr},
    {"BadReasoningKeepsModel",
     R"({"model":" gpt-6 ","reasoning":"max"})",
     {"gpt-6", "high", "priority"},
     false,
     "`reasoning` must be low, medium, high, or xhigh."},
    {"ClearAndList", R"({"clear":true,"list":true})", {"gpt-5.5", "high", std::nullopt}, true, nullptr},
    {"FastModeOff", R"({"fast_mode":false})", {"old-model", "high", std::nullopt}, false, nullptr},
    {"FastModeNotBool", R"({"fast_mode":"yes"})", {"old-model", "high", "priority"}, true, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, SetModel, testing::ValuesIn(kModelCases),
                         [](const auto &info) { return std::string(info.param.name); });

// When the client cannot list models, the cache file under the home directory takes its place.
// While that file does not exist, the client's error is the answer.
TEST_F(ToolServiceTest, ModelListFallsBackToTheCacheFile)
{
    client->fail("listModels",
                 std::make_exception_ptr(CodexToolError::appServerUnavailable("Codex app-server exited.")));
    EXPECT_EQ(run("codex_set_model", R"({"list":true,"model":"kept"})"), "Codex error: Codex app-server exited.");
    // The setting is stored before the list is fetched, so a failed listing does not undo it.
    EXPECT_EQ(service->runOptions().model, "kept");

    std::filesystem::create_directories(home.path() + "/.codex");
    // The stream is a temporary destroyed at the end of this statement, which flushes and closes
    // the file before the next call reads it.
    std::ofstream(home.path() + "/.codex/models_cache.json")
        << R"({"models":[{"slug":"cached","display_name":"Cached","default_reasoning_level":"low",
              "service_tiers":[{"id":"priority"}]},{"slug":"hid","visibility":"hidden"}]})";
    EXPECT_EQ(run("codex_set_model", "{}"),
              "[codex run options: kept, high, fast_mode=false]\n[available models]\n"
              "- cached - Cached - default reasoning low - fast mode supported");
    const JSONValue withHidden = raw(R"({"action":"set_model","include_hidden":true})");
    EXPECT_EQ(withHidden["models"]->arrayValue()->size(), 2u);
    EXPECT_EQ(*withHidden["reasoning_options"], JSONValue::decode(R"(["low","medium","high","xhigh"])"));
    // One entry for each of the three calls: the client is asked first every time, even after the
    // cache has served.
    EXPECT_EQ(client->callsStartingWith("listModels("),
              (std::vector<std::string>{"listModels(visible)", "listModels(visible)", "listModels(hidden)"}));
}

}  // namespace
