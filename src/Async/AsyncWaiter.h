// Building block of the toolkit's awaitables: one suspended coroutine that is
// resumed exactly once, by whichever comes first of its producer, its
// cancellation token or its timer. Resumption is always posted to the
// waiting thread (ResumeContext).
#pragma once

#include "Async/Cancellation.h"
#include "Async/ResumeContext.h"

#include <QTimer>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

namespace detail {

enum class WaitOutcome : int { Pending = 0, Ready = 1, Cancelled = 2, TimedOut = 3 };

struct WaiterNode {
    std::coroutine_handle<> handle;
    ResumeContext context;
    std::atomic<int> outcome{int(WaitOutcome::Pending)};

    // First caller wins and schedules the resumption; later calls return false.
    bool complete(WaitOutcome o)
    {
        int expected = int(WaitOutcome::Pending);
        if (!outcome.compare_exchange_strong(expected, int(o), std::memory_order_acq_rel))
            return false;
        context.resume(handle);
        return true;
    }
    bool isPending() const { return outcome.load(std::memory_order_acquire) == int(WaitOutcome::Pending); }
    WaitOutcome result() const { return WaitOutcome(outcome.load(std::memory_order_acquire)); }
};

// Arms cancellation and an optional timer for a node about to suspend. disarm() at
// resumption drops both, so a finished wait leaves no timer behind until its timeout.
struct WaitArming {
    CancellationRegistration registration;
    std::unique_ptr<QTimer> timer;

    void arm(const std::shared_ptr<WaiterNode> &node, const CancellationToken &token,
             std::optional<std::chrono::milliseconds> timeout)
    {
        std::weak_ptr<WaiterNode> weak = node;
        if (token.canBeCancelled()) {
            registration = token.onCancel([weak] {
                if (auto n = weak.lock())
                    n->complete(WaitOutcome::Cancelled);
            });
        }
        if (timeout) {
            // Created on the waiting thread, which also resumes and disarms.
            timer = std::make_unique<QTimer>();
            timer->setSingleShot(true);
            // As QTimer::singleShot chooses: never early for short waits.
            timer->setTimerType(*timeout >= std::chrono::seconds(2) ? Qt::CoarseTimer : Qt::PreciseTimer);
            QObject::connect(timer.get(), &QTimer::timeout, [weak] {
                if (auto n = weak.lock())
                    n->complete(WaitOutcome::TimedOut);
            });
            timer->start(*timeout);
        }
    }
    void disarm()
    {
        registration.reset();
        timer.reset();
    }
};

}  // namespace detail
