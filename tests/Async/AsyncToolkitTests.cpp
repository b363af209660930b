/*
 * Exercises the timeout race, cancellable sleep, FIFO lock, stream and one-shot by running small
 * coroutines against them. A QCoro task starts running as soon as its function is called and goes
 * on until it first suspends, so the order of the calls fixes who queues first. From there runSync
 * carries one task to its result or its exception, while spinUntil waits for a condition that
 * several tasks bring about together. Delays are either a few milliseconds or several seconds, so
 * the side meant to win does so by a wide margin, except where a near tie is the point.
 */
#include "Async/AsyncFifoLock.h"
#include "Async/AsyncStream.h"
#include "Async/OneShot.h"
#include "Async/TimeoutRace.h"
#include "support/AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using testing_support::runSync;
using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

// --- timeout race -------------------------------------------------------------

QCoro::Task<int> slowValue(std::chrono::milliseconds delay, int value, CancellationToken token,
                           std::shared_ptr<std::atomic<int>> ended)
{
    // Counts how often the coroutine body has ended. The destructor runs on a normal return and
    // also when a cancelled sleep throws, so the count covers winners and losers alike.
    struct End {
        std::shared_ptr<std::atomic<int>> e;
        ~End() { ++*e; }
    } end{ended};
    co_await sleepFor(delay, token);
    co_return value;
}

TEST(TimeoutRace, OperationWinsBeforeTheTimer)
{
    // The counter is owned jointly with the operation, so it stays valid for as long as either of
    // them needs it.
    auto ended = std::make_shared<std::atomic<int>>(0);
    const int v =
        runSync(withTimeout<int>(500ms, [ended](CancellationToken t) { return slowValue(10ms, 7, t, ended); }));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(*ended, 1);
}

TEST(TimeoutRace, TimerWinsCancelsAndWaitsForTheLoser)
{
    auto ended = std::make_shared<std::atomic<int>>(0);
    // The operation would sleep for 10 s, so after the 30 ms limit only the token passed to it can
    // end it early.
    EXPECT_THROW(runSync(withTimeout<int>(30ms, [ended](CancellationToken t) { return slowValue(10s, 7, t, ended); })),
                 TimeoutError);
    // The loser has ended by the time the race reports.
    EXPECT_EQ(*ended, 1);
}

TEST(TimeoutRace, OperationErrorsPassThroughAndOuterCancelReachesTheOperation)
{
    auto ended = std::make_shared<std::atomic<int>>(0);
    CancellationSource outer;
    // The outer cancel comes at 20 ms, long before the 5 s limit, so the race must end with
    // CancelledError and not with TimeoutError.
    QTimer::singleShot(20ms, [&] { outer.cancel(); });
    EXPECT_THROW(runSync(withTimeout<int>(
                     5s, [ended](CancellationToken t) { return slowValue(10s, 1, t, ended); }, outer.token())),
                 CancelledError);
    EXPECT_EQ(*ended, 1);
}

TEST(TimeoutRace, RepeatedRacesNeverLoseAWakeUp)
{
    // Timer and operation finish at nearly the same time: every race must end, one way or the other.
    auto ended = std::make_shared<std::atomic<int>>(0);
    int results = 0;
    for (int i = 0; i < 200; ++i) {
        try {
            // The 5 s bound on runSync turns a lost wake-up into a failure instead of a hang. Only
            // TimeoutError is accepted as the other outcome; a different exception leaves the loop
            // and fails the test.
            runSync(withTimeout<int>(2ms, [ended](CancellationToken t) { return slowValue(2ms, 1, t, ended); }), 5s);
        } catch (const TimeoutError &) {
        }
        ++results;
    }
    EXPECT_EQ(results, 200);
    // One end per race shows that the operation finished even in the rounds the timer won.
    EXPECT_EQ(*ended, 200);
}

TEST(Sleep, CancelledSleepThrowsPromptly)
{
    CancellationSource source;
    QTimer::singleShot(10ms, [&] { source.cancel(); });
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(runSync(sleepFor(10s, source.token())), CancelledError);
    // The bound lies between the cancel at 10 ms and the full 10 s sleep, with room for a slow
    // machine.
    EXPECT_LT(timer.elapsed(), 5000);
}

