// The client's operations against an in-memory app-server: request
// parameters, session caches, notifications and event streams, history with
// read marks, approvals and listing.
#include "Codex/CodexSessionListing.h"
#include "Codex/CodexTestSupport.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace codex_tests;
using Peer = CodexAppServerClientTestPeer;
using testing_support::runSync;

namespace {

JSONValue J(const std::string &text)
{
    return JSONValue::decode(text);
}

// Takes only events that are already buffered, so it does not wait for one that may not come. The
// kinds are appended to the caller's vector without clearing it, so a vector used twice holds both
// batches.
std::vector<std::string> drainLines(const AsyncStream<CodexSessionEvent> &stream,
                                    std::vector<std::string> *kinds = nullptr)
{
    std::vector<std::string> lines;
    while (stream.bufferedCount() > 0) {
        auto event = runSync(nextEvent(stream));
        lines.push_back(event->line);
        if (kinds)
            kinds->push_back(event->kind);
    }
    return lines;
}

// Reads the stored entries directly and leaves the read marks alone, so it can be called before a
// check of what is unread.
std::vector<std::string> historyLines(CodexAppServerClient &client, const std::string &session)
{
    std::vector<std::string> lines;
    for (const auto &e : Peer::history(client, session))
        lines.push_back(e.line);
    return lines;
}

// A client whose session "t1" is cached (started through thread/start).
class CodexClient : public ::testing::Test {
protected:
    std::shared_ptr<CodexAppServerClient> client = Peer::makeIdle();

    // The reply carries an idle status and no turn, so a test that needs a running turn must add
    // one through turn/started or a message.
    CodexSessionSummary startT1(std::optional<std::string> permission = std::nullopt)
    {
        return serve(*client, client->startSession("/w", std::nullopt, std::move(permission), std::nullopt),
                     [](const std::string &, const JSONValue &) -> std::optional<JSONValue> {
                         return J(R"({"thread":{"id":"t1","cwd":"/w","status":{"type":"idle"}}})");
                     });
    }

    void notify(const std::string &method, const JSONValue &params)
    {
        // The message has a method but no id, which in JSON-RPC makes it a notification: the
        // client owes no answer.
        Peer::feed(*client, JSONValue::object({{"method", method}, {"params", params}}));
    }
};

// ---- sessions and turns ----

TEST_F(CodexClient, StartSessionParamsNameAndPermission)
{
    std::vector<JSONValue> written;
    const auto summary = serve(
        *client, client->startSession("/w", "Demo", std::nullopt, CodexRunOptions{.reasoningEffort = "high"}),
        [](const std::string &method, const JSONValue &) -> std::optional<JSONValue> {
            // The key "$error" makes the request fail in the client. A refused name must not fail
            // the start, and the summary keeps the requested title "Demo" over the server's name.
            if (method == "thread/name/set")
                return J(R"({"$error":{"message":"no"}})");
            return J(R"({"thread":{"id":"t1","name":"server name","cwd":"/w"}})");
        },
        &written);
    EXPECT_EQ(summary.title, "Demo");
    EXPECT_EQ(summary.permission, "default");
    // The start comes first and the naming second, because thread/name/set needs the id that the
    // start returns.
    ASSERT_EQ(written.size(), 2u);
    // The reasoning effort given above is absent: it does not belong to thread/start. Without a
    // permission the default profile is written out in full, as is the default service tier.
    EXPECT_EQ(*written[0]["params"], J(R"({"cwd":"/w","sessionStartSource":"startup","approvalPolicy":"on-request",
                                           "approvalsReviewer":"user","sandbox":"workspace-write",
                                           "serviceTier":"default"})"));
    EXPECT_EQ(*written[1]["params"], J(R"({"threadId":"t1","name":"Demo"})"));
    // The summary returned and the one cached must be the same, including the title chosen here.
    EXPECT_EQ(runSync(client->cachedSummary("t1")), summary);

    written.clear();
    // An empty name counts as no name: no naming request follows and the server's name becomes the
    // title. Full access changes only the sandbox; the approval policy and the reviewer stay as in
    // the default profile.
    const auto full = serve(
        *client,
        client->startSession("/w", "", "full_access", CodexRunOptions{.model = "m", .serviceTier = "priority"}),
        [](const std::string &, const JSONValue &) -> std::optional<JSONValue> {
            return J(R"({"thread":{"id":"t2","name":"server name"}})");
        },
        &written);
    EXPECT_EQ(full.title, "server name");
    EXPECT_EQ(full.permission, "full_access");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(*written[0]["params"],
              J(R"({"cwd":"/w","sessionStartSource":"startup","approvalPolicy":"on-request","approvalsReviewer":"user",
              "sandbox":"danger-full-access","model":"m","serviceTier":"priority"})"));

    // Starts or resumes against an empty reply and returns the error text. A call that does not
    // throw yields "no error", which then shows in the failed comparison.
    const auto missing = [&](const std::string &method) {
        try {
            serve(*client,
                  method == "start" ? client->startSession("/w", std::nullopt, std::nullopt, std::nullopt)
                                    : client->resumeSession("t1", std::nullopt, std::nullopt),
                  [](const std::string &, const JSONValue &) -> std::optional<JSONValue> { return J("{}"); });
        } catch (const CodexToolError &e) {
            return e.message();
        }
        return std::string("no error");
    };
    EXPECT_EQ(missing("start"), "thread/start returned no thread.");
    EXPECT_EQ(missing("resume"), "thread/resume returned no thread.");
}

TEST_F(CodexClient, ResumeSeedsHistoryFromTurns)
{
    const auto summary = serve(*client, client->resumeSession("t1", "auto_review", std::nullopt),
                               [](const std::string &, const JSONValue &params) -> std::optional<JSONValue> {
                                   // Checked inside the handler. The reviewer is what sets this
                                   // profile apart; the policy and the sandbox equal those of the
                                   // default one.
                                   EXPECT_EQ(params, J(R"({"threadId":"t1","approvalPolicy":"on-request",
                                       "approvalsReviewer":"auto_review","sandbox":"workspace-write"})"));
                                   return J(R"({"thread":{"id":"t1","turns":[{"id":"u","status":"completed","items":[
                                       {"type":"userMessage","id":"m1","content":[{"type":"text","text":"hi"}]},
                                       {"type":"agentMessage","id":"m2","text":"hello"}]}]}})");
                               });
    EXPECT_EQ(summary.permission, "auto_review");
    EXPECT_EQ(summary.lastUserPrompt, "hi");
    EXPECT_EQ(summary.lastResult, "Codex: hello");
    // Both items of the returned turn become history lines, and they start unread although they
    // are older than the resume.
    EXPECT_EQ(runSync(client->historyCount("t1")), 2);
    const auto unread = runSync(client->unreadProgress("t1"));
    ASSERT_TRUE(unread.has_value());
    // Unread lines are joined with line breaks into one progress event. Asking for them marks them
    // read, so the second call below finds nothing.
    EXPECT_EQ(unread->line, "User: hi\nCodex: hello");
    EXPECT_TRUE(unread->isImportant);
    EXPECT_EQ(unread->kind, "progress");
    EXPECT_FALSE(runSync(client->unreadProgress("t1")).has_value());
}

