// The store's timeout race and the ordered, cut-at-the-deadline calls into the voice
// controller.
#include "Backend/Store/AppStoreTimeouts.h"
#include "Backend/Store/VoiceCallSequencer.h"
#include "support/AsyncTestSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::Running;
using testing_support::runSync;

namespace {

using Clock = std::chrono::steady_clock;

// A type of its own lets the tests tell the operation's failure from a time-out or a cancellation.
struct OperationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sleeps `duration`; honours the token unless told to ignore it, then returns 7 or throws.
QCoro::Task<int> contender(std::chrono::milliseconds duration, bool honourToken, bool fail, CancellationToken token)
{
    // A default token has no link to the race, so cancelling the race cannot shorten this sleep.
    QCoro::Task<> sleeping = sleepFor(duration, honourToken ? token : CancellationToken());
    co_await std::move(sleeping);
    if (fail)
        throw OperationError("operation failed");
    co_return 7;
}

// One row of the race table. The nested Outcome enum is distinct from the Outcome template that
// holds a task's result, hence the qualified names in the test.
struct RaceCase {
    const char *name;
    std::chrono::milliseconds operation;
    bool honoursToken;
    bool fails;
    bool callerCancelsAfter50ms;
    // Expected: the value 7, or the error.
    enum class Outcome { value, operationError, timedOut, cancelled } expected;
    // The caller is back no earlier than this and well before minimum + 1 s.
    std::chrono::milliseconds minimumWait;
};

class StoreTimeoutRaceTest : public ::testing::TestWithParam<RaceCase> { };

}  // namespace

TEST_P(StoreTimeoutRaceTest, EndsWithTheFirstOutcomeOnceTheLoserHasEnded)
{
    const RaceCase &c = GetParam();
    CancellationSource caller;
    // The lambda holds a copy of the source, and cancelling that copy reaches the token taken from
    // caller below. The timer fires only while an event loop runs, which is during runSync.
    if (c.callerCancelsAfter50ms)
        QTimer::singleShot(50ms, [caller] { caller.cancel(); });
    const auto started = Clock::now();
    // The limit is 200 ms. A 20 ms operation wins; a 5000 ms one is cancelled at 200 ms; one that
    // sleeps 600 ms without heeding the token still times out, but the caller hears of it only at
    // 600 ms. The row is captured by value and contender takes its arguments by value, so the
    // coroutine holds no reference to them.
    auto race = StoreTimeouts::withTimeout<int>(
        200ms, [c](CancellationToken t) { return contender(c.operation, c.honoursToken, c.fails, std::move(t)); },
        caller.token());
    Outcome<int> outcome = runSync(awaitOutcome(std::move(race)));
    const auto waited = Clock::now() - started;

    switch (c.expected) {
    case RaceCase::Outcome::value:
        EXPECT_EQ(outcome.take(), 7);
        break;
    case RaceCase::Outcome::operationError:
        EXPECT_TRUE(outcome.failedWith<OperationError>());
        break;
    // The braces give error its own scope; without them the next case label would jump past its
    // initialisation.
    case RaceCase::Outcome::timedOut: {
        auto error = outcome.errorAs<AppStoreError>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), AppStoreError::Case::connectionTimedOut);
        EXPECT_STREQ(error->what(), "Connection timed out.");
        break;
    }
    case RaceCase::Outcome::cancelled:
        EXPECT_TRUE(outcome.failedWith<CancelledError>());
        break;
    }
    // The lower bound shows that the caller waited for the loser too: at least 600 ms when
    // cancellation is ignored. The upper bound shows that a 5000 ms sleep was really cut short.
    EXPECT_GE(waited, c.minimumWait);
    EXPECT_LT(waited, c.minimumWait + 1s);
}