// --- FIFO lock ------------------------------------------------------------------

QCoro::Task<> lockedStep(AsyncFifoLock *lock, int id, std::vector<int> *order, CancellationToken token = {})
{
    // The guard lives until the coroutine ends, so the lock is held across the sleep. That
    // suspension gives other steps a chance to run, and id and -id stay adjacent only if none of
    // them gets in.
    auto guard = co_await lock->lock(token);
    order->push_back(id);
    co_await sleepFor(1ms);
    order->push_back(-id);
}

TEST(AsyncFifoLock, OwnershipPassesToTheOldestWaiterWithoutOverlap)
{
    AsyncFifoLock lock;
    std::vector<int> order;
    std::vector<QCoro::Task<>> tasks;
    // Step 1 takes the free lock at once and the others queue in the order of the calls, before
    // the event loop has turned.
    for (int i = 1; i <= 20; ++i)
        tasks.push_back(lockedStep(&lock, i, &order));
    ASSERT_TRUE(spinUntil([&] { return order.size() == 40; }));
    for (int i = 1; i <= 20; ++i) {
        // Step 3, for example, must have left 3 at index 4 and -3 at index 5.
        EXPECT_EQ(order[2 * (i - 1)], i);
        EXPECT_EQ(order[2 * (i - 1) + 1], -i);
    }
    EXPECT_FALSE(lock.isLocked());
}

TEST(AsyncFifoLock, LateCallerCannotOvertakeAWaiterWhoseTurnIsPending)
{
    AsyncFifoLock lock;
    std::vector<int> order;
    auto holder = lock.tryLock();
    ASSERT_TRUE(holder.ownsLock());
    auto waiter = lockedStep(&lock, 1, &order);
    holder.unlock();  // ownership handed to waiter 1, whose resumption is only posted
    // Step 1 has not run yet at this point, but the lock must already count as taken, or a
    // newcomer could slip in between.
    EXPECT_FALSE(lock.tryLock().ownsLock());
    auto late = lockedStep(&lock, 2, &order);
    ASSERT_TRUE(spinUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2}));
}

TEST(AsyncFifoLock, CancelledWaiterLeavesTheQueue)
{
    AsyncFifoLock lock;
    std::vector<int> order;
    auto holder = lock.tryLock();
    CancellationSource cancel2;
    auto w1 = lockedStep(&lock, 1, &order);
    bool cancelled = false;
    // The lambda captures nothing and takes pointers instead: captures live in the lambda object,
    // a temporary that is gone after this statement, while parameters are kept in the coroutine
    // frame.
    auto w2 = [](AsyncFifoLock *l, std::vector<int> *o, CancellationToken t, bool *c) -> QCoro::Task<> {
        try {
            co_await lockedStep(l, 2, o, t);
        } catch (const CancelledError &) {
            *c = true;
        }
    }(&lock, &order, cancel2.token(), &cancelled);
    auto w3 = lockedStep(&lock, 3, &order);
    // Step 2 sits between two other waiters and the lock is still held, so its wait has to end
    // without the lock ever becoming free.
    cancel2.cancel();
    ASSERT_TRUE(spinUntil([&] { return cancelled; }));
    holder.unlock();
    ASSERT_TRUE(spinUntil([&] { return order.size() == 4; }));
    // No 2 appears because lock() threw before the first push_back, and step 3 moves up behind
    // step 1.
    EXPECT_EQ(order, (std::vector<int>{1, -1, 3, -3}));
    EXPECT_FALSE(lock.isLocked());
}

// --- stream ----------------------------------------------------------------------

QCoro::Task<std::vector<int>> drain(AsyncStream<int> stream)
{
    std::vector<int> out;
    // The loop tests whether a value is present, not the value itself, so a 0 in the stream does
    // not end it.
    while (auto v = co_await stream.next())
        out.push_back(*v);
    co_return out;
}