TEST_F(CodexClient, SendStartsOrSteersTurns)
{
    std::vector<JSONValue> written;
    auto ack = serve(
        *client, client->sendMessage("never-seen", "do it", CodexRunOptions{.reasoningEffort = "low"}),
        [](const std::string &, const JSONValue &) -> std::optional<JSONValue> { return J(R"({"turn":{}})"); },
        &written);
    // The reply holds a turn without an id, so the acknowledgement has no turn id either, yet the
    // message counts as having started a turn.
    EXPECT_EQ(ack, (CodexMessageAck{.sessionId = "never-seen", .mode = "turn_started"}));
    // A session never started or resumed here gets the default profile, named.
    EXPECT_EQ(written[0], J(R"({"id":1,"method":"turn/start","params":{"threadId":"never-seen","effort":"low",
                                "serviceTier":"default","approvalPolicy":"on-request","approvalsReviewer":"user",
                                "sandboxPolicy":{"type":"workspaceWrite"},
                                "input":[{"type":"text","text":"do it","text_elements":[]}]}})"));

    // A running summary without a known turn starts a new turn; interrupting it finds no turn.
    startT1();
    // The turn id is a number here, not a string, and is not accepted as an id. The session is
    // then running without a known turn.
    serve(*client, client->sendMessage("t1", "a", std::nullopt),
          [](const std::string &, const JSONValue &) -> std::optional<JSONValue> { return J(R"({"turn":{"id":7}})"); });
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->state, "running");
    EXPECT_FALSE(runSync(client->cachedSummary("t1"))->activeTurnId.has_value());
    // An interrupt has to name the turn, so a running state alone is not enough.
    EXPECT_EQ(expectToolError(client->interrupt("t1")).kind(), CodexToolError::Kind::sessionNotRunning);
    written.clear();
    ack = serve(
        *client, client->sendMessage("t1", "b", std::nullopt),
        [](const std::string &, const JSONValue &) -> std::optional<JSONValue> { return J(R"({"turn":{"id":"u1"}})"); },
        &written);
    // Without a known turn there is nothing to steer, even though the cached state says running.
    EXPECT_EQ(*written[0]["method"], JSONValue("turn/start"));
    EXPECT_EQ(ack.turnId, "u1");

    // With a known turn the message steers it.
    written.clear();
    ack = serve(
        *client, client->sendMessage("t1", "c", CodexRunOptions{.model = "ignored"}),
        [](const std::string &, const JSONValue &) -> std::optional<JSONValue> { return J("{}"); }, &written);
    // The reply named no turn, so the acknowledgement falls back to the one that was steered.
    EXPECT_EQ(ack, (CodexMessageAck{.sessionId = "t1", .mode = "running_turn", .turnId = "u1"}));
    // The model option is left out: a steer joins a turn whose options are already fixed. The turn
    // it expects to join goes along as expectedTurnId.
    EXPECT_EQ(*written[0]["params"],
              J(R"({"threadId":"t1","expectedTurnId":"u1","input":[{"type":"text","text":"c","text_elements":[]}]})"));
    // When the reply to a steer does name a turn, that id wins over the cached u1.
    ack = serve(
        *client, client->sendMessage("t1", "d", std::nullopt),
        [](const std::string &, const JSONValue &) -> std::optional<JSONValue> { return J(R"({"turnId":"u2"})"); });
    EXPECT_EQ(ack.turnId, "u2");
}

// A turn can end in the app-server before its turn/completed arrives: the steer is refused and the
// message starts a new turn instead; any other refusal of a steer is the caller's error.
TEST_F(CodexClient, ASteerOfATurnThatAlreadyEndedStartsANewTurn)
{
    startT1();
    // Makes u1 the active turn, so the next message is sent as a steer first.
    notify("turn/started", J(R"({"threadId":"t1","turn":{"id":"u1"}})"));
    std::vector<JSONValue> written;
    const auto ack = serve(
        *client, client->sendMessage("t1", "a", std::nullopt),
        [](const std::string &method, const JSONValue &) -> std::optional<JSONValue> {
            // This refusal has the same code, -32600, as the one further down, so the code alone
            // cannot decide whether to start a new turn.
            if (method == "turn/steer")
                return J(R"({"$error":{"code":-32600,"message":"no active turn to steer"}})");
            return J(R"({"turn":{"id":"u2"}})");
        },
        &written);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(*written[0]["method"], JSONValue("turn/steer"));
    EXPECT_EQ(*written[1]["method"], JSONValue("turn/start"));
    EXPECT_EQ(ack, (CodexMessageAck{.sessionId = "t1", .mode = "turn_started", .turnId = "u2"}));
    // The cache must follow to the new turn, or the next message would steer the one that has
    // ended.
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->activeTurnId, "u2");

    written.clear();
    // Called on the spot; yields the text of the refusal, or a marker if no error was thrown.
    const auto refused = [&] {
        try {
            serve(
                *client, client->sendMessage("t1", "b", std::nullopt),
                [](const std::string &, const JSONValue &) -> std::optional<JSONValue> {
                    return J(R"({"$error":{"code":-32600,"message":"cannot steer a review turn"}})");
                },
                &written);
        } catch (const CodexToolError &error) {
            return error.text();
        }
        return std::string("<no error>");
    }();
    EXPECT_EQ(refused, "cannot steer a review turn");
    // Exactly one request: the refused steer must not be followed by a turn/start.
    EXPECT_EQ(written.size(), 1u);
    // The review turn goes on in the server, so the client must still hold its id.
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->activeTurnId, "u2");
}

