#include "Live/LiveSendQueue.h"

LiveSendQueue::LiveSendQueue() : m_state(std::make_shared<State>())
{
}

QCoro::Task<> LiveSendQueue::enqueue(Operation operation, CancellationToken token)
{
    return run(m_state, std::move(operation), std::move(token));
}

QCoro::Task<> LiveSendQueue::run(std::shared_ptr<State> state, Operation operation, CancellationToken token)
{
    std::optional<OneShot<>> previous;
    OneShot<> finished;
    uint64_t id = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->tail)
            previous = state->tail->finished;
        id = state->nextId++;
        state->tail = State::Tail{id, finished};
    }

    std::exception_ptr error;
    // The predecessor is awaited even by a cancelled caller, so order never breaks.
    if (previous)
        co_await previous->wait();
    try {
        token.throwIfCancelled();
        co_await operation();
    } catch (...) {
        error = std::current_exception();
    }
    finished.trySet();
    {
        std::lock_guard lock(state->mutex);
        if (state->tail && state->tail->id == id)
            state->tail.reset();
    }
    if (error)
        std::rethrow_exception(error);
}

bool LiveSendQueue::isBusy() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->tail.has_value();
}
