// Active session lifecycle, concurrent tool calls and window actions, and the progress pump.
#include "ToolServiceTestSupport.h"

#include <filesystem>
#include <fstream>

namespace {

// Wraps the stage in a task that yields a value, so that Running<bool> can hold it. Both
// parameters are taken by value and live in the coroutine frame, which keeps the service alive and
// the path valid while the stage is suspended.
QCoro::Task<bool> staged(std::shared_ptr<CodexAppToolService> service, std::string path)
{
    co_await service->stageSession(std::move(path));
    co_return true;
}

TEST_F(ToolServiceTest, OpenSessionReplacesTheActiveOneWithoutInterruptingIt)
{
    client->histories["B"] = {"User: one", "Codex: two"};
    openSession("A");
    // Put into the buffer by hand, so that the later peek can show that replacing A also discards
    // the progress still stored for it.
    service->buffer()->append(progressEvent("A", "old line"));
    // With A running, an interrupt sent during the replacement would appear in the exact call list
    // below.
    client->runningSessions.insert("A");
    client->clearCalls();

    const std::string text = run("codex_open_session", R"({"session_id":"B"})");
    EXPECT_EQ(text,
              "[open session: Session B (B, running=no, state=idle) - /work/B - permission default]\n"
              "[history items (1-2 of 2 items)]\nUser: one\nCodex: two");
    // The order matters: B is resumed and its events subscribed before A is closed, so A is given
    // up only once B is there. The history is marked read after it was fetched for the answer.
    EXPECT_EQ(client->calls,
              (std::vector<std::string>{"resumeSession(B,default,-)", "events(B)", "closeSession(A)", "history(B,10,0)",
                                        "markAllHistoryRead(B)"}));
    EXPECT_EQ(service->buffer()->peek("A", 8).eventCount, 0);
    EXPECT_EQ(sink->withMessage("Closing stale Codex session").size(), 1u);
    EXPECT_EQ(active().id, "B");

    // Opening the active session again resumes it and closes nothing.
    client->clearCalls();
    run("codex_open_session", R"({"session_id":"B"})");
    EXPECT_EQ(client->callsStartingWith("closeSession("), std::vector<std::string>{});
    EXPECT_EQ(client->callsStartingWith("markAllHistoryRead("), std::vector<std::string>{"markAllHistoryRead(B)"});
}

TEST_F(ToolServiceTest, OpenSessionKeepsThePendingPermissionPending)
{
    run("codex_set_permission", R"({"permission":"full_access"})");
    openSession("A");
    // An open resumes with the default permission. The pending one is used up by a new session or
    // by a message that starts a turn, so after this open it is still pending and the default is
    // unchanged.
    EXPECT_EQ(client->callsStartingWith("resumeSession("), std::vector<std::string>{"resumeSession(A,default,-)"});
    EXPECT_EQ(service->pendingPermission(), "full_access");
    EXPECT_EQ(service->defaultPermission(), "default");
}

TEST_F(ToolServiceTest, NewSessionResetsTheOldOneAndAppliesThePendingPermission)
{
    openSession("A");
    run("codex_set_permission", R"({"permission":"auto_review"})");
    client->clearCalls();
    const std::string folder = home.path() + "/projects/new";

    const JSONValue result = JSONValue::decode(
        run("codex_app", R"({"action":"new_session","path":")" + folder + R"(","message":"build it"})"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Guards the slice below: begin() + 7 on a shorter list would be undefined behaviour. Calls
    // after the seventh are left open.
    ASSERT_GE(client->calls.size(), 7u);
    // The new session starts first, already with the pending permission, and only then is A
    // interrupted and closed. The events of new-1 are subscribed before the message is sent, so
    // progress of the first turn finds a listener.
    EXPECT_EQ(std::vector<std::string>(client->calls.begin(), client->calls.begin() + 7),
              (std::vector<std::string>{"startSession(" + folder + ",-,auto_review,gpt-5.5/high/-)", "interrupt(A)",
                                        "closeSession(A)", "events(new-1)", "historyCount(new-1)",
                                        "sendMessage(new-1,build it,gpt-5.5/high/-)", "waitForProgress(new-1,0)"}));
    EXPECT_EQ(*result["applied_permission"], JSONValue("auto_review"));
    EXPECT_EQ(*result["applied_run_options"],
              JSONValue::decode(R"({"model":"gpt-5.5","reasoning_effort":"high","fast_mode":false})"));
    EXPECT_EQ(*(*result["message"])["mode"], JSONValue("turn_started"));
    // A lookup of an absent key gives a null pointer, so this checks that the key is missing, not
    // that it holds a JSON null. The lookups above dereference the result because their keys must
    // exist.
    EXPECT_EQ(result["initial_notification"], nullptr);
    // Starting the session moves the permission: auto_review turns from pending into the default,
    // and nothing stays pending to be applied a second time.
    EXPECT_EQ(service->defaultPermission(), "auto_review");
    EXPECT_EQ(service->pendingPermission(), std::nullopt);
    EXPECT_EQ(active().id, "new-1");
    EXPECT_EQ(active().lifecycle, CodexAppToolService::SessionLifecycle::running());
    EXPECT_EQ(sink->withMessage("Stopping active Codex session").size(), 1u);
    EXPECT_EQ(sink->withMessage("Codex interrupt during reset failed").size(), 0u);  // not running: silent
}

TEST_F(ToolServiceTest, NewSessionWhoseFirstMessageFailsIsReset)
{
    // The failure comes after the session has started, so new-1 already exists at the client and
    // has to be closed again, not just forgotten.
    client->fail("sendMessage", std::make_exception_ptr(CodexToolError::invalidArguments("send refused")));
    const std::string text = run("codex_new_session", R"({"path":")" + home.path() + R"(","message":"go"})");
    // The tool turns the exception into answer text with the prefix "Codex error: ", so the caller
    // gets a string and no throw. The same message ends up in the reason of the reset trace.
    EXPECT_EQ(text, "Codex error: send refused");
    EXPECT_FALSE(service->state().isActive());
    EXPECT_EQ(client->callsStartingWith("closeSession("), std::vector<std::string>{"closeSession(new-1)"});
    const auto stopping = sink->withMessage("Stopping active Codex session");
    ASSERT_EQ(stopping.size(), 1u);
    EXPECT_EQ(stopping[0].metadata.at("reason"), "Codex initial message failed: send refused");
}

TEST_F(ToolServiceTest, NewSessionPathIsOnlyEverAFolder)
{
    // A path that cannot be a folder fails before anything starts; it is never run.
    const std::string file = home.path() + "/plain-file";
    std::ofstream(file) << "x";
    // Three ways a folder cannot be made: below a regular file, under /proc, and with a NUL byte
    // inside. The explicit length 3 is needed because a plain C string would end at the NUL and
    // become just "a".
    for (const std::string &path : {file + "/sub", std::string("/proc/torvane-test"), std::string("a\0b", 3)}) {
        JSONValue::Object args{{"action", "new_session"}, {"path", path}, {"message", "m"}};
        // The arguments are encoded from a JSON object, not pasted into text, so that the NUL byte
        // reaches the tool escaped within valid JSON.
        const JSONValue result = JSONValue::decode(run("codex_app", JSONValue(args).jsonData()));
        EXPECT_EQ(*result["status"], JSONValue("error")) << path;
        EXPECT_EQ(*result["fatal"], JSONValue(false));
    }
    // If the third path were cut at its NUL byte, a folder "a" would appear in the working
    // directory.
    EXPECT_FALSE(std::filesystem::exists("a"));
    EXPECT_EQ(client->calls, std::vector<std::string>{});

    // A tilde path is expanded under the home folder and passed on as the session's folder, as given.
    run("codex_new_session", R"J({"path":"~/src/$(touch pwned)","message":"m"})J");
    // The folder carries the characters $(touch pwned) literally in its name. Had a shell expanded
    // the path, the command would have run and left a file named pwned, which the next check rules
    // out.
    EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/src/$(touch pwned)"));
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/src/pwned"));
    EXPECT_EQ(client->callsStartingWith("startSession(").at(0),
              "startSession(" + home.path() + "/src/$(touch pwned),-,default,gpt-5.5/high/-)");
}

TEST_F(ToolServiceTest, StagedFolderHostsTheNextLazySession)
{
    openSession("A");
    // Staging resets the active session, creates the folder and remembers its expanded path. No
    // session is started yet; that waits for the next message sent without an active one.
    testing_support::runSync(service->stageSession("~/staged/deep"));
    const std::string folder = home.path() + "/staged/deep";
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(service->state().isActive());
    EXPECT_EQ(service->lazySessionPath(), folder);
    EXPECT_EQ(client->callsStartingWith("closeSession("), std::vector<std::string>{"closeSession(A)"});

    // No session is active here, so the message first creates one in the staged folder. The abort
    // flag asks for an interrupt, but a session that was just created has no turn to stop.
    const JSONValue result = raw(R"({"action":"send_message","message":"hello","abort":true})");
    EXPECT_EQ(*result["lazy_created_default_session"], JSONValue(true));
    EXPECT_EQ(result["aborted"], nullptr);
    EXPECT_EQ(client->callsStartingWith("startSession("),
              std::vector<std::string>{"startSession(" + folder + ",-,default,gpt-5.5/high/-)"});
    EXPECT_EQ(client->callsStartingWith("interrupt(new"), std::vector<std::string>{});  // abort unused when lazy
    EXPECT_EQ(*(*result["created_session"])["path"], JSONValue(folder));
}

TEST_F(ToolServiceTest, ResetWithAnotherExpectedIdChangesNothing)
{
    openSession("A");
    client->clearCalls();
    // The expected id is a guard for callers that decided on a reset earlier: it takes effect only
    // if that session is still the active one. The std::nullopt further down means whichever
    // session is active.
    testing_support::runSync(service->resetActiveSession(std::string("Z"), "test"));
    EXPECT_EQ(active().id, "A");
    EXPECT_EQ(client->calls, std::vector<std::string>{});
    const auto skipped = sink->withMessage("Skipped stale Codex reset");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].metadata.at("expected_session_id"), "Z");
    EXPECT_EQ(skipped[0].metadata.at("active_session_id"), "A");

    testing_support::runSync(service->resetActiveSession(std::nullopt, "teardown"));
    EXPECT_FALSE(service->state().isActive());
}

// MARK: - Concurrency: a newer choice stays in place

TEST_F(ToolServiceTest, SendWithPermissionDoesNotBringBackAReplacedSession)
{
    openSession("A");
    run("codex_set_permission", R"({"permission":"full_access"})");
    // The hold matches on the start of the arguments. It stops only the resume that applies the
    // new permission to A, while the resume for B below runs through.
    client->hold("resumeSession", "A,full_access");
    auto send = start("codex_send_message", R"({"message":"go"})");
    // A message with a pending permission resumes the session with it before sending. Waiting here
    // makes sure the send is really between these two steps when the window switches.
    awaitHeld("resumeSession", "A,full_access");

    // Meanwhile the window switches to B.
    testing_support::runSync(service->openSession("B"));
    client->release("resumeSession", "A,full_access");
    send.get();

    EXPECT_EQ(active().id, "B");
    EXPECT_EQ(active().lifecycle, CodexAppToolService::SessionLifecycle::idle());  // not marked running by A's turn
    EXPECT_EQ(active().activeTurnId, std::nullopt);
    // The message still goes to the session it was meant for, A, and not to B, although B is
    // active by then.
    EXPECT_EQ(client->callsStartingWith("sendMessage("), std::vector<std::string>{"sendMessage(A,go,gpt-5.5/high/-)"});
    EXPECT_EQ(service->defaultPermission(), "full_access");  // A was resumed with it
}

TEST_F(ToolServiceTest, ApprovalAnswerDoesNotBringBackAReplacedSession)
{
    client->sessions["A"] = CodexSessionSummary{"A", "A", "/work/A", "running"};
    openSession("A");
    client->approvals["A"] = {CodexPendingApproval{"ap1", 1, "item/commandExecution/requestApproval", "A"},
                              CodexPendingApproval{"ap2", 2, "item/commandExecution/requestApproval", "A"}};
    // The answer is stopped while it reads the session's summary. What it does with A's running
    // state afterwards must not overwrite B, which is opened in between.
    client->hold("cachedSummary");
    auto answer = start("codex_respond_approval", R"({"decision":"approve","approval_id":"ap1"})");
    awaitHeld("cachedSummary");
    testing_support::runSync(service->openSession("B"));
    client->release("cachedSummary");

    // Compares just the first 26 characters: 24 for "[approval approved: ap1]", one for the line
    // break and one for the bracket that opens the next part. The rest of the answer is left open.
    EXPECT_EQ(answer.get().substr(0, 26), "[approval approved: ap1]\n[");
    EXPECT_EQ(active().id, "B");
    EXPECT_EQ(active().lifecycle, CodexAppToolService::SessionLifecycle::idle());
}

TEST_F(ToolServiceTest, InterruptOfAReplacedSessionLeavesTheNewOneAlone)
{
    // B has a running turn of its own, t9. If the interrupt of A wrote its result to whichever
    // session is active, B would turn idle and lose this turn id.
    client->sessions["B"] = CodexSessionSummary{"B", "B", "/work/B", "running", std::nullopt, std::string("t9")};
    openSession("A");
    client->runningSessions.insert("A");
    client->hold("interrupt");
    auto stop = start("codex_interrupt", "{}");
    awaitHeld("interrupt");
    testing_support::runSync(service->openSession("B"));
    client->release("interrupt");

    EXPECT_EQ(stop.get(), "[codex is interrupted]");
    EXPECT_EQ(active().id, "B");
    EXPECT_EQ(active().lifecycle, CodexAppToolService::SessionLifecycle::running());
    EXPECT_EQ(active().activeTurnId, "t9");
}

TEST_F(ToolServiceTest, ReopeningTheActiveSessionDuringATeardownDoesNotRevive)
{
    openSession("A");
    client->clearCalls();
    client->hold("resumeSession");
    auto reopen = start("codex_open_session", R"({"session_id":"A"})");
    awaitHeld("resumeSession");
    // The id still matches, so the reset goes through while the reopen waits. Comparing ids alone
    // would not tell the reopen that its session was torn down in the meantime, if A were simply
    // activated again.
    testing_support::runSync(service->resetActiveSession(std::string("A"), "teardown"));
    client->release("resumeSession");

    EXPECT_EQ(reopen.get(), "Codex error: Codex session A was replaced by another session while it was being opened.");
    EXPECT_FALSE(service->state().isActive());
    EXPECT_EQ(client->subscriptionCount("A"), 0);
    // One close comes from the teardown. The other comes from the reopen, which finds its session
    // gone and closes what its own late resume opened at the client.
    EXPECT_EQ(client->callsStartingWith("closeSession("),
              (std::vector<std::string>{"closeSession(A)", "closeSession(A)"}));
}

TEST_F(ToolServiceTest, CancelledOpenActivatesNothing)
{
    openSession("A");
    CancellationSource source;
    client->hold("resumeSession");
    Running<JSONValue> open(service->openSession("B", source.token()));
    awaitHeld("resumeSession");
    // The cancel arrives while the client is resuming B, and the resume then still succeeds. B is
    // therefore open at the client and must be closed, while A was never given up and stays
    // active.
    source.cancel();
    client->release("resumeSession");
    EXPECT_THROW(open.get(), CancelledError);
    EXPECT_EQ(active().id, "A");
    EXPECT_EQ(client->callsStartingWith("closeSession("), std::vector<std::string>{"closeSession(B)"});
}

// Two first messages at once: both start a session; one stays, the other is closed and its message
// goes to the one that stayed.
TEST_F(ToolServiceTest, ConcurrentFirstMessagesShareOneSession)
{
    client->hold("startSession");
    auto first = start("codex_send_message", R"({"message":"one"})");
    auto second = start("codex_send_message", R"({"message":"two"})");
    // Both calls must be inside startSession before it is released. Otherwise the second could
    // find the first one's session active and would not start its own, and the race would not
    // happen.
    ASSERT_TRUE(testing_support::spinUntil([&] { return client->waitingCount("startSession") == 2; },
                                           std::chrono::seconds(10)));
    client->release("startSession");
    first.get();
    second.get();

    ASSERT_TRUE(service->state().isActive());
    EXPECT_EQ(active().id, "new-1");
    EXPECT_EQ(client->subscriptionCount("new-1"), 1);
    EXPECT_EQ(client->subscriptionCount("new-2"), 0);
    EXPECT_EQ(client->callsStartingWith("closeSession("), std::vector<std::string>{"closeSession(new-2)"});
    // The first message starts the turn and carries the run options. The second joins the same
    // session without them, shown as "-".
    EXPECT_EQ(client->callsStartingWith("sendMessage("),
              (std::vector<std::string>{"sendMessage(new-1,one,gpt-5.5/high/-)", "sendMessage(new-1,two,-)"}));
}

// A session that another call activated while a new session or an open waited is displaced and closed,
// never left open without a pump.
TEST_F(ToolServiceTest, SessionActivatedDuringAWaitIsClosedWhenDisplaced)
{
    const std::string newSession = R"({"path":")" + home.path() + R"(","message":"m"})";
    // Each case holds one tool at a client call, activates another session meanwhile and names the
    // session that must win. The prefix "S" keeps the hold from catching the resume of "Other"; an
    // empty prefix holds every call of that name.
    struct Case {
        const char *name;
        std::string tool;
        std::string arguments;
        std::string held;
        std::string heldPrefix;
        std::string winner;
    } cases[] = {
        {"NewSession", "codex_new_session", newSession, "startSession", "", "new-1"},
        {"OpenSession", "codex_open_session", R"({"session_id":"S"})", "resumeSession", "S", "S"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        client->hold(c.held, c.heldPrefix);
        auto slow = start(c.tool, c.arguments);
        awaitHeld(c.held, c.heldPrefix);
        openSession("Other");  // activated meanwhile
        // Drops the calls made so far, so that the close list below shows only what the released
        // call does.
        client->clearCalls();
        client->release(c.held, c.heldPrefix);
        slow.get();

        EXPECT_EQ(active().id, c.winner);
        EXPECT_EQ(client->subscriptionCount("Other"), 0);
        EXPECT_EQ(client->callsStartingWith("closeSession("), std::vector<std::string>{"closeSession(Other)"});
        // Leaves no active session behind, so that the next case also begins without one.
        testing_support::runSync(service->resetActiveSession(std::nullopt, "next case"));
    }
}

// A stage resets whatever is active when its reset is done, also a session opened during that reset.
TEST_F(ToolServiceTest, StageLeavesNoSessionOpenedDuringItsReset)
{
    openSession("A");
    client->hold("interrupt", "A");
    Running<bool> stage(staged(service, home.path() + "/staged"));
    // The stage is now halfway through resetting A. B is opened at this point, after the stage has
    // already chosen A, so a single pass over A would leave B active.
    awaitHeld("interrupt", "A");
    openSession("B");
    client->release("interrupt", "A");
    stage.get();

    EXPECT_FALSE(service->state().isActive());
    EXPECT_EQ(client->subscriptionCount("B"), 0);
    EXPECT_EQ(client->callsStartingWith("closeSession(B"), std::vector<std::string>{"closeSession(B)"});
}

TEST_F(ToolServiceTest, PendingPermissionChangedDuringAStartStaysPending)
{
    run("codex_set_permission", R"({"permission":"auto_review"})");
    client->hold("startSession");
    auto create = start("codex_new_session", R"({"path":")" + home.path() + R"(","message":"m"})");
    awaitHeld("startSession");
    // The start already took auto_review with it when it was held. This newer choice must survive
    // the end of that start.
    run("codex_set_permission", R"({"permission":"full_access"})");
    client->release("startSession");
    create.get();
    // A finished start clears the pending permission only if it is still the one it used. Here
    // auto_review went out and full_access is pending now, so it stays, and the default is not
    // changed to auto_review either.
    EXPECT_EQ(service->pendingPermission(), "full_access");
    EXPECT_EQ(service->defaultPermission(), "default");
}

// MARK: - Progress pump

class ProgressPumpTest : public ToolServiceTest {
protected:
    // Lets the event loop run for 20 ms so the pump can handle what was emitted, then takes what
    // is buffered. Reading only while something is buffered avoids awaiting an open stream that
    // has nothing to give. An empty result therefore means nothing came within that time.
    std::vector<CodexSessionEvent> received()
    {
        auto stream = service->progressEvents();
        std::vector<CodexSessionEvent> out;
        testing_support::spinFor(std::chrono::milliseconds(20));
        while (stream.bufferedCount() > 0)
            out.push_back(*testing_support::runSync(nextOf(stream)));
        return out;
    }
    // Takes the stream by value so that the coroutine frame owns its handle while it waits. The
    // caller dereferences the optional unchecked, relying on its bufferedCount() test.
    static QCoro::Task<std::optional<CodexSessionEvent>> nextOf(AsyncStream<CodexSessionEvent> stream)
    {
        co_return co_await stream.next();
    }
};

TEST_F(ProgressPumpTest, DirtyEventsFetchUnreadProgressOnce)
{
    openSession("A");
    // A dirty event carries no text of its own. It only makes the pump ask the client for unread
    // progress, and an empty answer is not passed on.
    client->emitEvent(progressEvent("A", "", "dirty"));  // nothing unread
    EXPECT_EQ(received(), std::vector<CodexSessionEvent>{});

    client->unread["A"].push_back(progressEvent("A", "Ran ls\nCodex: ok"));
    client->emitEvent(progressEvent("A", "", "dirty"));
    client->emitEvent(progressEvent("A", "", "dirty"));
    // Two dirty events, but a single unread entry: it comes out once and is also stored in the
    // buffer once.
    EXPECT_EQ(received(), std::vector<CodexSessionEvent>{progressEvent("A", "Ran ls\nCodex: ok")});
    EXPECT_EQ(service->buffer()->peek("A", 8).lines, std::vector<std::string>{"Ran ls\nCodex: ok"});

    // A failing read is traced and skipped.
    client->fail("unreadProgress", std::make_exception_ptr(CodexToolError::invalidArguments("nope")));
    client->emitEvent(progressEvent("A", "", "dirty"));
    EXPECT_EQ(received(), std::vector<CodexSessionEvent>{});
    EXPECT_EQ(sink->withMessage("Skipped Codex dirty notification refresh").size(), 1u);
}

TEST_F(ProgressPumpTest, RepeatedLineIsYieldedButStoredOnce)
{
    openSession("A");
    client->emitEvent(progressEvent("A", "Interrupted session"));
    client->emitEvent(progressEvent("A", "Interrupted session"));
    // The stream passes on both events, while the buffer keeps an immediate repeat only once. That
    // is why two are received and one is counted.
    EXPECT_EQ(received().size(), 2u);
    EXPECT_EQ(service->buffer()->peek("A", 8).eventCount, 1);
    EXPECT_EQ(service->pendingProgress(8), (CodexAppToolService::PendingProgress{"A", 1, {"Interrupted session"}}));
    // The count comes from the pending progress above. Acknowledging that one event leaves nothing
    // pending, so std::nullopt is returned rather than an empty entry.
    service->acknowledgeProgress("A", 1);
    EXPECT_EQ(service->pendingProgress(8), std::nullopt);
}

TEST_F(ProgressPumpTest, ReplacedAndResetSessionsAreNoLongerPumped)
{
    openSession("A");
    openSession("B");
    client->emitEvent(progressEvent("A", "late A"));  // A was closed: its streams ended
    client->emitEvent(progressEvent("B", "B line"));
    EXPECT_EQ(received(), std::vector<CodexSessionEvent>{progressEvent("B", "B line")});

    testing_support::runSync(service->resetActiveSession(std::nullopt, "teardown"));
    client->emitEvent(progressEvent("B", "after reset"));
    EXPECT_EQ(received(), std::vector<CodexSessionEvent>{});
    // The stream belongs to the service and not to a session, so a reset leaves it open for the
    // next session's progress.
    EXPECT_FALSE(service->progressEvents().isFinished());

    auto stream = service->progressEvents();
    // Gives up the fixture's pointer to the service. The stream was taken before, because it must
    // outlive the service to show that the service's end finishes it.
    service.reset();
    EXPECT_TRUE(stream.isFinished());
}

// The pump, woken at once by a change, would read the new turn's lines before the send's
// initial wait polls for them: while the send gathers them, the pump leaves them alone.
TEST_F(ProgressPumpTest, SendGathersItsFirstProgressBeforeThePump)
{
    openSession("A");
    // The client has two separate sources: this one feeds the send's initial wait, and the unread
    // list feeds the pump. Different lines in each show who fetched what.
    client->progress["A"].push_back(progressEvent("A", "Codex: on it"));
    client->hold("waitForProgress");
    auto send = start("codex_send_message", R"({"message":"go"})");
    awaitHeld("waitForProgress");

    client->unread["A"].push_back(progressEvent("A", "Ran make"));
    client->emitEvent(progressEvent("A", "", "dirty"));
    EXPECT_EQ(received(), std::vector<CodexSessionEvent>{});
    // The one read is the send's own, made before the message goes out. A second entry would mean
    // that the pump had read during the send.
    EXPECT_EQ(client->callsStartingWith("unreadProgress("),
              std::vector<std::string>{"unreadProgress(A)"});  // pre-action

    client->release("waitForProgress");
    const std::string text = send.get();
    EXPECT_NE(text.find("[Message sent]\nCodex: on it"), std::string::npos) << text;
    // What the pump skipped is fetched once the send is done, and passed on as the pump would.
    EXPECT_EQ(received(), std::vector<CodexSessionEvent>{progressEvent("A", "Ran make")});
    EXPECT_EQ(service->buffer()->peek("A", 8).lines, (std::vector<std::string>{"Codex: on it", "Ran make"}));

    // Afterwards the pump reads changes itself again.
    client->unread["A"].push_back(progressEvent("A", "Codex completed the task"));
    client->emitEvent(progressEvent("A", "", "dirty"));
    EXPECT_EQ(received(), std::vector<CodexSessionEvent>{progressEvent("A", "Codex completed the task")});
}

TEST_F(ProgressPumpTest, WhatThePumpSkippedIsFetchedAfterAFailedSend)
{
    openSession("A");
    client->hold("sendMessage");
    auto send = start("codex_send_message", R"({"message":"go"})");
    awaitHeld("sendMessage");
    client->unread["A"].push_back(progressEvent("A", "Ran make"));
    client->emitEvent(progressEvent("A", "", "dirty"));
    EXPECT_EQ(received(), std::vector<CodexSessionEvent>{});

    // Set while the send is already held, so the call fails when it is released. The pump must
    // take over again on this path too, not only after a send that succeeded.
    client->fail("sendMessage", std::make_exception_ptr(CodexToolError::appServerUnavailable("lost")));
    client->release("sendMessage");
    send.get();
    // Not left waiting for the session's next change.
    EXPECT_EQ(received(), std::vector<CodexSessionEvent>{progressEvent("A", "Ran make")});
}

TEST_F(ProgressPumpTest, ReopeningASessionKeepsOneSubscription)
{
    for (int i = 0; i < 3; ++i)
        openSession("A");
    // Gives the replaced pumps time to end and drop their subscriptions before they are counted.
    testing_support::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(client->subscriptionCount("A"), 1);
}

// A turn that outlasts the send's wait ends while the pump listens: the session is settled from what the
// client sees, so the next message starts a new turn with the settings instead of steering a finished one.
TEST_F(ProgressPumpTest, TurnEndSeenByThePumpSettlesTheSession)
{
    using Lifecycle = CodexAppToolService::SessionLifecycle;
    // A clientView replaces the summary the client holds for the session; without one it is left
    // as it is. The ids inside the summaries must match the "S-" plus name built in the loop.
    struct Case {
        const char *name;
        std::optional<CodexSessionSummary> clientView;
        std::string line;
        Lifecycle lifecycle;
        std::optional<std::string> turnId;
    } cases[] = {
        {"Ended", std::nullopt, "Codex: done\nCodex completed the task", Lifecycle::idle(), std::nullopt},
        {"Failed", CodexSessionSummary{"S-Failed", "t", "/w", "idle"}, "Codex task failed", Lifecycle::idle(),
         std::nullopt},
        // Words of a turn's end inside a message, while the client still sees the turn running.
        {"OnlyQuoted", CodexSessionSummary{"S-OnlyQuoted", "t", "/w", "running", std::nullopt, std::string("t1")},
         "Codex: I completed the task list", Lifecycle::running(), "t1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("S-") + c.name;
        openSession(id);
        // The turn id the client gives the next message. "OnlyQuoted" expects it to be kept, while
        // the two ended turns must clear it.
        client->nextTurnId = "t1";
        run("codex_send_message", R"({"message":"long job"})");
        ASSERT_EQ(active().lifecycle, Lifecycle::running());
        if (c.clientView)
            client->sessions[id] = *c.clientView;
        client->unread[id].push_back(progressEvent(id, c.line));
        client->emitEvent(progressEvent(id, "", "dirty"));
        EXPECT_EQ(received(), std::vector<CodexSessionEvent>{progressEvent(id, c.line)});
        EXPECT_EQ(active().lifecycle, c.lifecycle);
        EXPECT_EQ(active().activeTurnId, c.turnId);
    }

    // After the end, a message is a new turn that carries the pending permission and the run options.
    client->runningSessions.clear();
    openSession("S-Ended");
    client->nextTurnId = "t1";
    run("codex_send_message", R"({"message":"long job"})");
    client->runningSessions.clear();
    client->unread["S-Ended"].push_back(progressEvent("S-Ended", "Codex completed the task"));
    client->emitEvent(progressEvent("S-Ended", "", "dirty"));
    // Called for its wait, not its result: the pump has to handle the dirty event and settle the
    // session before the next message is sent.
    received();
    run("codex_set_permission", R"({"permission":"full_access"})");
    client->clearCalls();
    const JSONValue result = raw(R"({"action":"send_message","message":"next"})");
    EXPECT_EQ(client->callsStartingWith("resumeSession("),
              std::vector<std::string>{"resumeSession(S-Ended,full_access,-)"});
    // The run options show that this is a new turn; a message that steers a running turn would end
    // in "-". The resume with full_access above is likewise made only when a turn starts.
    EXPECT_EQ(client->callsStartingWith("sendMessage("),
              std::vector<std::string>{"sendMessage(S-Ended,next,gpt-5.5/high/-)"});
    EXPECT_EQ(*result["applied_permission"], JSONValue("full_access"));
    EXPECT_EQ(service->defaultPermission(), "full_access");
}

// A line the client sent as a progress event (an approval answer, an interrupt) is also among the next
// unread lines: the model hears it once.
TEST_F(ProgressPumpTest, ALinePassedOnAsItCameIsNotPassedOnAgain)
{
    openSession("A");
    client->emitEvent(progressEvent("A", "Approval approved: ap1"));
    // The unread entry holds two lines, and only the first was already passed on. The pump removes
    // that line and passes on the rest, not dropping the whole entry.
    client->unread["A"].push_back(progressEvent("A", "Approval approved: ap1\nRan rm -rf build"));
    client->emitEvent(progressEvent("A", "", "dirty"));
    EXPECT_EQ(received(),
              (std::vector<CodexSessionEvent>{progressEvent("A", "Approval approved: ap1"),
                                              progressEvent("A", "Ran rm -rf build")}));

    // Also when the next unread read is a send's: nothing before the send is news.
    client->emitEvent(progressEvent("A", "Interrupted session"));
    EXPECT_EQ(received().size(), 1u);
    client->unread["A"].push_back(progressEvent("A", "Interrupted session"));
    // The send reads the unread line before it sends and leaves it out of its answer, which
    // otherwise would begin with "Interrupted session".
    EXPECT_EQ(run("codex_send_message", R"({"message":"go on"})"),
              "[Message sent]\n[codex is running, wait for Codex progress updates]");
}

TEST_F(ProgressPumpTest, PumpStoppedByAnotherOpenEvenWhenTheOldStreamStaysOpen)
{
    openSession("A");
    client->hold("closeSession");
    auto open = Running<JSONValue>(service->openSession("B"));
    // The open has reached the close of A and is stopped there, so the client has not yet ended
    // A's event stream. Only a pump that was cancelled before the close can ignore the next event.
    awaitHeld("closeSession");
    client->emitEvent(progressEvent("A", "while closing"));  // A's stream is still open, its pump cancelled
    client->release("closeSession");
    open.get();
    EXPECT_EQ(received(), std::vector<CodexSessionEvent>{});
    EXPECT_EQ(service->buffer()->peek("A", 8).eventCount, 0);
}

}  // namespace
