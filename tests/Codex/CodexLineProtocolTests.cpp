// The process and line layer against fake-codex: handshake, framing, reply
// matching, the stderr tail, and failing fast once the child is gone.
#include "Codex/CodexTestSupport.h"

#include <gtest/gtest.h>

using namespace codex_tests;
using testing_support::runSync;

namespace {

// A script step is a JSON object. Taking the braced pairs as a parameter keeps scripts readable:
// step({{"exit", 0}}) gives the object {"exit":0}.
JSONValue step(std::initializer_list<std::pair<const std::string, JSONValue>> entries)
{
    return JSONValue::object(entries);
}

// Puts the handshake steps in front of a test's own, so the script picks up where startSync() has
// returned a ready client. Tests that need the handshake to go wrong, or to be mixed with other
// steps, pass their script to FakeCodex directly instead.
JSONValue::Array withHandshake(std::initializer_list<JSONValue> steps)
{
    JSONValue::Array all = FakeCodex::handshake();
    all.insert(all.end(), steps);
    return all;
}

// Sends a request whose params are {"k":1}, the value the handshake test looks for on the wire.
// The client and the method are taken by value so that the coroutine frame owns them while it is
// suspended; references could dangle when a test starts the task first and awaits it later.
QCoro::Task<JSONValue> ask(std::shared_ptr<CodexAppServerClient> client, std::string method)
{
    const JSONValue params = JSONValue::object({{"k", 1}});
    co_return co_await client->request(std::move(method), params);
}

TEST(CodexLineProtocol, HandshakeWritesInitializeThenInitialized)
{
    // "as" keeps the id of the matched request under a name, and a later "reply" step uses that
    // name to answer it. The script therefore never has to spell out the ids the client picks.
    FakeCodex fake(
        withHandshake({step({{"expect", "ping"}, {"as", "p"}}), step({{"reply", "p"}, {"result", "pong"}})}));
    auto client = fake.startSync();
    EXPECT_EQ(runSync(ask(client, "ping")), JSONValue("pong"));

    const auto lines = fake.received();
    // This has to be an ASSERT: the checks below index up to lines[2], which would read past the
    // end of a shorter vector.
    ASSERT_GE(lines.size(), 3u);
    // The whole object is compared, so the explicit null for capabilities counts as much as the
    // client info.
    EXPECT_EQ(lines[0],
              JSONValue::object(
                  {{"id", 1},
                   {"method", "initialize"},
                   {"params",
                    JSONValue::object(
                        {{"capabilities", nullptr},
                         {"clientInfo", JSONValue::object({{"name", "ostrel-codex"}, {"version", "0.1"}})}})}}));
    // A notification has no id and uses none up: initialize took 1, and ping on the next line gets
    // 2, not 3.
    EXPECT_EQ(lines[1], JSONValue::object({{"method", "initialized"}}));
    EXPECT_EQ(lines[2], JSONValue::object({{"id", 2}, {"method", "ping"}, {"params", JSONValue::object({{"k", 1}})}}));
}

TEST(CodexLineProtocol, LaunchArgumentsAreTheSevenFixedOnes)
{
    // Vector equality checks the order too: the approval and sandbox options stand before
    // app-server, while --listen and its value follow it.
    EXPECT_EQ(CodexAppServerClient::launchArguments(),
              (std::vector<std::string>{"--ask-for-approval", "never", "--sandbox", "danger-full-access", "app-server",
                                        "--listen", "stdio://"}));
}

TEST(CodexLineProtocol, RepliesOutOfOrderReachTheirRequests)
{
    // The child reads both requests before it answers, and answers b first. A client that paired
    // replies with requests by order of arrival would hand "for b" to a.
    FakeCodex fake(
        withHandshake({step({{"expect", "a"}, {"as", "a"}}), step({{"expect", "b"}, {"as", "b"}}),
                       step({{"reply", "b"}, {"result", "for b"}}), step({{"reply", "a"}, {"result", "for a"}})}));
    auto client = fake.startSync();
    // QCoro tasks start running when they are called, so both requests are under way before either
    // is awaited. Running a to its end before starting b would stall, because the script does not
    // answer a until it has read b.
    auto a = ask(client, "a");
    auto b = ask(client, "b");
    EXPECT_EQ(runSync(std::move(b)), JSONValue("for b"));
    EXPECT_EQ(runSync(std::move(a)), JSONValue("for a"));
}

TEST(CodexLineProtocol, OddIdsAndResultShapes)
{
    // Requests get ids 2, 3, 4, 5 after initialize.
    FakeCodex fake(withHandshake({
        step({{"expect", "float"}, {"as", "f"}}),
        step({{"expect", "none"}, {"as", "n"}}),
        step({{"expect", "null"}, {"as", "z"}}),
        step({{"expect", "text"}, {"as", "t"}}),
        // A text id answers nothing; with a method it is a notification.
        step({{"write", "{\"id\":\"{{t}}\",\"method\":\"some/notification\",\"params\":{}}\n"}}),
        step({{"write", "{\"id\":{{f}}.0,\"result\":\"float id\"}\n"}}),
        step({{"write", "{\"id\":{{n}}}\n"}}),
        step({{"write", "{\"id\":{{z}},\"result\":null}\n"}}),
        step({{"write", "{\"id\":{{t}},\"result\":\"by number\"}\n"}}),
    }));
    auto client = fake.startSync();
    // The call order matters: it must follow the script's expect steps, and it fixes the ids as
    // float 2, none 3, null 4 and text 5.
    auto f = ask(client, "float");
    auto n = ask(client, "none");
    auto z = ask(client, "null");
    auto t = ask(client, "text");
    // The child writes the id as 2.0, which must still find the request sent with the integer 2.
    EXPECT_EQ(runSync(std::move(f)), JSONValue("float id"));
    // A reply with no result at all gives an empty object, while the explicit null of the next
    // case gives a null value. The two must not be merged.
    EXPECT_EQ(runSync(std::move(n)), JSONValue(JSONValue::Object{}));
    EXPECT_EQ(runSync(std::move(z)), JSONValue());
    // The earlier line with the id "5" as text must leave this request waiting; the later line
    // with the number 5 is what completes it.
    EXPECT_EQ(runSync(std::move(t)), JSONValue("by number"));
}

TEST(CodexLineProtocol, ErrorRepliesFailOnlyTheirRequest)
{
    FakeCodex fake(withHandshake({
        step({{"expect", "a"}, {"as", "a"}}),
        step({{"reply", "a"},
              {"error", JSONValue::object({{"code", -32000}, {"data", JSONValue::object({{"b", 1}})}})}}),
        step({{"expect", "b"}, {"as", "b"}}),
        step({{"reply", "b"}, {"error", JSONValue::object({{"code", 1}, {"message", "thread not found"}})}}),
        step({{"expect", "c"}, {"as", "c"}}),
        step({{"reply", "c"}, {"error", "plain text"}}),
        step({{"expect", "d"}, {"as", "d"}}),
        step({{"reply", "d"}, {"result", true}}),
    }));
    auto client = fake.startSync();
    const auto a = expectToolError(ask(client, "a"));
    // With no message in the error object, the object itself becomes the text, as compact JSON.
    // The code is still picked out separately.
    EXPECT_EQ(a.message(), "{\"code\":-32000,\"data\":{\"b\":1}}");
    EXPECT_EQ(a.rpcCode(), -32000);
    const auto b = expectToolError(ask(client, "b"));
    EXPECT_EQ(b.message(), "thread not found");
    EXPECT_EQ(b.rpcCode(), 1);
    const auto c = expectToolError(ask(client, "c"));
    // An error that is a bare string rather than an object is also shown as JSON, hence the quotes
    // inside the text, and it has no code to report.
    EXPECT_EQ(c.message(), "\"plain text\"");
    EXPECT_EQ(c.rpcCode(), std::nullopt);
    // An error reply leaves the client usable.
    EXPECT_EQ(runSync(ask(client, "d")), JSONValue(true));
}

TEST(CodexLineProtocol, FramingOfStdout)
{
    auto sink = std::make_shared<MemoryTraceSink>();
    FakeCodex fake(withHandshake({
        step({{"expect", "a"}, {"as", "a"}}),
        step({{"expect", "b"}, {"as", "b"}}),
        // Two messages in one write, with blank and non-JSON lines around them.
        step({{"write", "\n\nnot json\n[1,2]\n{\"id\":{{a}},\"result\":\"A\"}\n{\"id\":{{b}},\"result\":\"B\"}\n"}}),
        step({{"expect", "c"}, {"as", "c"}}),
        // One message split across writes.
        step({{"write", "{\"id\":{{c}},\"res"}}),
        step({{"sleep_ms", 50}}),
        step({{"write", "ult\":\"C\"}"}}),
        step({{"sleep_ms", 50}}),
        step({{"write", "\n"}}),
        step({{"expect", "d"}, {"as", "d"}}),
        // A final line without a line feed is never dispatched.
        step({{"write", "{\"id\":{{d}},\"result\":\"D\"}"}}),
        step({{"exit", 0}}),
    }));
    auto client = fake.startSync(makeRecorder(sink));
    auto a = ask(client, "a");
    auto b = ask(client, "b");
    EXPECT_EQ(runSync(std::move(a)), JSONValue("A"));
    EXPECT_EQ(runSync(std::move(b)), JSONValue("B"));
    EXPECT_EQ(runSync(ask(client, "c")), JSONValue("C"));
    // The reply to d is complete JSON but lacks its line feed when the child exits, so the request
    // ends with the exit error and not with "D".
    const auto error = expectToolError(ask(client, "d"));
    EXPECT_EQ(error.message(), "Codex app-server exited.");

    std::vector<std::string> nonJSON;
    for (const auto &entry : sink->entries())
        if (entry.message == "Codex app-server emitted non-JSON stdout")
            nonJSON.push_back(entry.metadata.at("line_bytes") + ":" + *entry.payload->stringValue());
    // The number is the length of the line without its line feed: "not json" has 8 bytes. [1,2]
    // parses as JSON but is not an object, so it is reported in the same way. The blank lines
    // leave no entry, and neither does the unfinished last line.
    EXPECT_EQ(nonJSON, (std::vector<std::string>{"8:not json", "5:[1,2]"}));
}

TEST(CodexLineProtocol, RepliesWrittenBeforeExitAreDelivered)
{
    // The exit follows the reply directly, so the client can learn of the exit while the reply is
    // still unread in the pipe. Output already written has to be handled before the pending
    // requests are failed.
    FakeCodex fake(withHandshake(
        {step({{"expect", "a"}, {"as", "a"}}), step({{"reply", "a"}, {"result", 7}}), step({{"exit", 0}})}));
    auto client = fake.startSync();
    EXPECT_EQ(runSync(ask(client, "a")), JSONValue(7));
}

TEST(CodexLineProtocol, ExitFailsThePendingRequestAndEveryLaterCallAtOnce)
{
    FakeCodex fake(withHandshake({step({{"expect", "slow"}}), step({{"stderr", "panic: boom"}}), step({{"exit", 3}})}));
    auto client = fake.startSync();
    // Opened while the child is alive, so that the check further down covers a stream that was
    // already open when the exit came.
    auto events = client->events("t1");

    const auto error = expectToolError(ask(client, "slow"));
    EXPECT_EQ(error.kind(), CodexToolError::Kind::appServerUnavailable);
    EXPECT_EQ(error.message(), "Codex app-server exited. stderr: panic: boom");

    // Later calls fail at once with the same error, and nothing is written.
    const auto before = fake.received().size();
    // The short limit separates failing at once from waiting for a reply that cannot come.
    // Comparing whole errors shows that the first failure is kept and given out again, stderr text
    // included.
    EXPECT_EQ(expectToolError(ask(client, "again"), 1s), error);
    EXPECT_EQ(expectToolError(client->startSession("/tmp", std::nullopt, std::nullopt, std::nullopt), 1s), error);
    EXPECT_EQ(fake.received().size(), before);
    // Streams end, and a stream opened afterwards is finished at once.
    EXPECT_FALSE(runSync(nextEvent(events)).has_value());
    EXPECT_TRUE(client->events("t2").isFinished());
}

// Requests made while the child exits either get their reply or fail at once; none hangs.
TEST(CodexLineProtocol, RequestsRacingTheExitNeverHang)
{
    // The "auto" step answers pings for as long as the child serves, here 150 ms. The exit then
    // falls at an arbitrary point of the loop below, before, during or after a write.
    FakeCodex fake(withHandshake(
        {step({{"auto", JSONValue::object({{"ping", "pong"}})}}), step({{"serve_ms", 150}}), step({{"exit", 0}})}));
    auto client = fake.startSync();
    int answered = 0;
    std::optional<CodexToolError> failure;
    // The first failure ends the loop; the large bound merely stops it from running forever if the
    // exit is never noticed.
    for (int i = 0; i < 100000 && !failure; ++i) {
        try {
            runSync(ask(client, "ping"), 5s);
            ++answered;
        } catch (const CodexToolError &error) {
            failure = error;
        }
    }
    ASSERT_TRUE(failure.has_value());
    // Without at least one answered ping the child could have been gone from the start, and the
    // race would not have been tested.
    EXPECT_GT(answered, 0);
    EXPECT_TRUE(failure->message().starts_with("Codex app-server exited.")) << failure->message();
}

TEST(CodexLineProtocol, StderrTailIsCappedInFailureTexts)
{
    auto sink = std::make_shared<MemoryTraceSink>();
    // 300 lines of 100 characters: far more than the 12000-byte tail.
    const std::string line = std::string(96, 'x') + "-end";
    // The flood comes to about 300 * 101 = 30300 bytes with line feeds. The 600 y's come last, so
    // they must survive whatever the cap drops.
    FakeCodex fake(withHandshake({step({{"expect", "slow"}}), step({{"stderr_flood", 300}, {"line", line}}),
                                  step({{"stderr", std::string(600, 'y')}}), step({{"exit", 1}})}));
    auto client = fake.startSync(makeRecorder(sink));
    const auto error = expectToolError(ask(client, "slow"));
    const std::string prefix = "Codex app-server exited. stderr: ";
    ASSERT_TRUE(error.message().starts_with(prefix));
    const std::string tail = error.message().substr(prefix.size());
    // The error text is cut harder than the kept tail: 1499 characters and "...", 1502 in all. The
    // cut removes the end of the tail, so the newest bytes have to be looked up in the trace entry
    // below.
    EXPECT_EQ(tail.size(), 1499u + 3u);
    EXPECT_TRUE(tail.ends_with("..."));
    // The kept tail is the newest bytes: it ends with the last line written.
    const auto entries = sink->entries();
    const auto failure = std::find_if(entries.begin(), entries.end(),
                                      [](const auto &e) { return e.message == "Codex app-server exited."; });
    ASSERT_NE(failure, entries.end());
    // The trace entry carries the tail without the shorter cut made for the error text, which is
    // why the newest bytes can be checked here.
    const std::string fullTail = failure->metadata.at("stderr_tail");
    EXPECT_TRUE(fullTail.ends_with(std::string(600, 'y')));
    EXPECT_LE(fullTail.size(), 12000u);
    // A stderr line over 500 characters is traced cut to 499 and "...".
    const auto longLine = std::find_if(entries.begin(), entries.end(), [](const auto &e) {
        // The category text is tested first, so the payload is dereferenced just for stderr
        // entries. The leading y picks the 600-character line out of the flood of x lines.
        return e.message == "Codex app-server stderr" && e.payload->stringValue()->starts_with("y");
    });
    ASSERT_NE(longLine, entries.end());
    EXPECT_EQ(*longLine->payload, JSONValue(std::string(499, 'y') + "..."));
}

TEST(CodexLineProtocol, UnknownServerRequestsAreRefused)
{
    // Id 0 guards against treating zero as a missing id. Id 1 was also used by the client's own
    // initialize, so ids of the two directions must be kept apart. The second request has no
    // params and must be refused all the same.
    FakeCodex fake(withHandshake({
        step({{"send",
               JSONValue::object({{"id", 0}, {"method", "item/tool/call"}, {"params", JSONValue::object({})}})}}),
        step({{"expect_response", 0}}),
        step({{"send", JSONValue::object({{"id", 1}, {"method", "item/commandexecution/requestapproval"}})}}),
        step({{"expect_response", 1}}),
    }));
    auto client = fake.startSync();
    auto refusal = [&](int id) {
        // The error key is part of the match because the id alone is ambiguous: the client's
        // initialize line also has id 1, and refusal(1) would otherwise return that line.
        return fake.waitForReceived(
            [id](const JSONValue &line) { return line["id"] && *line["id"] == JSONValue(id) && line["error"]; });
    };
    EXPECT_EQ(refusal(0),
              JSONValue::object(
                  {{"error",
                    JSONValue::object({{"code", -32601}, {"message", "Unsupported server request: item/tool/call"}})},
                   {"id", 0}}));
    // The method differs from the approval request the client does support just in its letter
    // case, so method names have to be compared exactly.
    EXPECT_EQ(*(*(*refusal(1))["error"])["message"],
              JSONValue("Unsupported server request: item/commandexecution/requestapproval"));
}

TEST(CodexLineProtocol, AChildThatNeverAnswersInitializeFailsTheStart)
{
    // The script leaves out the usual handshake steps, so initialize is never answered.
    FakeCodex fake({step({{"hang", true}})});
    CodexAppServerClient::StartOptions options;
    // The limit appears in the error text in seconds: 300 ms becomes "0.3 s".
    options.handshakeTimeout = 300ms;
    const auto error = expectToolError(fake.start(nullptr, options));
    EXPECT_EQ(error.message(), "Codex app-server did not answer initialize within 0.3 s.");
}

TEST(CodexLineProtocol, AMissingExecutableFailsWithTheLaunchError)
{
    // The failure must reach the caller as a CodexToolError carrying the system's text for a
    // missing file, and not show up later as a handshake timeout.
    const auto error = expectToolError(CodexAppServerClient::start("/nonexistent/codex", nullptr));
    EXPECT_EQ(error.message(), "Codex app-server launch failed: No such file or directory");
}

TEST(CodexLineProtocol, AFailedWriteFailsTheWaitingRequests)
{
    // The child stops reading before it answers initialize, so no later line can slip into the pipe
    // before it closes (the child outlives the test's waits: only the write can fail the requests).
    FakeCodex fake({step({{"expect", "initialize"}, {"as", "init"}}), step({{"close_stdin", true}}),
                    step({{"reply", "init"}, {"result", JSONValue::object({{"userAgent", "fake"}})}}),
                    step({{"sleep_ms", 5000}})});
    CodexAppServerClient::StartOptions options;
    options.exitDrainGrace = 200ms;
    auto client = fake.startSync(nullptr, options);
    const auto error = expectToolError(ask(client, "lost"));
    // Writing to a pipe whose reading end is closed fails with EPIPE, and "Broken pipe" is the
    // system's text for it. The child is still running, so this must not be reported as an exit.
    EXPECT_EQ(error.message(), "Codex app-server stopped reading its input: Broken pipe");
    // A failed write is final for the client: the next call gets an equal error without waiting.
    EXPECT_EQ(expectToolError(ask(client, "next"), 1s), error);
}

TEST(CodexLineProtocol, RequestsAndRepliesAreTracedWithSummaries)
{
    auto sink = std::make_shared<MemoryTraceSink>();
    FakeCodex fake(withHandshake({step(
        {{"auto",
          JSONValue::object({{"thread/list", JSONValue::object({{"data", JSONValue::array({})}})},
                             {"turn/start", JSONValue::object({{"turn", JSONValue::object({{"id", "u"}})}})}})}})}));
    auto client = fake.startSync(makeRecorder(sink));
    // Sent first so that it takes id 2; turn/start below therefore has id 3 in its trace entry.
    runSync(client->request("thread/list", JSONValue::object({{"limit", 3}})));
    const std::string longText(200, 'z');
    runSync(client->request(
        "turn/start",
        JSONValue::object({{"threadId", "t"},
                           {"input", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", "hello"}})})},
                           {"cwd", longText}})));
    std::vector<LiveTraceEntry> rpc;
    for (const auto &e : sink->entries())
        if (e.category == "rpc" && (e.eventType == "turn/start" || e.eventType == "thread/list"))
            rpc.push_back(e);
    // The filter lets thread/list through on purpose: if it were traced, the count would rise
    // above the request and reply of turn/start.
    ASSERT_EQ(rpc.size(), 2u);  // thread/list is quiet both ways
    EXPECT_EQ(rpc[0].direction, LiveTraceDirection::outbound);
    // Params are traced as a summary: the key names in sorted order, the thread id in full, and
    // the 200-character cwd cut to 179 characters and "...". The input is reduced to counts, one
    // item and the 5 characters of "hello", so the prompt itself stays out of the trace.
    EXPECT_EQ(*rpc[0].payload,
              JSONValue::object(
                  {{"id", 3},
                   {"method", "turn/start"},
                   {"params",
                    JSONValue::object({{"keys", JSONValue::array({"cwd", "input", "threadId"})},
                                       {"threadId", "t"},
                                       {"cwd", std::string(179, 'z') + "..."},
                                       {"input_summary", JSONValue::object({{"items", 1}, {"text_chars", 5}})}})}}));
    EXPECT_EQ(rpc[1].direction, LiveTraceDirection::inbound);
    // The result {"turn":{"id":"u"}} is reduced to its key names, without the values.
    EXPECT_EQ(*(*rpc[1].payload)["result"], JSONValue::object({{"keys", JSONValue::array({"turn"})}}));
    const auto start = sink->entries().front();
    EXPECT_EQ(start.message, "Started Codex app-server");
    // The traced command is a short form: it has the app-server part but not the approval and
    // sandbox options that launchArguments() also lists.
    EXPECT_EQ(start.metadata.at("command"), FakeCodex::executable() + " app-server --listen stdio://");
}

}  // namespace
