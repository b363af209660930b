// The attempts of one reconnect of a live session: opens sockets one after
// another, paced, until one has been restored or the deadline has passed. A
// socket counts as restored only once the service has answered its setup, so a
// service that takes the socket and then closes it (a refused key) costs one
// paced attempt, not a reconnect of its own. Lives on its session's thread.
#pragma once

#include "Live/LiveTransport.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A socket that has answered the setup, with the messages it sent up to and including that answer.
struct LiveRestoredSocket {
    LiveTransportPtr transport;
    std::vector<JSONValue> messages;
};

class LiveReconnectLoop {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        Clock::time_point deadline;
        // Longest pause between two failed attempts.
        std::chrono::milliseconds pacing{500};
    };
    // One attempt; fails with the reason the socket could not be restored. It must end by the
    // deadline it is given, or promptly once its token fires.
    using Attempt = std::function<QCoro::Task<LiveRestoredSocket>(Clock::time_point deadline, CancellationToken token)>;
    // Told of every failed attempt, with the error's text.
    using FailureObserver = std::function<void(const std::exception_ptr &error, const std::string &text)>;

    // The restored socket; nothing when the token fired. Fails with
    // LiveSessionError::reconnectTimedOut carrying the last attempt's error text once the deadline
    // has passed (notConnected's text when no attempt could start).
    static QCoro::Task<std::optional<LiveRestoredSocket>> run(Attempt attempt, Options options,
                                                              FailureObserver onFailure, CancellationToken token);

    // Reads a new socket's messages until the one that answers the setup ("setupComplete").
    // Fails with the socket's error, when the socket ends first, or at the deadline.
    static QCoro::Task<std::vector<JSONValue>> awaitSetupAnswer(LiveTransportPtr transport, Clock::time_point deadline,
                                                                CancellationToken token);
};