// Every turn the client starts carries the permission the session was last started or resumed with; the
// end of an older turn does not end a newer one.
TEST_F(CodexClient, TurnsCarryTheSessionPermissionAndEndByTheirId)
{
    startT1("full_access");
    std::vector<JSONValue> written;
    serve(
        *client, client->sendMessage("t1", "a", std::nullopt),
        [](const std::string &, const JSONValue &) -> std::optional<JSONValue> { return J(R"({"turn":{"id":"u1"}})"); },
        &written);
    // A turn spells the sandbox as an object with a camel-case type, while thread/start sends the
    // string danger-full-access for the same permission.
    EXPECT_EQ(*(*written[0]["params"])["sandboxPolicy"], J(R"({"type":"dangerFullAccess"})"));

    // The resume does two things: it replaces the permission with the default one, and it takes
    // u2, the turn in progress, from the reply as the active turn.
    serve(*client, client->resumeSession("t1", "default", std::nullopt),
          [](const std::string &, const JSONValue &) -> std::optional<JSONValue> {
              return J(
                  R"({"thread":{"id":"t1","status":{"type":"active"},"turns":[{"id":"u2","status":"inProgress"}]}})");
          });
    // A late completion of u1. Taking it as the end of the session's current turn would show the
    // session idle while u2 still runs.
    notify("turn/completed", J(R"({"threadId":"t1","turn":{"id":"u1","status":"interrupted"}})"));
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->state, "running");
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->activeTurnId, "u2");
    // The completion that names the active turn does make the session idle.
    notify("turn/completed", J(R"({"threadId":"t1","turn":{"id":"u2","status":"completed"}})"));
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->state, "idle");

    written.clear();
    serve(
        *client, client->sendMessage("t1", "b", std::nullopt),
        [](const std::string &, const JSONValue &) -> std::optional<JSONValue> { return J(R"({"turn":{"id":"u3"}})"); },
        &written);
    // The permission comes from the resume, no longer from the start with full access.
    EXPECT_EQ(*(*written[0]["params"])["sandboxPolicy"], J(R"({"type":"workspaceWrite"})"));
    EXPECT_EQ(*(*written[0]["params"])["approvalPolicy"], J(R"("on-request")"));
}

TEST_F(CodexClient, InterruptFinishesTheTurnOnce)
{
    startT1();
    // Subscribed before the turn starts, so the stream would hold an event if turn/started
    // produced one.
    auto events = client->events("t1");
    notify("turn/started", J(R"({"threadId":"t1","turn":{"id":"u1"}})"));
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->activeTurnId, "u1");
    // A turn's start moves the cached summary but sends nothing to subscribers.
    EXPECT_EQ(events.bufferedCount(), 0u);

    std::vector<JSONValue> written;
    const auto result = serve(
        *client, client->interrupt("t1"),
        [](const std::string &, const JSONValue &) -> std::optional<JSONValue> { return J("{}"); }, &written);
    EXPECT_TRUE(result.interrupted);
    EXPECT_EQ(*written[0]["params"], J(R"({"threadId":"t1","turnId":"u1"})"));
    std::vector<std::string> kinds;
    // The line goes to subscribers and into the history, and the text itself is in the event,
    // unlike the empty "dirty" signals that notifications cause.
    EXPECT_EQ(drainLines(events, &kinds), std::vector<std::string>{"Interrupted session"});
    EXPECT_EQ(kinds, std::vector<std::string>{"progress"});
    EXPECT_EQ(historyLines(*client, "t1"), std::vector<std::string>{"Interrupted session"});
    // The session is idle as soon as the interrupt is answered, without waiting for
    // turn/completed.
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->state, "idle");

    EXPECT_EQ(expectToolError(client->interrupt("t1")).kind(), CodexToolError::Kind::sessionNotRunning);
    // The second interrupt is refused by the client itself; no request reaches the app-server.
    EXPECT_TRUE(Peer::takeWritten(*client).empty());
}

TEST_F(CodexClient, ModelListFollowsCursors)
{
    std::vector<JSONValue> written;
    const auto list = serve(
        *client, client->listModels(true),
        [](const std::string &, const JSONValue &params) -> std::optional<JSONValue> {
            const JSONValue *cursor = params["cursor"];
            // The three pages are told apart by the cursor the client sends, so the test also
            // shows that each cursor is passed on unchanged.
            if (!cursor)
                return J(R"({"data":[{"id":"a"}],"nextCursor":"c1"})");
            // An empty page with a cursor does not end the listing; the client must go on to c2.
            if (*cursor == JSONValue("c1"))
                return J(R"({"data":[],"nextCursor":"c2"})");
            // Only the camel-case nextCursor is followed for models, so this page is the last one.
            // The thread listing below accepts both spellings.
            return J(R"({"data":[{"id":"b"},{"id":"c"}],"next_cursor":"ignored"})");
        },
        &written);
    EXPECT_EQ(list.jsonValue(), J(R"([{"id":"a"},{"id":"b"},{"id":"c"}])"));
    ASSERT_EQ(written.size(), 3u);
    // The first request has no cursor key at all, and the later ones repeat the same filter and
    // limit.
    EXPECT_EQ(*written[0]["params"], J(R"({"includeHidden":true,"limit":100})"));
    EXPECT_EQ(*written[2]["params"], J(R"({"includeHidden":true,"limit":100,"cursor":"c2"})"));
}

// ---- notifications and events ----

TEST_F(CodexClient, StatusChangesMoveTheCachedSummary)
{
    startT1();
    notify("turn/started", J(R"({"threadId":"t1","turn":{"id":"u1"}})"));
    // An active status for a session that is already running must keep the turn id, since the
    // status does not carry one.
    notify("thread/status/changed", J(R"({"threadId":"t1","status":{"type":"active"}})"));
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->activeTurnId, "u1");
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->state, "running");
    // Going idle also clears the turn, which is why the interrupt below finds nothing to stop.
    notify("thread/status/changed", J(R"({"threadId":"t1","status":{"type":"idle"}})"));
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->state, "idle");
    EXPECT_FALSE(runSync(client->cachedSummary("t1"))->activeTurnId.has_value());
    EXPECT_EQ(expectToolError(client->interrupt("t1")).kind(), CodexToolError::Kind::sessionNotRunning);

    // A turn without an id is not taken as a start, so the session stays idle.
    notify("turn/started", J(R"({"threadId":"t1","turn":{}})"));
    // A status for a session that is not cached must not create a summary for it.
    notify("thread/status/changed", J(R"({"threadId":"unknown","status":{"type":"active"}})"));
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->state, "idle");
    EXPECT_FALSE(runSync(client->cachedSummary("unknown")).has_value());
}

