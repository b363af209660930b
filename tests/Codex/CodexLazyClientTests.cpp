// The lazily starting client over fake-codex: one start shared by concurrent
// first calls, a failed start that stays failed, and calls after the exit.
#include "Codex/CodexTestSupport.h"
#include "Codex/LazyCodexControlClient.h"

#include <QThread>

#include <gtest/gtest.h>

using namespace codex_tests;
using testing_support::runSync;

namespace {

// Runs the lazy client against a real child process that follows a script of JSON steps. This
// helper makes one step; a script normally opens with the handshake, then sets automatic replies
// by method, then adds timed steps such as sending an event or exiting. The fake must be set up
// before the client's first call, because that call launches the child. Tests then check the
// answers together with the number of starts, which shows whether calls shared a child.
JSONValue step(std::initializer_list<std::pair<const std::string, JSONValue>> entries)
{
    return JSONValue::object(entries);
}

// The handshake comes first because the client initializes before it sends any request. The steps
// in "more" run after the replies have been set up, in the order given.
JSONValue::Array serving(JSONValue replies, std::initializer_list<JSONValue> more = {})
{
    JSONValue::Array steps = FakeCodex::handshake();
    steps.push_back(step({{"auto", std::move(replies)}}));
    steps.insert(steps.end(), more);
    return steps;
}

// Runs fn on a thread of its own (with an event loop for its coroutines) and lets that thread end;
// the main thread's loop keeps running meanwhile, as in the application.
void onThreadThatEnds(std::function<void()> fn)
{
    // Destroying a QThread that is still running aborts the program, so the loop below must see it
    // finish before this pointer goes out of scope.
    std::unique_ptr<QThread> thread(QThread::create(std::move(fn)));
    thread->start();
    // Waits at most 5 ms at a time and handles main-thread events in between. One long wait would
    // stop that loop, and work that needs it while fn runs could never finish.
    while (!thread->wait(QDeadlineTimer(5)))
        QCoreApplication::processEvents();
}

TEST(LazyCodexClient, AChildFirstUsedFromAThreadThatEndsLivesOn)
{
    FakeCodex fake(
        serving(JSONValue::object({{"model/list", JSONValue::object({{"data", JSONValue::array({"m"})}})}})));
    LazyCodexControlClient lazy(FakeCodex::executable(), nullptr);
    std::optional<CodexModelList> fromWorker;
    // The worker writes the result and the main thread reads it only after the worker has ended,
    // so no lock is needed.
    onThreadThatEnds([&] { fromWorker = runSync(lazy.listModels(false)); });
    ASSERT_TRUE(fromWorker.has_value());
    EXPECT_EQ(fromWorker->models, std::vector<JSONValue>{JSONValue("m")});

    // A child bound to the ended thread would be gone (and noticed) by now.
    testing_support::spinFor(300ms);
    EXPECT_EQ(runSync(lazy.listModels(false)).models, std::vector<JSONValue>{JSONValue("m")});
    // Still one start: the second answer came from the first child and not from a replacement.
    EXPECT_EQ(fake.startCount(), 1u);
}

TEST(LazyCodexClient, AStartBegunFromAThreadThatEndsStillTimesOut)
{
    // The child never answers the handshake, so only the timeout can end this start.
    FakeCodex fake({step({{"hang", true}})});
    CodexAppServerClient::StartOptions options;
    // Long enough for a slow machine to launch the child and record its start before the kill.
    options.handshakeTimeout = 3s;
    LazyCodexControlClient lazy(FakeCodex::executable(), nullptr, options);
    AsyncStream<CodexSessionEvent> events;
    onThreadThatEnds([&] {
        events = lazy.events("t1");
        // Lets the worker end only once the child is running, so the 3 s limit has to expire after
        // the thread that began the start is gone.
        EXPECT_TRUE(testing_support::spinUntil([&] { return fake.startCount() == 1; }, 20s));
    });
    // Joins the start that events() began and gets its failure. The 20 s allowed here are well
    // above the handshake limit.
    const auto error = expectToolError(lazy.historyCount("t1"), 20s);
    EXPECT_EQ(error.message(), "Codex app-server did not answer initialize within 3 s.");
    // A failed start closes a stream opened before it, without an event.
    EXPECT_FALSE(runSync(nextEvent(events)).has_value());
}

TEST(LazyCodexClient, ConcurrentFirstCallsShareOneStart)
{
    FakeCodex fake(serving(JSONValue::object({{"model/list", JSONValue::object({{"data", JSONValue::array({"m"})}})},
                                              {"thread/list", JSONValue::object({{"data", JSONValue::array({})}})}})));
    LazyCodexControlClient lazy(FakeCodex::executable(), nullptr);
    EXPECT_EQ(fake.startCount(), 0u);  // nothing starts before the first call

    auto err = std::make_shared<std::exception_ptr>();
    std::vector<std::shared_ptr<bool>> done;
    // The calls are begun without waiting for one another, so all ten are made before the first
    // can finish starting the child. Odd numbers list models and even ones search folders, which
    // shows that the start is shared across different methods.
    for (int i = 0; i < 10; ++i) {
        done.push_back(std::make_shared<bool>(false));
        if (i % 2)
            testing_support::captureInto<CodexModelList>(
                lazy.listModels(false), std::make_shared<std::optional<CodexModelList>>(), err, done.back());
        else
            testing_support::captureInto<std::vector<CodexFolderSearchResult>>(
                lazy.searchFolders(std::nullopt),
                std::make_shared<std::optional<std::vector<CodexFolderSearchResult>>>(), err, done.back());
    }
    // Keeps the event loop turning until all the flags are set; the calls make no progress without
    // it.
    ASSERT_TRUE(
        testing_support::spinUntil([&] { return std::all_of(done.begin(), done.end(), [](auto &d) { return *d; }); }));
    // One error slot serves all ten calls, so a failure in any of them shows here.
    EXPECT_FALSE(*err);
    EXPECT_EQ(fake.startCount(), 1u);
    EXPECT_EQ(runSync(lazy.listModels(true)).models, std::vector<JSONValue>{JSONValue("m")});
    EXPECT_EQ(fake.startCount(), 1u);
}

TEST(LazyCodexClient, AFailedStartStaysFailed)
{
    LazyCodexControlClient lazy("/nonexistent/codex", nullptr);
    auto events = lazy.events("t1");
    const auto first = expectToolError(lazy.historyCount("t1"));
    // Only the beginning is compared, as the rest is the reason for the failed launch and can
    // differ between systems.
    EXPECT_TRUE(first.message().starts_with("Codex app-server launch failed: ")) << first.message();
    // Comparing with the first error, not just expecting some error, shows that the outcome was
    // kept.
    EXPECT_EQ(expectToolError(lazy.cachedSummary("t1")), first);
    EXPECT_EQ(expectToolError(lazy.gitStatusLine(std::string("/"))), first);
    EXPECT_FALSE(runSync(nextEvent(events)).has_value());
}

TEST(LazyCodexClient, EventsStartTheChildAndForwardUntilItEnds)
{
    // The pauses keep the event apart from the handshake before it and from the exit after it, so
    // the stream is seen to deliver first and end later.
    FakeCodex fake(serving(JSONValue::object({}),
                           {step({{"sleep_ms", 100}}),
                            step({{"send",
                                   JSONValue::object({{"method", "turn/completed"},
                                                      {"params", JSONValue::object({{"threadId", "t1"}})}})}}),
                            step({{"sleep_ms", 50}}), step({{"exit", 0}})}));
    LazyCodexControlClient lazy(FakeCodex::executable(), nullptr);
    auto events = lazy.events("t1");
    const auto event = runSync(nextEvent(events));
    ASSERT_TRUE(event.has_value());
    // The turn/completed notification reaches the listener as a "dirty" event.
    EXPECT_EQ(event->kind, "dirty");
    EXPECT_EQ(fake.startCount(), 1u);
    EXPECT_FALSE(runSync(nextEvent(events)).has_value());  // the child exited
}

TEST(LazyCodexClient, AfterTheExitHeldDataAnswersAndRequestsFailAtOnce)
{
    FakeCodex fake(serving(
        JSONValue::object({{"thread/start", JSONValue::object({{"thread", JSONValue::object({{"id", "t1"}})}})}}),
        {step({{"serve_ms", 300}}), step({{"exit", 0}})}));
    LazyCodexControlClient lazy(FakeCodex::executable(), nullptr);
    // Must finish within the 300 ms in which the child serves requests; it is what makes t1 known
    // to the client.
    runSync(lazy.startSession("/w", std::nullopt, std::nullopt, std::nullopt));
    auto client = runSync(lazy.connectedClient());
    // Waits until the client itself has noticed the exit. Without this the calls below could still
    // meet a live connection.
    ASSERT_TRUE(testing_support::spinUntil([&] { return client->terminalError().has_value(); }));

    EXPECT_EQ(runSync(lazy.cachedSummary("t1"))->sessionId, "t1");
    EXPECT_EQ(runSync(lazy.historyCount("t1")), 0);
    EXPECT_TRUE(runSync(lazy.pendingApprovals("t1")).empty());
    EXPECT_FALSE(runSync(lazy.unreadProgress("t1")).has_value());
    // The short limit checks that the call fails promptly and does not wait for an answer that
    // cannot come.
    EXPECT_EQ(expectToolError(lazy.listModels(false), 2s).message(), "Codex app-server exited.");
    EXPECT_EQ(expectToolError(lazy.sendMessage("t1", "hi", std::nullopt), 2s).message(), "Codex app-server exited.");
    // A child that has exited is not started again by later calls.
    EXPECT_EQ(fake.startCount(), 1u);
}

}  // namespace
