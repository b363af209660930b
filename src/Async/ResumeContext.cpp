#include "Async/ResumeContext.h"

#include <QMetaObject>
#include <QThread>

#include <memory>

ResumeContext ResumeContext::current()
{
    // One plain QObject per thread; it lives in that thread, so queued calls run there.
    thread_local std::unique_ptr<QObject> anchor = std::make_unique<QObject>();
    ResumeContext ctx;
    ctx.m_object = anchor.get();
    return ctx;
}

void ResumeContext::resume(std::coroutine_handle<> handle) const
{
    post([handle] { handle.resume(); });
}

void ResumeContext::post(std::function<void()> fn) const
{
    if (QObject *o = m_object.data())
        QMetaObject::invokeMethod(o, std::move(fn), Qt::QueuedConnection);
}

bool ResumeContext::isCurrentThread() const
{
    QObject *o = m_object.data();
    return o && o->thread() == QThread::currentThread();
}