TEST_F(CodexClient, ItemNotificationsRecordLinesAndSignal)
{
    // Subscribing and recording work for a session that was never started here; this test does not
    // call startT1.
    auto events = client->events("t1");
    notify("item/started", J(R"({"threadId":"t1","item":{"type":"commandExecution","id":"c1","command":"make"}})"));
    EXPECT_EQ(Peer::history(*client, "t1"), (std::vector<CodexHistoryEntry>{{"c1", "Run make", 1}}));
    // The completion has the same item id, so it replaces the line of the start in place and
    // raises the revision from 1 to 2. The run took almost no time and is still shown as 1s.
    notify("item/completed", J(R"({"threadId":"t1","item":{"type":"commandExecution","id":"c1","command":"make"}})"));
    EXPECT_EQ(Peer::history(*client, "t1"), (std::vector<CodexHistoryEntry>{{"c1", "Ran make 1s", 2}}));

    // A read starts silently; its completion is a Read line. A blank agent message adds nothing.
    notify("item/started", J(R"({"threadId":"t1","item":{"type":"commandExecution","id":"r1","command":"cat a",
                                 "commandActions":[{"type":"read","path":"/w/src/a.c"}]}})"));
    notify("item/completed", J(R"({"threadId":"t1","item":{"type":"commandExecution","id":"r1","command":"cat a",
                                   "commandActions":[{"type":"read","path":"/w/src/a.c"}]}})"));
    notify("item/completed", J(R"({"threadId":"t1","item":{"type":"agentMessage","id":"m1","text":"  "}})"));
    // A start without a thread still times the item.
    notify("item/started", J(R"({"item":{"type":"commandExecution","id":"c2","command":"sleep 1"}})"));
    // The start time was kept by item id, so the line can show a duration although the start named
    // no thread.
    notify("item/completed",
           J(R"({"threadId":"t1","item":{"type":"commandExecution","id":"c2","command":"sleep 1"}})"));
    // Sent twice on purpose: both signal the subscribers, but the repeated text adds no second
    // line.
    notify("turn/completed", J(R"({"threadId":"t1","turn":{"id":"u1","status":"completed"}})"));
    notify("turn/completed", J(R"({"threadId":"t1","turn":{"id":"u1","status":"completed"}})"));
    notify("some/other", J(R"({"threadId":"t1"})"));

    std::vector<std::string> kinds;
    // Two from c1, one from the completed read, one from the completed c2 and two from the turn
    // completions. The read's start, the blank message, the start without a thread and the unknown
    // method add none.
    EXPECT_EQ(drainLines(events, &kinds).size(), 6u);
    EXPECT_EQ(kinds, std::vector<std::string>(6, "dirty"));
    // The start lines are gone because each completion took the place of its own start.
    EXPECT_EQ(historyLines(*client, "t1"),
              (std::vector<std::string>{"Ran make 1s", "Read src/a.c", "Ran sleep 1 1s", "Codex completed the task"}));
}

TEST_F(CodexClient, StreamsSubscribeAndClose)
{
    notify("turn/completed", J(R"({"threadId":"t1"})"));  // before anyone subscribed
    auto first = client->events("t1");
    auto second = client->events("t1");
    auto other = client->events("t2");
    // The earlier completion is not delivered after the fact: each stream of t1 holds just this
    // one event, and the stream of t2 holds none.
    notify("turn/completed", J(R"({"threadId":"t1","turn":{"id":"u2"}})"));
    EXPECT_EQ(first.bufferedCount(), 1u);
    EXPECT_EQ(second.bufferedCount(), 1u);
    EXPECT_EQ(other.bufferedCount(), 0u);

    first.finish();
    // One consumer finishing its stream must not stop delivery to the others of the same session.
    notify("turn/completed", J(R"({"threadId":"t1","turn":{"id":"u3"}})"));
    EXPECT_EQ(second.bufferedCount(), 2u);
    // Three completions with different turn ids left a single line, because text equal to the last
    // line is not stored again.
    EXPECT_EQ(runSync(client->unreadProgress("t1"))->line, "Codex completed the task");

    std::vector<JSONValue> written;
    // The unsubscribe request fails, and the close still has to clean up the client's side:
    // streams, history and read marks.
    serve(
        *client, client->closeSession("t1"),
        [](const std::string &, const JSONValue &) -> std::optional<JSONValue> {
            return J(R"({"$error":{"message":"gone"}})");
        },
        &written);
    EXPECT_EQ(written[0], J(R"({"id":1,"method":"thread/unsubscribe","params":{"threadId":"t1"}})"));
    EXPECT_TRUE(second.isFinished());
    // Closing a session leaves the streams of other sessions open.
    EXPECT_FALSE(other.isFinished());
    EXPECT_TRUE(Peer::history(*client, "t1").empty());
    // Read marks went too: a line recorded anew is unread.
    notify("turn/completed", J(R"({"threadId":"t1","turn":{"id":"u3"}})"));
    EXPECT_TRUE(runSync(client->unreadProgress("t1")).has_value());
}

// ---- history and read marks ----

TEST_F(CodexClient, AConsumerThatLetsGoOfItsStreamIsUnsubscribed)
{
    startT1();
    auto kept = client->events("t1");
    for (int i = 0; i < 3; ++i) {
        // The stream is destroyed at the end of each pass, which alone must be enough to
        // unsubscribe it.
        auto dropped = client->events("t1");  // read nothing, finished nothing
    }
    const JSONValue completed = J(R"({"threadId":"t1","turn":{"id":"u","status":"completed"}})");
    // Repeated completions of one turn each send a signal, so the stream that was kept ends up
    // with three events.
    for (int i = 0; i < 3; ++i)
        notify("turn/completed", completed);
    EXPECT_EQ(client->subscriberCount("t1"), 1u);
    EXPECT_EQ(kept.bufferedCount(), 3u);

    // A consumer that finishes its stream is unsubscribed too.
    kept.finish();
    // Gives the event loop time to carry out the unsubscribe before the count is read.
    testing_support::spinFor(20ms);
    EXPECT_EQ(client->subscriberCount("t1"), 0u);
}

