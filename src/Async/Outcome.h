// Awaits a task and gives back its value or its error, so callers can branch on a
// failure without a co_await inside a catch block. Header-only; any thread.
#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

template <typename T = void> class Outcome {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    static Outcome success(Stored value = {}) { return Outcome(std::move(value), nullptr); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::nullopt, std::move(error)); }

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    const std::exception_ptr &error() const { return m_error; }

    // The value; rethrows the error when there is one.
    template <typename U = T>
    requires(!std::is_void_v<U>) U &value()
    {
        rethrowIfFailed();
        return *m_value;
    }
    template <typename U = T>
    requires(!std::is_void_v<U>) U take()
    {
        rethrowIfFailed();
        return std::move(*m_value);
    }
    void rethrowIfFailed() const
    {
        if (m_error)
            std::rethrow_exception(m_error);
    }

    // Whether the error is of type E (false on success).
    template <typename E> bool failedWith() const { return errorAs<E>().has_value(); }
    template <typename E> std::optional<E> errorAs() const
    {
        if (!m_error)
            return std::nullopt;
        try {
            std::rethrow_exception(m_error);
        } catch (const E &e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }

private:
    Outcome(std::optional<Stored> value, std::exception_ptr error)
        : m_value(std::move(value)), m_error(std::move(error))
    {
    }

    std::optional<Stored> m_value;
    std::exception_ptr m_error;
};

// The task is taken by value so it lives in this coroutine's frame while awaited.
template <typename T> QCoro::Task<Outcome<T>> awaitOutcome(QCoro::Task<T> task)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return Outcome<T>::success();
        } else {
            T value = co_await std::move(task);
            co_return Outcome<T>::success(std::move(value));
        }
    } catch (...) {
        co_return Outcome<T>::failure(std::current_exception());
    }
}