// The last argument turns each row's name into part of the test's name, so names must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreTimeoutRaceTest,
    ::testing::Values(RaceCase{"operationFirst", 20ms, true, false, false, RaceCase::Outcome::value, 20ms},
                      RaceCase{"operationFailsFirst", 20ms, true, true, false, RaceCase::Outcome::operationError, 20ms},
                      RaceCase{"timerFirst", 5000ms, true, false, false, RaceCase::Outcome::timedOut, 200ms},
                      // Without a cut, the time-out waits for the operation to return by itself.
                      RaceCase{"operationIgnoresCancellation", 600ms, false, false, false, RaceCase::Outcome::timedOut,
                               600ms},
                      RaceCase{"callerCancelled", 5000ms, true, false, true, RaceCase::Outcome::cancelled, 50ms}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StoreTimeoutTests, ACutOnCancelEndsAnOperationThatHasNoTokenOfItsOwn)
{
    // The operation only ends when its OneShot is set, as a socket open ends once it is aborted.
    OneShot<> aborted;
    // Shows that the wait ended through the cut callback.
    bool cut = false;
    const auto started = Clock::now();
    // The token goes to cutOnCancel alone. At 100 ms it is cancelled, the callback sets the
    // OneShot, the waiting task returns, and the race can then report its time-out. Capturing
    // locals by reference works because runSync finishes before they go out of scope.
    auto race = StoreTimeouts::withTimeout<void>(100ms, [&](CancellationToken t) {
        return StoreTimeouts::cutOnCancel<void>(
            t,
            [&] {
                cut = true;
                aborted.trySet();
            },
            [](OneShot<> done) -> QCoro::Task<> { co_await done.wait(); }(aborted));
    });
    Outcome<> outcome = runSync(awaitOutcome(std::move(race)));
    EXPECT_TRUE(outcome.failedWith<AppStoreError>());
    EXPECT_TRUE(cut);
    // Nothing but the cut sets the OneShot, so without it the race would have no loser that ends.
    EXPECT_LT(Clock::now() - started, 1s);
}

namespace {

// A stand-in for the voice controller's start: it ignores cancellation, and logs its steps.
QCoro::Task<> slowStart(std::chrono::milliseconds duration, std::shared_ptr<std::vector<std::string>> log,
                        std::string name)
{
    // The log is a shared pointer taken by value, since an abandoned call goes on writing after
    // its caller has been answered. A begin without an end means that the call is still running.
    log->push_back(name + " begin");
    // No token is passed, so the full duration runs whatever happens to the caller.
    QCoro::Task<> sleeping = sleepFor(duration);
    co_await std::move(sleeping);
    log->push_back(name + " end");
}

}  // namespace

TEST(VoiceCallSequencerTests, AStartThatIgnoresCancellationIsCutAndReportedAtTheDeadline)
{
    auto log = std::make_shared<std::vector<std::string>>();
    // The callback receives the text given to run for the call that passed its limit.
    VoiceCallSequencer calls([log](const std::string &reason) { log->push_back("cut: " + reason); });

    const auto started = Clock::now();
    // awaitOutcome turns a thrown error into a value, so the test can inspect it after the wait.
    // The limit is 100 ms and the start takes 600 ms.
    Running<Outcome<>> start(awaitOutcome(
        calls.run<void>(100ms, "voice input startup timeout", [log] { return slowStart(600ms, log, "start"); })));
    Outcome<> outcome = start.get();
    const auto waited = Clock::now() - started;

    EXPECT_TRUE(outcome.failedWith<AppStoreError>());
    // 450 ms lies between the 100 ms deadline and the 600 ms end, so it separates a prompt answer
    // from one that waited for the start.
    EXPECT_LT(waited, 450ms) << "the time-out must not wait for the abandoned start";
    EXPECT_EQ(*log, (std::vector<std::string>{"start begin", "cut: voice input startup timeout"}));
    // The caller has its answer, but the abandoned start keeps its turn until it returns.
    EXPECT_TRUE(calls.isBusy());
    EXPECT_EQ(calls.abandonedCalls(), 1);

    // The stop that follows runs only once the abandoned start has ended.
    runSync(calls.run<void>([log]() -> QCoro::Task<> { return slowStart(0ms, log, "stop"); }));
    // "start end" comes before "stop begin": the call without a limit waited for its turn.
    EXPECT_EQ(*log,
              (std::vector<std::string>{"start begin", "cut: voice input startup timeout", "start end", "stop begin",
                                        "stop end"}));
    EXPECT_FALSE(calls.isBusy());
}