TEST_F(CodexClient, RecordingRevisionsAndTheCap)
{
    Peer::record(*client, "t1", "c1", "Run make");
    EXPECT_EQ(Peer::collectUnread(*client, "t1", 0), std::vector<std::string>{"Run make"});
    // The same key with new text replaces the entry and raises its revision, which makes a line
    // that was already read unread again.
    Peer::record(*client, "t1", "c1", "Ran make 4s");
    EXPECT_EQ(Peer::history(*client, "t1").back().revision, 2);
    EXPECT_EQ(Peer::collectUnread(*client, "t1", 0), std::vector<std::string>{"Ran make 4s"});
    // Text equal to the last line is dropped, whether it comes without a key or under a new one,
    // so these three calls store one entry.
    Peer::record(*client, "t1", std::nullopt, "same");
    Peer::record(*client, "t1", std::nullopt, "same");
    Peer::record(*client, "t1", "other-key", "same");
    EXPECT_EQ(historyLines(*client, "t1"), (std::vector<std::string>{"Ran make 4s", "same"}));
    // An entry without a key gets an id made of a number and its text; here one entry was stored
    // before it.
    EXPECT_EQ(Peer::history(*client, "t1").back().id, "synthetic:1:same");

    // Only "same" is unread now. Collecting it sets its mark, which the checks of the cap below
    // depend on.
    EXPECT_EQ(Peer::collectUnread(*client, "t1", 0).size(), 1u);
    // Two entries plus 999 make 1001, one over the cap of 1000, so the oldest, c1, is dropped.
    for (int i = 0; i < 999; ++i)
        Peer::record(*client, "t1", "k" + std::to_string(i), "line " + std::to_string(i));
    auto entries = Peer::history(*client, "t1");
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front().id, "synthetic:1:same");
    // 999 and not 1000: "same" is still stored but was read before the loop.
    EXPECT_EQ(Peer::collectUnread(*client, "t1", 0).size(), 999u);

    // The 1001st line drops the oldest entry and its read mark: recorded again, it is unread.
    Peer::record(*client, "t1", "k999", "line 999");
    EXPECT_EQ(Peer::history(*client, "t1").front().id, "k0");
    // The id is the one dropped by the line before. Storing it again pushes out k0, so the size
    // stays at 1000, and without its old mark it counts as new.
    Peer::record(*client, "t1", "synthetic:1:same", "same");
    EXPECT_EQ(Peer::history(*client, "t1").size(), 1000u);
    EXPECT_EQ(Peer::collectUnread(*client, "t1", 0), (std::vector<std::string>{"line 999", "same"}));
}

TEST_F(CodexClient, HistoryWindowsAndReadMarks)
{
    // Makes a handler that answers thread/read with a single turn of numbered agent messages, and
    // checks that the turns were asked for.
    auto readThread = [](int lines) {
        return [lines](const std::string &, const JSONValue &params) -> std::optional<JSONValue> {
            EXPECT_EQ(params, J(R"({"threadId":"t1","includeTurns":true})"));
            JSONValue::Array items;
            for (int i = 1; i <= lines; ++i)
                items.push_back(JSONValue::object({{"type", "agentMessage"},
                                                   {"id", "m" + std::to_string(i)},
                                                   {"text", "line " + std::to_string(i)}}));
            return JSONValue::object(
                {{"thread",
                  JSONValue::object(
                      {{"id", "t1"},
                       {"turns", JSONValue::array({JSONValue::object({{"items", JSONValue(items)}})})}})}});
        };
    };
    // The client reads the thread from the server again on each call, so the reply here decides
    // what is in the history.
    auto history = [&](int64_t last, int64_t offset) {
        return serve(*client, client->history("t1", last, offset), readThread(12));
    };
    // The offset counts back from the newest line: of 12 lines the last 2 are skipped and the 5
    // before them returned, 6 to 10. The seen count is the position of the last line returned.
    const auto window = history(5, 2);
    EXPECT_EQ(window.entries,
              (std::vector<std::string>{"Codex: line 6", "Codex: line 7", "Codex: line 8", "Codex: line 9",
                                        "Codex: line 10"}));
    EXPECT_EQ(window.seenCount, 10);
    // A request for zero lines is raised to one.
    EXPECT_EQ(history(0, 0).entries, std::vector<std::string>{"Codex: line 12"});
    // An offset that skips all 12 lines gives an empty window with a seen count of 0, not an
    // error.
    EXPECT_EQ(history(5, 12), (CodexSessionHistory{.entries = {}, .seenCount = 0}));

    // A negative count marks nothing. The checks below find all 12 lines unread, 2 and then 10,
    // which also shows that reading windows through history sets no marks.
    serve(*client, client->markHistoryRead("t1", -3), readThread(12));
    EXPECT_EQ(Peer::collectUnread(*client, "t1", 10), (std::vector<std::string>{"Codex: line 11", "Codex: line 12"}));
    // Lines before `after` without a mark stay unread.
    EXPECT_EQ(Peer::collectUnread(*client, "t1", 0).size(), 10u);
    serve(*client, client->markHistoryRead("t1", 99), readThread(13));
    EXPECT_FALSE(runSync(client->unreadProgress("t1")).has_value());

    // A refresh replaces the list: lines of notifications go, unchanged items keep their revisions.
    notify("turn/completed", J(R"({"threadId":"t1","turn":{"id":"u"}})"));
    EXPECT_EQ(historyLines(*client, "t1").back(), "Codex completed the task");
    history(1, 0);
    EXPECT_EQ(historyLines(*client, "t1").back(), "Codex: line 12");
    EXPECT_EQ(Peer::history(*client, "t1").back().revision, 1);
    serve(*client, client->markAllHistoryRead("t1"), readThread(12));
    EXPECT_FALSE(runSync(client->unreadProgress("t1")).has_value());
}

