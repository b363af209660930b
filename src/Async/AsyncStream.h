// A multi-producer, single-consumer, unbounded stream of values that ends
// normally (finish()) or with an error (finish(error)). Maps an AsyncStream /
// AsyncThrowingStream: producers keep a copy of the stream (it is a handle to
// shared state) and yield from any thread; the one consumer co_awaits next().
//
//   while (auto event = co_await stream.next(token)) { ... }   // nullopt: ended
//
// next() rethrows the finishing error after the buffered values are drained,
// and throws CancelledError when its token fires first.
//
// Always bind the result to a name. GCC 12 miscompiles an unnamed co_await result
// used straight as a condition (`while (co_await s.next())`): the temporary is
// destroyed twice and a later resumption jumps into a freed frame.
#pragma once

#include "Async/AsyncWaiter.h"

#include <deque>
#include <exception>
#include <functional>
#include <mutex>

template <typename T> class AsyncStream {
    struct State {
        std::mutex mutex;
        std::deque<T> buffer;
        bool finished = false;
        std::exception_ptr error;
        std::shared_ptr<detail::WaiterNode> waiter;
        std::function<void()> onTermination;
    };

public:
    AsyncStream() : m_state(std::make_shared<State>()) { }

    // False once the stream has finished (the value is dropped).
    bool yield(T value) const
    {
        std::shared_ptr<detail::WaiterNode> waiter;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->finished)
                return false;
            m_state->buffer.push_back(std::move(value));
            waiter = std::move(m_state->waiter);
        }
        if (waiter)
            waiter->complete(detail::WaitOutcome::Ready);
        return true;
    }

    // Ends the stream; the first finish wins. Buffered values are still delivered.
    void finish(std::exception_ptr error = nullptr) const
    {
        std::shared_ptr<detail::WaiterNode> waiter;
        std::function<void()> onTermination;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->finished)
                return;
            m_state->finished = true;
            m_state->error = std::move(error);
            waiter = std::move(m_state->waiter);
            onTermination = std::move(m_state->onTermination);
        }
        if (waiter)
            waiter->complete(detail::WaitOutcome::Ready);
        if (onTermination)
            onTermination();
    }

    bool isFinished() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->finished;
    }

    // Called once when the stream finishes (for example to unsubscribe its producer).
    void setOnTermination(std::function<void()> fn) const
    {
        std::lock_guard lock(m_state->mutex);
        m_state->onTermination = std::move(fn);
    }

    class NextAwaiter {
    public:
        NextAwaiter(std::shared_ptr<State> s, CancellationToken token)
            : m_state(std::move(s)), m_token(std::move(token))
        {
        }
        bool await_ready() const
        {
            std::lock_guard lock(m_state->mutex);
            return !m_state->buffer.empty() || m_state->finished || m_token.isCancelled();
        }
        bool await_suspend(std::coroutine_handle<> h)
        {
            m_node = std::make_shared<detail::WaiterNode>();
            m_node->handle = h;
            m_node->context = ResumeContext::current();
            {
                std::lock_guard lock(m_state->mutex);
                if (!m_state->buffer.empty() || m_state->finished)
                    return false;
                m_state->waiter = m_node;  // single consumer
            }
            m_arming.arm(m_node, m_token, std::nullopt);
            return true;
        }
        std::optional<T> await_resume()
        {
            m_arming.disarm();
            std::unique_lock lock(m_state->mutex);
            if (!m_state->buffer.empty()) {
                T v = std::move(m_state->buffer.front());
                m_state->buffer.pop_front();
                return v;
            }
            if (m_state->finished) {
                if (m_state->error)
                    std::rethrow_exception(m_state->error);
                return std::nullopt;
            }
            if (m_state->waiter == m_node)
                m_state->waiter.reset();
            throw CancelledError();
        }

    private:
        std::shared_ptr<State> m_state;
        CancellationToken m_token;
        std::shared_ptr<detail::WaiterNode> m_node;
        detail::WaitArming m_arming;
    };

    NextAwaiter next(CancellationToken token = {}) const { return NextAwaiter(m_state, std::move(token)); }

    // Values buffered now (for tests and trace summaries).
    size_t bufferedCount() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->buffer.size();
    }

    // True when no other handle to the stream exists: a producer holding the last one has no consumer left.
    bool isLastHandle() const { return m_state.use_count() == 1; }

    friend bool operator==(const AsyncStream &a, const AsyncStream &b) { return a.m_state == b.m_state; }

private:
    std::shared_ptr<State> m_state;
};
