// Cooperative cancellation for coroutines. QCoro tasks cannot be stopped from
// outside, so an operation that may be abandoned takes a CancellationToken and
// ends itself (aborting its reply, socket or wait) once the token fires.
// Thread-safe: cancel() and the token may be used from any thread.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Thrown by toolkit awaitables when their token fires.
class CancelledError : public std::exception {
public:
    const char *what() const noexcept override { return "Operation cancelled"; }
};

// Thrown by withTimeout when the timer wins the race.
class TimeoutError : public std::exception {
public:
    const char *what() const noexcept override { return "Operation timed out"; }
};

namespace detail {
struct CancellationState {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    uint64_t nextId = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
};
}  // namespace detail

class CancellationRegistration;

class CancellationToken {
public:
    // A token that never fires.
    CancellationToken() = default;

    bool isCancelled() const { return m_state && m_state->cancelled.load(std::memory_order_acquire); }
    bool canBeCancelled() const { return m_state != nullptr; }
    void throwIfCancelled() const
    {
        if (isCancelled())
            throw CancelledError();
    }

    // Runs callback once when cancelled (at once, inline, if already cancelled). The callback runs
    // on the cancelling thread and must only post work or flip flags. Dropping the registration
    // unregisters it.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> s) : m_state(std::move(s)) { }
    std::shared_ptr<detail::CancellationState> m_state;
};

class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(std::weak_ptr<detail::CancellationState> s, uint64_t id) : m_state(std::move(s)), m_id(id)
    {
    }
    CancellationRegistration(CancellationRegistration &&o) noexcept : m_state(std::move(o.m_state)), m_id(o.m_id)
    {
        o.m_id = 0;
    }
    CancellationRegistration &operator=(CancellationRegistration &&o) noexcept;
    CancellationRegistration(const CancellationRegistration &) = delete;
    CancellationRegistration &operator=(const CancellationRegistration &) = delete;
    ~CancellationRegistration() { reset(); }
    void reset();

private:
    std::weak_ptr<detail::CancellationState> m_state;
    uint64_t m_id = 0;
};

// Owns the right to cancel. A source linked to a parent token is cancelled with it.
class CancellationSource {
public:
    CancellationSource();
    explicit CancellationSource(const CancellationToken &parent);

    CancellationToken token() const { return CancellationToken(m_state); }
    void cancel() const;
    bool isCancelled() const { return m_state->cancelled.load(std::memory_order_acquire); }

private:
    std::shared_ptr<detail::CancellationState> m_state;
    std::shared_ptr<CancellationRegistration> m_parentLink;
};
