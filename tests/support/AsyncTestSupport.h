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

namespace testing_support {

using namespace std::chrono_literals;

// Ends the process with a message (a hung coroutine cannot be unwound).
[[noreturn]] void watchdogExpired(const char *what);

// Spins the event loop until done() or the deadline; false on timeout.
bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 10s);
// Spins the event loop for a while.
void spinFor(std::chrono::milliseconds duration);

template <typename T>
QCoro::Task<> captureInto(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out, std::shared_ptr<std::exception_ptr> err,
                          std::shared_ptr<bool> done)
{
    try {
        out->emplace(co_await std::move(task));
    } catch (...) {
        *err = std::current_exception();
    }
    *done = true;
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::shared_ptr<std::exception_ptr> err, std::shared_ptr<bool> done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *err = std::current_exception();
    }
    *done = true;
}

// Runs the task to its end and returns its value (rethrowing its error).
template <typename T>
T runSync(QCoro::Task<T> task, std::chrono::milliseconds watchdog = 20s)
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

// A temporary directory removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace testing_support
