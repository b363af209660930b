/*
 * Grants a lock to coroutines in arrival order, with the locked flag and the waiter queue guarded
 * by one mutex. An awaiter takes a free lock at once or queues a node and suspends. Unlocking
 * hands ownership to a queued node, and await_resume() then turns it into a Guard or throws.
 */
#include "Async/AsyncFifoLock.h"

void AsyncFifoLock::State::unlock()
{
    // With A cancelled and B waiting, the first pass pops A, whose complete() returns false, and
    // the second gives B the lock; locked stays true throughout.
    for (;;) {
        std::shared_ptr<detail::WaiterNode> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                locked = false;
                return;
            }
            next = std::move(waiters.front());
            waiters.pop_front();
        }
        // Still locked: ownership moves to the oldest waiter unless it was cancelled meanwhile.
        if (next->complete(detail::WaitOutcome::Ready))
            return;
    }
}

bool AsyncFifoLock::LockAwaiter::await_ready()
{
    if (m_token.isCancelled())
        return true;
    std::lock_guard lock(m_state->mutex);
    if (!m_state->locked && m_state->waiters.empty()) {
        m_state->locked = true;
        m_acquired = true;
        return true;
    }
    return false;
}

bool AsyncFifoLock::LockAwaiter::await_suspend(std::coroutine_handle<> h)
{
    m_node = std::make_shared<detail::WaiterNode>();
    m_node->handle = h;
    m_node->context = ResumeContext::current();
    {
        std::lock_guard lock(m_state->mutex);
        // Checked again under the mutex that guards the push: an unlock since await_ready() would
        // have found no waiter, leaving this node queued with nobody to wake it.
        if (!m_state->locked && m_state->waiters.empty()) {
            m_state->locked = true;
            m_acquired = true;
            return false;
        }
        m_state->waiters.push_back(m_node);
    }
    m_arming.arm(m_node, m_token, std::nullopt);
    return true;
}

AsyncFifoLock::Guard AsyncFifoLock::LockAwaiter::await_resume()
{
    m_arming.disarm();
    if (m_acquired || (m_node && m_node->result() == detail::WaitOutcome::Ready))
        return Guard(m_state);
    if (m_node) {
        std::lock_guard lock(m_state->mutex);
        // Finds nothing if unlock() has already popped the node.
        std::erase(m_state->waiters, m_node);
    }
    throw CancelledError();
}

AsyncFifoLock::Guard AsyncFifoLock::tryLock()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->locked || !m_state->waiters.empty())
        return Guard();
    m_state->locked = true;
    return Guard(m_state);
}

bool AsyncFifoLock::isLocked() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->locked;
}
