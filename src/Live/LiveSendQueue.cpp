/*
 * Runs queued sends one at a time through a single driver coroutine, which the first enqueue on an
 * idle queue starts and which ends once nothing is pending.
 */
#include "Live/LiveSendQueue.h"

LiveSendQueue::LiveSendQueue() : m_state(std::make_shared<State>())
{
}

LiveSendQueue::~LiveSendQueue()
{
    // The driver holds its own reference to the state, so a running operation can finish after the
    // queue is gone.
    failPending(std::make_exception_ptr(CancelledError()));
}

QCoro::Task<> LiveSendQueue::enqueue(Operation operation, CancellationToken token)
{
    OneShot<> done;
    m_state->pending.push_back(Entry{std::move(operation), std::move(token), done});
    if (!m_state->running) {
        m_state->running = true;
        // Runs inline up to the operation's first wait: an idle queue adds no hop.
        drive(m_state);
    }
    co_await done.wait();
}

QCoro::Task<> LiveSendQueue::drive(std::shared_ptr<State> state)
{
    while (!state->pending.empty()) {
        // Removed before it runs, so failPending cannot reach the running entry.
        Entry entry = std::move(state->pending.front());
        state->pending.pop_front();
        std::exception_ptr error;
        try {
            entry.token.throwIfCancelled();
            co_await entry.operation();
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            entry.done.trySetError(error);
        else
            entry.done.trySet();
    }
    state->running = false;
}

void LiveSendQueue::failPending(std::exception_ptr error)
{
    // Taken out first, so an operation enqueued while the waiters are being told is not failed
    // with them.
    std::deque<Entry> pending = std::move(m_state->pending);
    m_state->pending.clear();
    for (auto &entry : pending)
        entry.done.trySetError(error);
}

bool LiveSendQueue::isBusy() const
{
    return m_state->running || !m_state->pending.empty();
}
