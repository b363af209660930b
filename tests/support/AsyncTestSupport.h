// Runs coroutines to completion in tests on the main thread's event loop, with a
// watchdog: a test that hangs fails loudly instead of stalling the suite.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

// Ends the process with a message (a hung coroutine cannot be unwound).
[[noreturn]] void watchdogExpired(const char *what);

// Spins the event loop until done() or the deadline; false on timeout.
bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 10s);
// Spins the event loop for a while.
void spinFor(std::chrono::milliseconds duration);

template <typename T>
QCoro::Task<> captureInto(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out,
                          std::shared_ptr<std::exception_ptr> err, std::shared_ptr<bool> done)
{
    try {
        out->emplace(co_await std::move(task));
    } catch (...) {
        *err = std::current_exception();
    }
    *done = true;
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::shared_ptr<std::exception_ptr> err,
                                 std::shared_ptr<bool> done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *err = std::current_exception();
    }
    *done = true;
}

// Runs the task to its end and returns its value (rethrowing its error).
template <typename T> T runSync(QCoro::Task<T> task, std::chrono::milliseconds watchdog = 20s)
{
    auto out = std::make_shared<std::optional<T>>();
    auto err = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    captureInto<T>(std::move(task), out, err, done);
    if (!spinUntil([&] { return *done; }, watchdog))
        watchdogExpired("runSync");
    if (*err)
        std::rethrow_exception(*err);
    return std::move(**out);
}

inline void runSync(QCoro::Task<> task, std::chrono::milliseconds watchdog = 20s)
{
    auto err = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    captureVoid(std::move(task), err, done);
    if (!spinUntil([&] { return *done; }, watchdog))
        watchdogExpired("runSync");
    if (*err)
        std::rethrow_exception(*err);
}

// A task started now whose value is taken later, so a test can hold several calls open at once.
template <typename T> class Running {
public:
    explicit Running(QCoro::Task<T> task, std::chrono::milliseconds watchdog = 20s, const char *what = "Running::get")
        : m_watchdog(watchdog), m_what(what)
    {
        captureInto<T>(std::move(task), m_out, m_error, m_done);
    }
    bool done() const { return *m_done; }
    // Waits for the end and returns the value, or rethrows the task's error.
    T get()
    {
        if (!spinUntil([this] { return *m_done; }, m_watchdog))
            watchdogExpired(m_what);
        if (*m_error)
            std::rethrow_exception(*m_error);
        return **m_out;
    }

private:
    std::chrono::milliseconds m_watchdog;
    const char *m_what;
    std::shared_ptr<std::optional<T>> m_out = std::make_shared<std::optional<T>>();
    std::shared_ptr<std::exception_ptr> m_error = std::make_shared<std::exception_ptr>();
    std::shared_ptr<bool> m_done = std::make_shared<bool>(false);
};

// A temporary directory removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// The process ids of pid's direct children (from /proc; empty when it has none or is gone).
std::vector<qint64> childProcesses(qint64 pid);

}  // namespace testing_support
