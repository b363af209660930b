// First-in-first-out queue of a live session's sends: each operation starts
// only after the one enqueued before it has finished, however that ended.
//
// Lives on its session's thread (the main thread): enqueue and failPending are
// called there. The queue starts every operation itself, from its own driver
// on that thread, so it advances whatever becomes of its callers; a caller only
// awaits the outcome of its own operation.
#pragma once

#include "Async/Cancellation.h"
#include "Async/OneShot.h"

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>

class LiveSendQueue {
public:
    // A plain function that starts the coroutine doing the work.
    using Operation = std::function<QCoro::Task<>()>;

    LiveSendQueue();
    // Fails what has not started (CancelledError); a running operation ends by itself.
    ~LiveSendQueue();
    LiveSendQueue(const LiveSendQueue &) = delete;
    LiveSendQueue &operator=(const LiveSendQueue &) = delete;

    // Runs operation once every operation enqueued before it has ended, unless token was
    // cancelled by its turn (CancelledError, nothing run); returns its outcome.
    QCoro::Task<> enqueue(Operation operation, CancellationToken token = {});

    // Fails every operation that has not started yet with error, at once. The running one, if
    // any, ends by itself; later enqueues run as usual.
    void failPending(std::exception_ptr error);

    // Whether an operation is running or waiting.
    bool isBusy() const;

private:
    struct Entry {
        Operation operation;
        CancellationToken token;
        OneShot<> done;
    };
    struct State {
        std::deque<Entry> pending;
        bool running = false;
    };
    static QCoro::Task<> drive(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};
