// Resumes a suspended coroutine on the thread that suspended it, through that
// thread's Qt event loop. Every awaitable of the async toolkit resumes this way,
// so a coroutine never hops threads and a producer never runs consumer code on
// its own stack. Coroutines may only run on threads with a running event loop.
#pragma once

#include <QObject>
#include <QPointer>

#include <coroutine>

class ResumeContext {
public:
    // The context of the calling thread.
    static ResumeContext current();

    // Posts the resumption; never resumes inline. Safe from any thread.
    void resume(std::coroutine_handle<> handle) const;
    // Posts any function to the context's thread.
    void post(std::function<void()> fn) const;

    QObject *object() const { return m_object.data(); }
    bool isCurrentThread() const;

private:
    QPointer<QObject> m_object;
};
