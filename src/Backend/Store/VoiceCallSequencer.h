// Keeps the store's waiting calls into the voice controller (device selection, the
// start family, push-to-talk steps, stops) in the order they were made, each raced
// against its limit.
//
// The controller's start does not react to cancellation, so waiting for it to end
// would keep the caller past its limit. At the deadline the sequencer instead cuts
// the microphone (the cut: VoiceController::stopImmediately with the reason), reports
// AppStoreError::connectionTimedOut at once and lets the abandoned call run to its end
// in the background; it keeps the call slot until then, so the caller's next stop or
// start runs after it and the controller's state agrees with what the store asked last.
// A call still waiting for its slot at the deadline is withdrawn without a cut; a stop
// is not: it runs once the abandoned call has ended, or that call's late start would
// leave the microphone open with nobody left to close it.
//
// A call may bring a preparation (the voice models' one-time load) that runs in its slot before
// it: the limit does not count it. While a preparation runs in the slot, every waiting caller's
// limit starts again once it has ended.
//
// Main thread only.
#pragma once

#include "Backend/Store/AppStoreError.h"
#include "Async/AsyncFifoLock.h"
#include "Async/OneShot.h"
#include "Async/Outcome.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

class VoiceCallSequencer {
public:
    using Cut = std::function<void(const std::string &reason)>;
    template <typename T> using Call = std::function<QCoro::Task<T>()>;

    explicit VoiceCallSequencer(Cut cut) : m_shared(std::make_shared<Shared>(Shared{std::move(cut), 0, {}})) { }

    // Ordered and raced against limit (see above). Rethrows the call's own error.
    // What becomes of a call still waiting for its slot at its deadline.
    enum class Late { withdraw, runLater };

    template <typename T>
    QCoro::Task<T> run(std::chrono::milliseconds limit, std::string cutReason, Call<T> call, Late late = Late::withdraw,
                       Call<void> prepare = {})
    {
        // Nothing of this object is touched after the wait: the store may be gone by then.
        std::shared_ptr<Shared> shared = m_shared;
        auto state = std::make_shared<CallState<T>>();
        CancellationSource slotWait;
        runCall<T>(m_slot, slotWait.token(), std::move(prepare), std::move(call), state, shared);
        const CancellationToken uncancelled;
        bool finished = co_await state->done.wait(uncancelled, limit);
        while (!finished && shared->preparation) {
            const OneShot<> prepared = *shared->preparation;
            co_await prepared.wait();
            finished = co_await state->done.wait(uncancelled, limit);
        }
        if (!finished) {
            if (state->started) {
                ++shared->abandonedCalls;
                if (shared->cut)
                    shared->cut(cutReason);
            } else if (late == Late::withdraw) {
                slotWait.cancel();
            }
            throw AppStoreError::connectionTimedOut();
        }
        if (state->error)
            std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) {
            T value = std::move(*state->value);
            co_return value;
        }
    }

    // Ordered, without a limit (calls that do not wait on the audio system, such as a stop).
    template <typename T> QCoro::Task<T> run(Call<T> call)
    {
        auto state = std::make_shared<CallState<T>>();
        runCall<T>(m_slot, {}, {}, std::move(call), state, m_shared);
        co_await state->done.wait();
        if (state->error)
            std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) {
            T value = std::move(*state->value);
            co_return value;
        }
    }

    // A call holds the slot (possibly one abandoned at its deadline).
    bool isBusy() const { return m_slot->isLocked(); }
    // How many calls were cut at their deadline in this run.
    int abandonedCalls() const { return m_shared->abandonedCalls; }

private:
    template <typename T> struct CallState {
        OneShot<> done;
        bool started = false;
        std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
        std::exception_ptr error;
    };

    struct Shared {
        Cut cut;
        int abandonedCalls = 0;
        // Set while a call's preparation runs in the slot.
        std::optional<OneShot<>> preparation;
    };

    // Detached: holds the slot from the call's start to its end, whoever still waits for it.
    template <typename T>
    static QCoro::Task<> runCall(std::shared_ptr<AsyncFifoLock> slot, CancellationToken slotToken, Call<void> prepare,
                                 Call<T> call, std::shared_ptr<CallState<T>> state, std::shared_ptr<Shared> shared)
    {
        try {
            AsyncFifoLock::Guard guard = co_await slot->lock(slotToken);
            // Handed the slot just as the caller gave up: do not start what nobody waits for.
            slotToken.throwIfCancelled();
            if (prepare) {
                OneShot<> prepared;
                shared->preparation = prepared;
                QCoro::Task<Outcome<>> preparing = awaitOutcome(prepare());
                Outcome<> outcome = co_await std::move(preparing);
                shared->preparation.reset();
                prepared.trySet();
                outcome.rethrowIfFailed();
            }
            state->started = true;
            QCoro::Task<T> task = call();
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                state->value.emplace();
            } else {
                T value = co_await std::move(task);
                state->value.emplace(std::move(value));
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done.trySet();
    }

    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<AsyncFifoLock> m_slot = std::make_shared<AsyncFifoLock>();
};