TEST_F(CodexClient, WaitForProgress)
{
    Peer::record(*client, "t1", "a", "old line");
    // A zero timeout returns at once with nothing, although "old line" is unread, and it does not
    // mark the line as read.
    EXPECT_FALSE(runSync(client->waitForProgress("t1", 0, std::chrono::duration<double>(0))).has_value());
    // Taken as the starting point, so the wait below looks only at lines recorded after this one.
    const int64_t count = runSync(client->historyCount("t1"));
    // The timer fires while runSync runs the event loop, so the line arrives in the middle of the
    // wait.
    QTimer::singleShot(150, [&] { Peer::record(*client, "t1", "b", "new line"); });
    const auto progress = runSync(client->waitForProgress("t1", count, std::chrono::duration<double>(3)));
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->line, "new line");
    // The wait marked only the line it returned; the older one before the starting point is still
    // unread.
    EXPECT_EQ(runSync(client->unreadProgress("t1"))->line, "old line");
    // Both lines have been read by now, so the wait runs out its 0.2 s and returns nothing.
    EXPECT_FALSE(runSync(client->waitForProgress("t1", 0, std::chrono::duration<double>(0.2))).has_value());
}

// ---- approvals ----

JSONValue approvalRequest(int64_t id, const std::string &thread, const std::string &approvalId,
                          const std::string &method = "item/commandExecution/requestApproval")
{
    // Unlike a notification this message has both an id and a method: the server waits for a reply
    // that repeats the id.
    return JSONValue::object(
        {{"id", id},
         {"method", method},
         {"params",
          JSONValue::object({{"threadId", thread}, {"approvalId", approvalId}, {"command", "rm -rf build"}})}});
}

TEST_F(CodexClient, ApprovalWaitsUntilAnswered)
{
    auto events = client->events("t1");
    Peer::record(*client, "t1", "x", "Ran ls");
    // The request id is 0 on purpose: it is a valid id and must not be mistaken for a missing one.
    Peer::feed(*client, approvalRequest(0, "t1", "a1"));
    // No reply may be written yet, since the decision belongs to the user.
    EXPECT_TRUE(Peer::takeWritten(*client).empty());
    std::vector<std::string> kinds;
    // The signal has an empty line: it only says that there is something new to fetch.
    EXPECT_EQ(drainLines(events, &kinds), std::vector<std::string>{""});
    EXPECT_EQ(kinds, std::vector<std::string>{"dirty"});
    const auto pending = runSync(client->pendingApprovals("t1"));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].summary, "Codex waitingOnApproval: command `rm -rf build` requires approval. approval_id: a1");
    EXPECT_EQ(runSync(client->historyCount("t1")), 3);  // stored line, approval line, pending approval entry

    // An unknown decision is refused without consuming the approval, so the caller can try again.
    EXPECT_EQ(expectToolError(client->respondToApproval("t1", "yes", std::nullopt)).message(),
              "`decision` must be approve or reject.");
    EXPECT_EQ(runSync(client->pendingApprovals("t1")).size(), 1u);

    std::vector<JSONValue> written;
    // The decision is trimmed and compared without regard to case. The approval id may be left out
    // because just one approval is pending in the session.
    const auto answered =
        serve(*client, client->respondToApproval("t1", " Approve\n", std::nullopt), nullptr, &written);
    EXPECT_EQ(answered, pending[0]);
    // The caller's "approve" goes out as "accept", under the id of the server's request.
    EXPECT_EQ(written, std::vector<JSONValue>{J(R"({"id":0,"result":{"decision":"accept"}})")});
    EXPECT_TRUE(runSync(client->pendingApprovals("t1")).empty());
    EXPECT_EQ(historyLines(*client, "t1").back(), "Approval approved: a1");
    EXPECT_EQ(drainLines(events, &kinds), std::vector<std::string>{"Approval approved: a1"});
    // The vector still holds the kind of the first batch, so only its last element belongs to this
    // answer.
    EXPECT_EQ(kinds.back(), "progress");
    // An approval can be answered once; after that its id matches nothing.
    EXPECT_EQ(expectToolError(client->respondToApproval("t1", "approve", "a1")).kind(),
              CodexToolError::Kind::noMatchingApproval);
}

TEST_F(CodexClient, ApprovalMatching)
{
    Peer::feed(*client, approvalRequest(0, "t1", "a1"));
    Peer::feed(*client, approvalRequest(1, "t1", "a2", "item/fileChange/requestApproval"));
    // The thread id is a number, which counts as missing. The request cannot be assigned to a
    // session, so it is answered with an error at once instead of being left open.
    Peer::feed(
        *client,
        JSONValue::object(
            {{"id", 2}, {"method", "item/commandExecution/requestApproval"}, {"params", J(R"({"threadId":42})")}}));
    EXPECT_EQ(Peer::takeWritten(*client),
              std::vector<JSONValue>{
                  J(R"({"error":{"code":-32602,"message":"Approval request is missing threadId."},"id":2})")});

    // With two approvals pending a decision without an id is ambiguous, and the client refuses to
    // pick one.
    EXPECT_EQ(expectToolError(client->respondToApproval("t1", "approve", std::nullopt)).kind(),
              CodexToolError::Kind::noMatchingApproval);
    // The id exists, but in t1; it must not be found through another session.
    EXPECT_EQ(expectToolError(client->respondToApproval("t2", "approve", "a1")).kind(),
              CodexToolError::Kind::noMatchingApproval);
    std::vector<JSONValue> written;
    serve(*client, client->respondToApproval("t1", "reject", "a2"), nullptr, &written);
    EXPECT_EQ(written, std::vector<JSONValue>{J(R"({"id":1,"result":{"decision":"decline"}})")});
    // Only a1 is left, so the id can be omitted again. The vector holds just this reply
    // afterwards: serve replaces its contents.
    serve(*client, client->respondToApproval("t1", "REJECT", std::nullopt), nullptr, &written);
    EXPECT_EQ(written, std::vector<JSONValue>{J(R"({"id":0,"result":{"decision":"decline"}})")});
    EXPECT_EQ(historyLines(*client, "t1").back(), "Approval rejected: a1");
}

