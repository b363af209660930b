// The store's timeout race: a wait on an outside party (microphone permission, the
// live session, the tool service) against a timer. The timer's win is reported as
// AppStoreError::connectionTimedOut once the cancelled loser has ended, so nothing is
// left running unobserved. An operation that cannot honour its token in time has a
// cut (closing the socket, cutting the microphone) that makes it end: see cutOnCancel,
// and VoiceCallSequencer for the voice controller, whose start ignores cancellation.
// Main thread (the timer runs on the caller's event loop).
#pragma once

#include "Backend/Store/AppStoreError.h"
#include "Async/Outcome.h"
#include "Async/TimeoutRace.h"

#include <chrono>
#include <functional>

namespace StoreTimeouts {

// Returns the operation's result or rethrows its error; the time-out becomes
// AppStoreError::connectionTimedOut. A cancelled caller cancels the operation and gets
// the first outcome it reports (usually CancelledError).
template <typename T>
QCoro::Task<T> withTimeout(std::chrono::milliseconds limit, CancellableOperation<T> operation,
                           CancellationToken caller = {})
{
    QCoro::Task<T> race = ::withTimeout<T>(limit, std::move(operation), std::move(caller));
    Outcome<T> outcome = co_await awaitOutcome<T>(std::move(race));
    if (outcome.template failedWith<TimeoutError>())
        throw AppStoreError::connectionTimedOut();
    if constexpr (std::is_void_v<T>)
        outcome.rethrowIfFailed();
    else
        co_return outcome.take();
}

// Runs task, calling cut once if token fires first (the cut must end the task soon,
// e.g. GeminiLiveSession::close for a connect that has no token of its own). The cut
// runs on the cancelling thread.
template <typename T>
QCoro::Task<T> cutOnCancel(CancellationToken token, std::function<void()> cut, QCoro::Task<T> task)
{
    CancellationRegistration registration = token.onCancel(std::move(cut));
    if constexpr (std::is_void_v<T>)
        co_await std::move(task);
    else {
        T value = co_await std::move(task);
        co_return value;
    }
}

}  // namespace StoreTimeouts
