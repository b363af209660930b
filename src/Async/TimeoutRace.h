// Timers for coroutines: a cancellable sleep and a timeout race.
//
// withTimeout races an operation against a timer. The operation receives a
// token; when the timer wins, the token fires, withTimeout waits for the
// operation to end (the loser is never left running unobserved) and throws
// TimeoutError. The operation must end promptly once its token fires: abort
// its reply or socket rather than deleting what it awaits (a deleted QObject
// never resumes its awaiter).
//
// Pass the operation as a plain (non-coroutine) lambda that calls a coroutine:
//   co_await withTimeout<Reply>(5s, [this](CancellationToken t) { return fetch(t); });
#pragma once

#include "Async/OneShot.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

// Sleeps on the calling thread's event loop; throws CancelledError when the token fires first.
inline QCoro::Task<> sleepFor(std::chrono::milliseconds duration, CancellationToken token = {})
{
    OneShot<> never;
    co_await never.wait(std::move(token), duration);
}

template <typename T> using CancellableOperation = std::function<QCoro::Task<T>(CancellationToken)>;

namespace detail {

template <typename T> struct RaceResult {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr error;
};

template <typename T> QCoro::Task<> runRaced(QCoro::Task<T> task, std::shared_ptr<RaceResult<T>> result, OneShot<> done)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result->value.emplace();
        } else {
            result->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        result->error = std::current_exception();
    }
    done.trySet();
}

}  // namespace detail

template <typename T>
QCoro::Task<T> withTimeout(std::chrono::milliseconds timeout, CancellableOperation<T> operation,
                           CancellationToken token = {})
{
    CancellationSource source(token);
    OneShot<> done;
    auto result = std::make_shared<detail::RaceResult<T>>();
    detail::runRaced<T>(operation(source.token()), result, done);

    const bool finished = co_await done.wait({}, timeout);
    if (!finished) {
        source.cancel();
        co_await done.wait();
        throw TimeoutError();
    }
    if (result->error)
        std::rethrow_exception(result->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*result->value);
}