TEST(AsyncStream, ManyProducerThreadsLoseNothingAndKeepPerProducerOrder)
{
    AsyncStream<int> stream;
    constexpr int kThreads = 4, kPerThread = 5000;
    auto consumer = [](AsyncStream<int> s) -> QCoro::Task<std::vector<int>> { co_return co_await drain(s); };
    std::vector<std::thread> producers;
    std::atomic<int> running{kThreads};
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            // Each value carries its producer: thread 2 at i = 17 yields 10017, and 10017 / 5000
            // gives 2 again.
            for (int i = 0; i < kPerThread; ++i)
                stream.yield(t * kPerThread + i);
            // The atomic decrement reaches zero in just one thread, the last to be done, so
            // finish() comes after every yield.
            if (--running == 0)
                stream.finish();
        });
    const auto values = runSync(consumer(stream));
    // The threads are joined before the ASSERT below, which may return early; destroying a
    // joinable std::thread would end the process.
    for (auto &p : producers)
        p.join();
    ASSERT_EQ(values.size(), size_t(kThreads * kPerThread));
    // Starting at -1 lets thread 0's first value, 0, pass the strict comparison.
    std::vector<int> last(kThreads, -1);
    for (int v : values) {
        const int t = v / kPerThread;
        EXPECT_GT(v, last[t]);
        last[t] = v;
    }
}

TEST(AsyncStream, FinishWithErrorAfterBufferedValues)
{
    AsyncStream<int> stream;
    stream.yield(1);
    stream.yield(2);
    stream.finish(std::make_exception_ptr(std::runtime_error("lost")));
    // A value offered after finish() is turned down, and it must not show up in the result below
    // either.
    EXPECT_FALSE(stream.yield(3));
    std::vector<int> got;
    auto consume = [](AsyncStream<int> s, std::vector<int> *out) -> QCoro::Task<> {
        while (auto v = co_await s.next())
            out->push_back(*v);
    };
    try {
        runSync(consume(stream, &got));
        FAIL() << "expected the finishing error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "lost");
    }
    // The error is raised only after both buffered values have been handed out.
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(AsyncStream, WaitingConsumerIsWokenByFinishAndByCancellation)
{
    AsyncStream<int> stream;
    bool terminated = false;
    stream.setOnTermination([&] { terminated = true; });
    QTimer::singleShot(10ms, [&] { stream.finish(); });
    // The consumer is already waiting when finish() comes, so it wakes with no value and the
    // result is empty.
    EXPECT_EQ(runSync(drain(stream)), std::vector<int>{});
    EXPECT_TRUE(terminated);

    AsyncStream<int> idle;
    CancellationSource source;
    QTimer::singleShot(10ms, [&] { source.cancel(); });
    auto next = [](AsyncStream<int> s, CancellationToken t) -> QCoro::Task<std::optional<int>> {
        co_return co_await s.next(t);
    };
    EXPECT_THROW(runSync(next(idle, source.token())), CancelledError);
    // The stream still works after a cancelled wait.
    idle.yield(5);
    EXPECT_EQ(runSync(next(idle, {})), 5);
}

// --- one-shot ---------------------------------------------------------------------

TEST(OneShot, FirstSetWinsAndEveryWaiterSeesIt)
{
    OneShot<int> shot;
    int seen = 0;
    // Each waiter adds what it sees: 21 twice makes 42, and a waiter that saw 99 would spoil the
    // sum.
    auto waiter = [](OneShot<int> s, int *out) -> QCoro::Task<> { *out += *co_await s.wait(); };
    auto a = waiter(shot, &seen);
    auto b = waiter(shot, &seen);
    std::thread([shot]() mutable {
        shot.trySet(21);
        shot.trySet(99);
    }).join();
    ASSERT_TRUE(spinUntil([&] { return seen == 42; }));
    EXPECT_FALSE(shot.trySet(1));
}

TEST(OneShot, TimedWaitAndErrors)
{
    OneShot<int> never;
    // Running out of time is reported as an empty optional, not as an exception.
    auto timed = [](OneShot<int> s) -> QCoro::Task<bool> { co_return (co_await s.wait({}, 10ms)).has_value(); };
    EXPECT_FALSE(runSync(timed(never)));

    OneShot<> failing;
    failing.trySetError(std::make_exception_ptr(std::logic_error("boom")));
    auto plain = [](OneShot<> s) -> QCoro::Task<> { co_await s.wait(); };
    EXPECT_THROW(runSync(plain(failing)), std::logic_error);
}

}  // namespace
