// The first-in-first-out send queue.
#include "Live/LiveSendQueue.h"
#include "support/AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace std::chrono_literals;
using testing_support::spinUntil;

namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

// Logs its start, parks on the gate until the test calls trySet, then logs its end and throws if
// asked to. A start line with no end line therefore means the operation is running and held.
QCoro::Task<> gated(Log log, std::string name, OneShot<> gate, bool fail)
{
    log->push_back(name + " start");
    co_await gate.wait();
    log->push_back(name + " end");
    if (fail)
        throw std::runtime_error(name + " failed");
}

// Enqueues one gated operation and logs how the await ended: ok, cancelled or error. A QCoro task
// starts running when called, so the tests call this without awaiting it, and the order of calls
// is the order of enqueueing. The queue is taken by reference and must outlive the coroutine. The
// counter goes up after the outcome line on all three paths, so a test that waits for it also has
// that line in the log.
QCoro::Task<> caller(LiveSendQueue &queue, Log log, std::string name, OneShot<> gate, bool fail,
                     CancellationToken token, std::shared_ptr<int> finished)
{
    try {
        // The lambda copies its captures and gated takes them by value, so the running operation
        // depends on no local of this coroutine.
        LiveSendQueue::Operation operation = [log, name, gate, fail] { return gated(log, name, gate, fail); };
        co_await queue.enqueue(std::move(operation), std::move(token));
        log->push_back(name + " ok");
    } catch (const CancelledError &) {
        log->push_back(name + " cancelled");
    } catch (const std::exception &) {
        log->push_back(name + " error");
    }
    ++*finished;
}

TEST(LiveSendQueue, OperationsRunOneAfterAnotherInOrderWhateverTheirOutcome)
{
    LiveSendQueue queue;
    auto log = std::make_shared<std::vector<std::string>>();
    auto finished = std::make_shared<int>(0);
    OneShot<> a, b, c, d;
    CancellationSource cancelC;
    caller(queue, log, "A", a, false, {}, finished);
    caller(queue, log, "B", b, true, {}, finished);
    caller(queue, log, "C", c, false, cancelC.token(), finished);
    caller(queue, log, "D", d, false, {}, finished);
    EXPECT_TRUE(queue.isBusy());

    // C is cancelled before its turn: it still waits for B, then fails without running.
    cancelC.cancel();
    // Gives a premature cancellation or start the time to show up in the log before the check that
    // only A has started.
    testing_support::spinFor(20ms);
    EXPECT_EQ(*log, (std::vector<std::string>{"A start"}));
    a.trySet();
    ASSERT_TRUE(spinUntil([&] { return log->size() >= 4; }));
    // The queue goes on from its own driver: B starts before A's caller has heard back.
    EXPECT_EQ(*log, (std::vector<std::string>{"A start", "A end", "B start", "A ok"}));
    b.trySet();
    // The three are A, B and C. D is already running by now but held at its gate, so the count
    // stays at 3 until d is set.
    ASSERT_TRUE(spinUntil([&] { return *finished == 3; }));
    d.trySet();
    ASSERT_TRUE(spinUntil([&] { return *finished == 4; }));
    // There is no "C start" line and gate c is never set: the cancelled operation gives up its
    // turn without its body being run.
    EXPECT_EQ(*log,
              (std::vector<std::string>{"A start", "A end", "B start", "A ok", "B end", "D start", "B error",
                                        "C cancelled", "D end", "D ok"}));
    EXPECT_FALSE(queue.isBusy());
}

TEST(LiveSendQueue, FailPendingReleasesEveryWaitingOperationAtOnceAndTheQueueGoesOn)
{
    LiveSendQueue queue;
    auto log = std::make_shared<std::vector<std::string>>();
    auto finished = std::make_shared<int>(0);
    OneShot<> a, b, c, d;
    caller(queue, log, "A", a, false, {}, finished);
    caller(queue, log, "B", b, false, {}, finished);
    caller(queue, log, "C", c, false, {}, finished);
    // A never ends on its own here; B and C must not wait for it.
    queue.failPending(std::make_exception_ptr(std::runtime_error("closed")));
    ASSERT_TRUE(spinUntil([&] { return *finished == 2; }));
    EXPECT_EQ(*log, (std::vector<std::string>{"A start", "B error", "C error"}));
    caller(queue, log, "D", d, false, {}, finished);
    // D's gate opens before A's, yet "D start" must still follow "A end": the order comes from the
    // queue and not from the gates. With its gate already open, D runs straight through, so both
    // its lines precede "A ok".
    d.trySet();
    a.trySet();
    ASSERT_TRUE(spinUntil([&] { return *finished == 4; }));
    EXPECT_EQ(*log,
              (std::vector<std::string>{"A start", "B error", "C error", "A end", "D start", "D end", "A ok", "D ok"}));
    EXPECT_FALSE(queue.isBusy());
}

}  // namespace
