// Replaces this process's environment for a test's length (children inherit it) and
// puts the old one back. Test support; main thread.
#pragma once

#include <QProcessEnvironment>

class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const QProcessEnvironment &environment)
        : m_saved(QProcessEnvironment::systemEnvironment())
    {
        apply(environment);
    }
    ~ScopedEnvironment() { apply(m_saved); }

    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    static void apply(const QProcessEnvironment &environment)
    {
        for (const QString &key : QProcessEnvironment::systemEnvironment().keys())
            if (!environment.contains(key))
                qunsetenv(key.toLocal8Bit().constData());
        for (const QString &key : environment.keys())
            qputenv(key.toLocal8Bit().constData(), environment.value(key).toLocal8Bit());
    }
    QProcessEnvironment m_saved;
};
