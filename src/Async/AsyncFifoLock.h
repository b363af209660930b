// An asynchronous mutual-exclusion lock with strict first-in-first-out order:
// on unlock, ownership passes straight to the oldest waiter, so a late caller
// can never overtake. Held across co_await (it serialises whole operations,
// such as connect and teardown). Thread-safe.
//
//   auto guard = co_await lock.lock(token);   // released when guard is destroyed
#pragma once

#include "Async/AsyncWaiter.h"

#include <deque>
#include <mutex>

class AsyncFifoLock {
    struct State {
        std::mutex mutex;
        bool locked = false;
        std::deque<std::shared_ptr<detail::WaiterNode>> waiters;
        void unlock();
    };

public:
    AsyncFifoLock() : m_state(std::make_shared<State>()) { }

    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<State> s) : m_state(std::move(s)) { }
        Guard(Guard &&o) noexcept : m_state(std::move(o.m_state)) { }
        Guard &operator=(Guard &&o) noexcept
        {
            if (this != &o) {
                unlock();
                m_state = std::move(o.m_state);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock()
        {
            if (auto s = std::move(m_state))
                s->unlock();
        }
        bool ownsLock() const { return m_state != nullptr; }

    private:
        std::shared_ptr<State> m_state;
    };

    class LockAwaiter {
    public:
        LockAwaiter(std::shared_ptr<State> s, CancellationToken t) : m_state(std::move(s)), m_token(std::move(t)) { }
        bool await_ready();
        bool await_suspend(std::coroutine_handle<> h);
        Guard await_resume();

    private:
        std::shared_ptr<State> m_state;
        CancellationToken m_token;
        std::shared_ptr<detail::WaiterNode> m_node;
        detail::WaitArming m_arming;
        bool m_acquired = false;
    };

    // Throws CancelledError when the token fires before the lock is handed over.
    LockAwaiter lock(CancellationToken token = {}) { return LockAwaiter(m_state, std::move(token)); }
    // Non-blocking attempt.
    Guard tryLock();
    bool isLocked() const;

private:
    std::shared_ptr<State> m_state;
};