// The same approval id in two sessions names two approvals; repeated in one session, the newer
// request replaces the older, which is declined so its turn does not wait forever.
TEST_F(CodexClient, ApprovalIdsAreKeyedBySession)
{
    Peer::feed(*client, approvalRequest(0, "t1", "same"));
    Peer::feed(*client, approvalRequest(1, "t2", "same"));
    EXPECT_TRUE(Peer::takeWritten(*client).empty());
    EXPECT_EQ(runSync(client->pendingApprovals("t1")).size(), 1u);
    EXPECT_EQ(runSync(client->pendingApprovals("t2")).size(), 1u);

    Peer::feed(*client, approvalRequest(2, "t1", "same"));
    // The reply goes to request 0, the older one; request 2 now stands in its place.
    EXPECT_EQ(Peer::takeWritten(*client), std::vector<JSONValue>{J(R"({"id":0,"result":{"decision":"decline"}})")});
    const auto pending = runSync(client->pendingApprovals("t1"));
    ASSERT_EQ(pending.size(), 1u);
    // The approval id is the same for both requests, so only the request id shows which one was
    // kept.
    EXPECT_EQ(pending[0].requestId, 2);

    std::vector<JSONValue> written;
    // Answers the request of t2 while an approval with the same id is pending in t1, which must
    // stay untouched.
    serve(*client, client->respondToApproval("t2", "approve", "same"), nullptr, &written);
    EXPECT_EQ(written, std::vector<JSONValue>{J(R"({"id":1,"result":{"decision":"accept"}})")});
    serve(*client, client->respondToApproval("t1", "approve", std::nullopt), nullptr, &written);
    EXPECT_EQ(written, std::vector<JSONValue>{J(R"({"id":2,"result":{"decision":"accept"}})")});
}

TEST_F(CodexClient, TwoAnswersAtOnceWriteOneReply)
{
    Peer::feed(*client, approvalRequest(0, "t1", "a1"));
    // Shared pointers, so that the results stay alive for as long as the running operations hold
    // them.
    auto first = std::make_shared<std::exception_ptr>();
    auto second = std::make_shared<std::exception_ptr>();
    auto done1 = std::make_shared<bool>(false);
    auto done2 = std::make_shared<bool>(false);
    // Starts the answer without waiting for it, so the opposite decision below is given before the
    // first has been seen through.
    testing_support::captureInto<CodexPendingApproval>(client->respondToApproval("t1", "approve", "a1"),
                                                       std::make_shared<std::optional<CodexPendingApproval>>(), first,
                                                       done1);
    testing_support::captureInto<CodexPendingApproval>(client->respondToApproval("t1", "reject", "a1"),
                                                       std::make_shared<std::optional<CodexPendingApproval>>(), second,
                                                       done2);
    // Runs until both answers have ended, whether with a result or an error, and collects what was
    // written meanwhile.
    const auto written = Peer::serveUntil(
        *client, [&] { return *done1 && *done2; }, nullptr);
    // The first answer claims the approval. A second reply to the same request id would contradict
    // it.
    EXPECT_EQ(written, std::vector<JSONValue>{J(R"({"id":0,"result":{"decision":"accept"}})")});
    EXPECT_FALSE(*first);
    ASSERT_TRUE(*second);
    EXPECT_THROW(std::rethrow_exception(*second), CodexToolError);
}

