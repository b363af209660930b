// First-in-first-out queue of a live session's sends: each operation starts
// only after the one enqueued before it has finished, however that ended.
// Thread-safe; the operations run on their callers' threads.
#pragma once

#include "Async/Cancellation.h"
#include "Async/OneShot.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class LiveSendQueue {
public:
    // A plain function that starts the coroutine doing the work.
    using Operation = std::function<QCoro::Task<>()>;

    LiveSendQueue();

    // Waits for the previously enqueued operation to end (ignoring its outcome), then runs
    // operation, unless token was cancelled by then (CancelledError, nothing run).
    QCoro::Task<> enqueue(Operation operation, CancellationToken token = {});

    // Whether an operation is enqueued and has not finished.
    bool isBusy() const;

private:
    struct State {
        mutable std::mutex mutex;
        uint64_t nextId = 1;
        struct Tail {
            uint64_t id;
            OneShot<> finished;
        };
        std::optional<Tail> tail;
    };
    static QCoro::Task<> run(std::shared_ptr<State> state, Operation operation, CancellationToken token);

    std::shared_ptr<State> m_state;
};
