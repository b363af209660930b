/*
 * Retries a socket attempt until one succeeds, the deadline passes or the token fires, and
 * separately waits for a new socket to answer its setup. The retry loop knows nothing of sockets
 * itself: it awaits the attempt it is given, reports each failure and pauses before the next. The
 * setup wait reads messages under a time limit and keeps everything it read, so that nothing sent
 * before the answer is lost.
 */
#include "Live/LiveReconnectLoop.h"

#include "Live/LiveErrorDescription.h"
#include "Live/LiveProtocol.h"
#include "Live/LiveSessionError.h"
#include "Live/LiveTransportError.h"
#include "Async/TimeoutRace.h"

#include <cmath>

namespace {

// Takes its arguments by value because the coroutine frame must own them across each wait.
QCoro::Task<std::vector<JSONValue>> readUntilSetupAnswer(LiveTransportPtr transport, CancellationToken token)
{
    std::vector<JSONValue> messages;
    for (;;) {
        // The receive consumes its token, so each round passes a copy and keeps the original.
        CancellationToken receiveToken = token;
        std::optional<JSONValue> message = co_await transport->receive(std::move(receiveToken));
        if (!message)
            throw LiveTransportError(LiveTransportErrorDomain::transport, LiveTransportErrorCode::closed,
                                     "The WebSocket ended before the service answered the setup");
        // Only the key's presence counts, not its value. It is tested before the message is moved
        // into the list.
        const bool answered = message->objectValue() && (*message)[LiveProtocol::kSetupComplete];
        messages.push_back(std::move(*message));
        if (answered)
            co_return messages;
    }
}

}  // namespace

QCoro::Task<std::vector<JSONValue>>
LiveReconnectLoop::awaitSetupAnswer(LiveTransportPtr transport, Clock::time_point deadline, CancellationToken token)
{
    // Rounded up, so 0.4 ms left becomes 1 ms instead of an early timeout of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    CancellableOperation<std::vector<JSONValue>> read = [transport](CancellationToken t) {
        return readUntilSetupAnswer(transport, std::move(t));
    };
    std::exception_ptr error;
    try {
        // A deadline already passed gives a negative duration, raised to 0 here. Only the timeout
        // is translated below; a closed socket or a cancellation passes through unchanged.
        co_return co_await withTimeout<std::vector<JSONValue>>(std::max(left, std::chrono::milliseconds(0)),
                                                               std::move(read), std::move(token));
    } catch (const TimeoutError &) {
        error = std::make_exception_ptr(LiveTransportError(LiveTransportErrorDomain::transport,
                                                           LiveTransportErrorCode::setupUnanswered,
                                                           "The service did not answer the setup in time"));
    }
    std::rethrow_exception(error);
}

QCoro::Task<std::optional<LiveRestoredSocket>>
LiveReconnectLoop::run(Attempt attempt, Options options, FailureObserver onFailure, CancellationToken token)
{
    std::string lastErrorText = LiveSessionError::notConnected().traceText();
    // A deadline already passed skips the loop, and the error below then carries the notConnected
    // text.
    while (!token.isCancelled() && Clock::now() < options.deadline) {
        std::exception_ptr error;
        try {
            CancellationToken attemptToken = token;
            LiveRestoredSocket restored = co_await attempt(options.deadline, std::move(attemptToken));
            co_return restored;
        } catch (...) {
            error = std::current_exception();
        }
        // A failure after cancellation is not reported to the observer.
        if (token.isCancelled())
            co_return std::nullopt;
        lastErrorText = describeLiveError(error).text;
        if (onFailure)
            onFailure(error, lastErrorText);
        const auto remaining = options.deadline - Clock::now();
        if (remaining <= Clock::duration::zero())
            break;
        // With 200 ms left and a pacing of 500 ms it sleeps 200 ms. Cancellation during the pause
        // is swallowed, because the loop condition sees the token and ends the loop.
        try {
            CancellationToken sleepToken = token;
            co_await sleepFor(
                std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(remaining, options.pacing)),
                std::move(sleepToken));
        } catch (const CancelledError &) {
        }
    }
    // The loop can end by cancellation or by deadline; cancellation takes precedence and is not an
    // error.
    if (token.isCancelled())
        co_return std::nullopt;
    throw LiveSessionError::reconnectTimedOut(lastErrorText);
}