TEST(VoiceCallSequencerTests, ACallStillWaitingBehindAStuckOneTimesOutWithoutACutAndNeverRuns)
{
    auto log = std::make_shared<std::vector<std::string>>();
    VoiceCallSequencer calls([log](const std::string &reason) { log->push_back("cut: " + reason); });

    // The first call holds the turn for 500 ms, so the second reaches its 150 ms limit while still
    // queued.
    Running<Outcome<>> first(
        awaitOutcome(calls.run<void>(100ms, "first", [log] { return slowStart(500ms, log, "first"); })));
    Running<Outcome<>> second(
        awaitOutcome(calls.run<void>(150ms, "second", [log] { return slowStart(0ms, log, "second"); })));
    EXPECT_TRUE(first.get().failedWith<AppStoreError>());
    EXPECT_TRUE(second.get().failedWith<AppStoreError>());
    testing_support::spinUntil([&] { return !calls.isBusy(); }, 2s);
    // Leaves time for the withdrawn call to show up in the log if it were run after all.
    testing_support::spinFor(50ms);
    // There is no "cut: second", because a call that has not begun has nothing to cut.
    EXPECT_EQ(*log, (std::vector<std::string>{"first begin", "cut: first", "first end"}));
}

TEST(VoiceCallSequencerTests, AStopWaitingBehindAStuckStartTimesOutButStillRunsAfterIt)
{
    auto log = std::make_shared<std::vector<std::string>>();
    VoiceCallSequencer calls([log](const std::string &reason) { log->push_back("cut: " + reason); });

    Running<Outcome<>> start(
        awaitOutcome(calls.run<void>(100ms, "start", [log] { return slowStart(500ms, log, "start"); })));
    // With runLater the caller still gets a time-out at 150 ms, but the call keeps its place and
    // begins when the start ends at about 500 ms. The default in the previous test drops it.
    Running<Outcome<>> stop(awaitOutcome(calls.run<void>(
        150ms, "stop", [log] { return slowStart(0ms, log, "stop"); }, VoiceCallSequencer::Late::runLater)));
    EXPECT_TRUE(start.get().failedWith<AppStoreError>());
    EXPECT_TRUE(stop.get().failedWith<AppStoreError>());
    // Whoever waited has gone; the late start must not be the last word.
    ASSERT_TRUE(testing_support::spinUntil([&] { return !calls.isBusy() && log->size() == 5; }, 5s));
    // The stop was only queued at its deadline, so it leaves no cut entry.
    EXPECT_EQ(*log, (std::vector<std::string>{"start begin", "cut: start", "start end", "stop begin", "stop end"}));
}

TEST(VoiceCallSequencerTests, CallsWithinTheirLimitReturnTheirResultsInOrder)
{
    auto log = std::make_shared<std::vector<std::string>>();
    // No cut callback is given; the calls here end well within their 1 s limits.
    VoiceCallSequencer calls({});
    // The inner lambda takes the log as a parameter, which the coroutine keeps in its own frame. A
    // capture would live in the lambda object, which is gone once the outer lambda returns.
    Running<int> a(calls.run<int>(1s, "a", [log]() -> QCoro::Task<int> {
        return [](std::shared_ptr<std::vector<std::string>> l) -> QCoro::Task<int> {
            co_await slowStart(50ms, l, "a");
            co_return 1;
        }(log);
    }));
    // This one has no delay of its own, yet must wait about 50 ms for the first to end.
    Running<int> b(calls.run<int>(1s, "b", [log]() -> QCoro::Task<int> {
        return [](std::shared_ptr<std::vector<std::string>> l) -> QCoro::Task<int> {
            co_await slowStart(0ms, l, "b");
            co_return 2;
        }(log);
    }));
    EXPECT_EQ(a.get(), 1);
    EXPECT_EQ(b.get(), 2);
    EXPECT_EQ(*log, (std::vector<std::string>{"a begin", "a end", "b begin", "b end"}));

    // An error thrown within the limit reaches the caller unchanged, not as an AppStoreError.
    auto failing = calls.run<void>(1s, "c", []() -> QCoro::Task<> {
        return []() -> QCoro::Task<> {
            co_await sleepFor(0ms);
            throw OperationError("refused");
        }();
    });
    EXPECT_TRUE(runSync(awaitOutcome(std::move(failing))).failedWith<OperationError>());
}