TEST_F(CodexClient, AFailedAnswerLeavesTheApprovalPending)
{
    Peer::feed(*client, approvalRequest(0, "t1", "a1"));
    Peer::feed(*client, approvalRequest(1, "t1", "a2"));
    // From here on writing to the app-server fails, so the answer cannot be delivered.
    Peer::breakPipe(*client);
    std::exception_ptr error;
    // Catches anything, since the test cares only that the caller hears of the failure and not
    // about its type.
    try {
        serve(*client, client->respondToApproval("t1", "approve", "a1"), nullptr);
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_TRUE(error);
    const auto pending = runSync(client->pendingApprovals("t1"));
    // The approval has to come back, because the server received no answer and is still waiting.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].approvalId, "a1");  // back in its place
    // The history must not claim an approval that was not sent.
    EXPECT_NE(historyLines(*client, "t1").back(), "Approval approved: a1");
}

TEST_F(CodexClient, AfterTheAppServerDiedAnswersFailAndApprovalsAreDropped)
{
    startT1();
    Peer::feed(*client, approvalRequest(0, "t1", "a1"));
    auto events = client->events("t1");
    Peer::fail(*client, "Codex app-server exited.");
    // Consumers are released when the process goes away, rather than waiting for events that
    // cannot come.
    EXPECT_TRUE(events.isFinished());
    const auto error = expectToolError(client->respondToApproval("t1", "approve", "a1"));
    // The caller learns why the answer failed, not merely that no approval matches.
    EXPECT_EQ(error.message(), "Codex app-server exited.");
    EXPECT_TRUE(Peer::takeWritten(*client).empty());
    EXPECT_TRUE(runSync(client->pendingApprovals("t1")).empty());
    // Data the client holds still answers.
    EXPECT_EQ(runSync(client->cachedSummary("t1"))->sessionId, "t1");
    EXPECT_EQ(runSync(client->historyCount("t1")), 1);  // the approval line
    // With no server to read the thread from, the history is answered from the lines stored in the
    // client.
    EXPECT_EQ(runSync(client->history("t1", 10, 0)).entries.size(), 1u);
    // Closing must still work, without throwing, although the unsubscribe request can no longer be
    // sent.
    runSync(client->closeSession("t1"));
    EXPECT_EQ(expectToolError(client->listModels(false)).message(), "Codex app-server exited.");
}

// ---- listing ----

JSONValue thread(const std::string &id, const std::string &cwd, std::optional<int64_t> updatedAt)
{
    JSONValue::Object t{{"id", JSONValue(id)}, {"cwd", JSONValue(cwd)}, {"preview", JSONValue("p " + id)}};
    if (updatedAt)
        t["updatedAt"] = *updatedAt;
    // Gives each thread a user prompt, so the checks that listings carry no last prompt have
    // something to leave out.
    t["turns"] =
        J(R"([{"status":"completed","items":[{"type":"userMessage","content":[{"type":"text","text":"hi"}]}]}])");
    return JSONValue(std::move(t));
}

TEST_F(CodexClient, SearchWithoutQueryAsksForThirtyAndKeepsFiveByFive)
{
    std::vector<JSONValue> written;
    auto handler = [](const std::string &, const JSONValue &) -> std::optional<JSONValue> {
        JSONValue::Array data;
        // 49 sessions, more than the 30 asked for, so the client must trim on its own. The time
        // grows with folder and session: s66 has 1000 + 60 + 6 = 1066 and is the newest.
        for (int folder = 0; folder < 7; ++folder)
            for (int s = 0; s < 7; ++s)
                data.push_back(thread("s" + std::to_string(folder) + std::to_string(s),
                                      "/nonexistent/f" + std::to_string(folder), 1000 + folder * 10 + s));
        return JSONValue::object({{"data", JSONValue(data)}});
    };
    // A query of nothing but white space is treated as no query.
    for (std::optional<std::string> query : {std::optional<std::string>(), std::optional<std::string>("  \n")}) {
        const auto folders = serve(*client, client->searchFolders(query), handler, &written);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(*written[0]["params"],
                  J(R"({"limit":30,"archived":false,"sortKey":"updated_at","sortDirection":"desc"})"));
        // Five of the seven folders are kept, newest first, and in the first of them five of its
        // seven sessions.
        ASSERT_EQ(folders.size(), 5u);
        EXPECT_EQ(folders[0].path, "/nonexistent/f6");
        EXPECT_EQ(folders[0].name, "f6");
        ASSERT_EQ(folders[0].sessions.size(), 5u);
        EXPECT_EQ(folders[0].sessions[0].sessionId, "s66");
        EXPECT_FALSE(folders[0].gitLine.has_value());
        EXPECT_FALSE(folders[0].sessions[0].lastUserPrompt.has_value());
    }
    // The listing's summaries were cached without their digest.
    EXPECT_FALSE(runSync(client->cachedSummary("s66"))->lastUserPrompt.has_value());
}

TEST_F(CodexClient, ThreadPaging)
{
    std::vector<JSONValue> written;
    const auto folders = serve(
        *client, client->listRecentFolders(),
        [](const std::string &, const JSONValue &params) -> std::optional<JSONValue> {
            const JSONValue *cursor = params["cursor"];
            // The first page uses next_cursor and the second nextCursor; both spellings must lead
            // on to the next page.
            if (!cursor)
                return JSONValue::object({{"data", JSONValue::array({thread("a", "/x", 5)})}, {"next_cursor", "c1"}});
            if (*cursor == JSONValue("c1"))
                return JSONValue::object({{"data", JSONValue::array({thread("b", "/x", 6)})}, {"nextCursor", "c2"}});
            // An empty page ends this listing even though it names another cursor, so c3 is not
            // requested.
            return J(R"({"data":[],"nextCursor":"c3"})");
        },
        &written);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(*written[0]["params"],
              J(R"({"limit":1000,"archived":false,"sortKey":"updated_at","sortDirection":"desc"})"));
    EXPECT_EQ(*(*written[2]["params"])["cursor"], JSONValue("c2"));
    // Both pages name the same directory, so their sessions are merged into one folder.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].sessions.size(), 2u);

    // A search asks for at most the sessions it still wants.
    written.clear();
    serve(
        *client, client->searchFolders("x"),
        [](const std::string &, const JSONValue &params) -> std::optional<JSONValue> {
            JSONValue::Array data;
            // Each page returns 60 sessions whatever the limit; the suffix keeps the ids of the
            // second page different from those of the first.
            for (int i = 0; i < 60; ++i)
                data.push_back(thread("t" + std::to_string(i) + (params["cursor"] ? "b" : ""), "/x", i));
            return JSONValue::object({{"data", JSONValue(data)}, {"nextCursor", "more"}});
        },
        &written);
    // The search wants 100 sessions: after 60 it asks for 40 more, and with 120 in hand it stops
    // although the server offers another cursor.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(*(*written[0]["params"])["limit"], JSONValue(100));
    EXPECT_EQ(*(*written[1]["params"])["limit"], JSONValue(40));
}

TEST(CodexListing, QueryMatching)
{
    // A query matches whole components at the end of a path, without regard to case, outer blanks,
    // a closing slash or the kind of slash. So "app" does not match "myapp", and a query with
    // nothing left in it, such as "/", matches nothing.
    struct Case {
        const char *path;
        const char *query;
        bool matches;
    } cases[] = {
        {"/Users/me/code/myapp", "MyApp", true},
        {"/Users/me/code/myapp", "code/myapp", true},
        {"/Users/me/code/myapp", "/Users/me/code/myapp/", true},
        {"/Users/me/code/myapp", " myapp\n", true},
        {"/Users/me/code/myapp", "app", false},
        {"/Users/me/code/myapp2", "myapp", false},
        {"C:\\code\\myapp", "code/myapp", true},
        {"/Users/me/code/myapp", "/", false},
        {"", "x", false},
        {"/x", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CodexSessionListing::pathMatchesQuery(c.path, c.query), c.matches) << c.path << " ~ " << c.query;
}

TEST(CodexListing, GroupingOrder)
{
    // Leaves the time unset for nullopt, which is not the same as a very old time: such entries go
    // last and are ordered among themselves by other keys.
    auto summary = [](std::string id, std::string path, std::optional<int64_t> time) {
        CodexSessionSummary s{.sessionId = std::move(id), .path = std::move(path), .state = "idle"};
        if (time)
            s.updatedAt = JSONDate(std::chrono::seconds(*time));
        return s;
    };
    const auto folders = CodexSessionListing::groupFolders(
        {summary("b", "/p", 10), summary("a", "/p", 10), summary("n", "/p", std::nullopt), summary("c", "/p", 20),
         summary("e", "", 30), summary("z", "/q", std::nullopt), summary("y", "/r", std::nullopt)},
        std::nullopt);
    ASSERT_EQ(folders.size(), 4u);
    // The session without a path forms a folder of its own and comes first because its time, 30,
    // is the newest; /p follows with 20.
    EXPECT_EQ(folders[0].path, "");
    EXPECT_EQ(folders[1].path, "/p");
    EXPECT_EQ(folders[2].path, "/q");  // both without time: by path
    EXPECT_EQ(folders[3].path, "/r");
    std::vector<std::string> order;
    for (const auto &s : folders[1].sessions)
        order.push_back(s.sessionId);
    // Newest first: c has 20, a and b share 10 and are ordered by id, and n has no time and goes
    // last.
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "n"}));
}

}  // namespace
