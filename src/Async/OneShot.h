// A value (or error) delivered once, awaited by any number of coroutines.
// The first set wins; later sets are ignored. Thread-safe.
// Maps a checked continuation: the producer holds the OneShot, the caller awaits it.
#pragma once

#include "Async/AsyncWaiter.h"

#include <exception>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

template <typename T = void> class OneShot {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::mutex mutex;
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::shared_ptr<detail::WaiterNode>> waiters;
    };

public:
    OneShot() : m_state(std::make_shared<State>()) { }

    template <typename U = T>
    requires(!std::is_void_v<U>) bool trySet(U value) { return finish(Stored(std::move(value)), nullptr); }
    template <typename U = T>
    requires std::is_void_v<U>
    bool trySet() { return finish(Stored{}, nullptr); }
    bool trySetError(std::exception_ptr error) { return finish(std::nullopt, std::move(error)); }

    bool isSet() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->done;
    }

    class Awaiter {
    public:
        Awaiter(std::shared_ptr<State> s, CancellationToken token, std::optional<std::chrono::milliseconds> timeout)
            : m_state(std::move(s)), m_token(std::move(token)), m_timeout(timeout)
        {
        }
        bool await_ready() const
        {
            std::lock_guard lock(m_state->mutex);
            return m_state->done || m_token.isCancelled();
        }
        bool await_suspend(std::coroutine_handle<> h)
        {
            m_node = std::make_shared<detail::WaiterNode>();
            m_node->handle = h;
            m_node->context = ResumeContext::current();
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->done)
                    return false;
                m_state->waiters.push_back(m_node);
            }
            m_arming.arm(m_node, m_token, m_timeout);
            return true;
        }
        // With a timeout: nullopt when the timer won. Without one: the value.
        auto await_resume()
        {
            m_arming.disarm();
            std::unique_lock lock(m_state->mutex);
            const bool done = m_state->done;
            if (!done) {
                lock.unlock();
                if (m_node && m_node->result() == detail::WaitOutcome::TimedOut)
                    return timedOut();
                throw CancelledError();
            }
            if (m_state->error)
                std::rethrow_exception(m_state->error);
            return ready(*m_state->value);
        }

    private:
        auto ready(const Stored &v)
        {
            if constexpr (std::is_void_v<T>)
                return true;
            else
                return std::optional<T>(v);
        }
        auto timedOut()
        {
            if constexpr (std::is_void_v<T>)
                return false;
            else
                return std::optional<T>();
        }
        std::shared_ptr<State> m_state;
        CancellationToken m_token;
        std::optional<std::chrono::milliseconds> m_timeout;
        std::shared_ptr<detail::WaiterNode> m_node;
        detail::WaitArming m_arming;
    };

    // co_await wait(): the value (bool true for void; an optional that is always set otherwise),
    // or the error; CancelledError when the token fires first.
    // co_await wait(token, timeout): false / nullopt when the timeout fires first.
    Awaiter wait(CancellationToken token = {}, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const
    {
        return Awaiter(m_state, std::move(token), timeout);
    }

private:
    bool finish(std::optional<Stored> value, std::exception_ptr error)
    {
        std::vector<std::shared_ptr<detail::WaiterNode>> waiters;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->done)
                return false;
            m_state->done = true;
            m_state->value = std::move(value);
            m_state->error = std::move(error);
            waiters.swap(m_state->waiters);
        }
        for (auto &w : waiters)
            w->complete(detail::WaitOutcome::Ready);
        return true;
    }

    std::shared_ptr<State> m_state;
};