TEST(VoiceCallSequencerTests, AWaitOutlivingItsSequencerStillEndsSafely)
{
    auto log = std::make_shared<std::vector<std::string>>();
    // Held by pointer so that the test can destroy the sequencer while a call is running.
    auto calls = std::make_unique<VoiceCallSequencer>([log](const std::string &reason) { log->push_back(reason); });
    Running<Outcome<>> start(
        awaitOutcome(calls->run<void>(50ms, "cut", [log] { return slowStart(200ms, log, "start"); })));
    // Both the 50 ms limit and the 200 ms start are still pending here. The caller must get its
    // time-out and the cut must be logged even so.
    calls.reset();
    EXPECT_TRUE(start.get().failedWith<AppStoreError>());
    // The caller is answered at about 50 ms; the extra wait lets the start reach its end and log
    // it.
    testing_support::spinFor(250ms);
    EXPECT_EQ(*log, (std::vector<std::string>{"start begin", "cut", "start end"}));
}

// The voice models' one-time load runs in the start's turn but outside its limit; a load that
// fails is the start's error, and the start itself never runs.
TEST(VoiceCallSequencerTests, AStartsPreparationIsNotCountedAgainstItsLimitNorAgainstTheCallsBehindIt)
{
    auto log = std::make_shared<std::vector<std::string>>();
    VoiceCallSequencer calls([log](const std::string &reason) { log->push_back("cut: " + reason); });
    // At 500 ms the load alone exceeds both 150 ms limits, so either call would time out if the
    // load counted.
    auto load = [log] { return slowStart(500ms, log, "load"); };

    Running<Outcome<>> start(awaitOutcome(calls.run<void>(
        150ms, "start", [log] { return slowStart(50ms, log, "start"); }, VoiceCallSequencer::Late::withdraw, load)));
    // This call waits about 550 ms in all, behind the load and the start, and must still succeed.
    Running<Outcome<>> next(
        awaitOutcome(calls.run<void>(150ms, "next", [log] { return slowStart(50ms, log, "next"); })));
    EXPECT_TRUE(start.get().ok());
    EXPECT_TRUE(next.get().ok());
    EXPECT_EQ(*log,
              (std::vector<std::string>{"load begin", "load end", "start begin", "start end", "next begin", "next end"}));
    EXPECT_EQ(calls.abandonedCalls(), 0);

    // Clears the first half's entries, so the empty check below concerns the failed start alone.
    log->clear();
    auto failingLoad = []() -> QCoro::Task<> {
        return []() -> QCoro::Task<> {
            co_await sleepFor(0ms);
            throw OperationError("model missing");
        }();
    };
    // The load's error becomes the result of the call.
    Outcome<> failed = runSync(awaitOutcome(calls.run<void>(
        150ms, "start", [log] { return slowStart(0ms, log, "start"); }, VoiceCallSequencer::Late::withdraw,
        failingLoad)));
    EXPECT_TRUE(failed.failedWith<OperationError>());
    EXPECT_TRUE(log->empty()) << "a start whose models did not load must not run";
    // A failed load must give up its turn, or later calls would wait behind it.
    EXPECT_FALSE(calls.isBusy());
}
