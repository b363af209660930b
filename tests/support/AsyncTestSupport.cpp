#include "support/AsyncTestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace testing_support {

void watchdogExpired(const char *what)
{
    std::fprintf(stderr, "watchdog: %s did not finish in time\n", what);
    std::fflush(stderr);
    std::_Exit(3);
}

// processEvents() with a time limit never waits for events (alone it spun a core in every waiting
// test); the blocking form waits, and a ticking timer wakes it to look at the clock and condition.
bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(10);
    while (!done()) {
        if (timer.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // Then what that set off (a coroutine resumed by a posted call posts its next step).
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(5);
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "torvane-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        std::abort();
    m_path = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::vector<qint64> childProcesses(qint64 pid)
{
    std::vector<qint64> children;
    QFile file(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray &text : file.readAll().split(' '))
            if (!text.trimmed().isEmpty())
                children.push_back(text.trimmed().toLongLong());
    return children;
}

}  // namespace testing_support
