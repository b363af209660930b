/*
 * Starts the installed program as a separate process that outlives this one, reports the outcome
 * through the completion before returning, and ends this run by quitting the event loop.
 */
#include "Updates/ProcessUpdateControllerHost.h"

#include <QCoreApplication>
#include <QProcess>

void ProcessUpdateControllerHost::openNewInstance(std::function<void(std::optional<QString> error)> completion)
{
    QProcess process;
    process.setProgram(QString::fromStdString(m_program.string()));
    process.setWorkingDirectory(QString::fromStdString(m_program.parent_path().string()));
    // An empty path is reported as a failure without any attempt to start.
    if (m_program.empty() || !process.startDetached())
        completion(QStringLiteral("cannot start %1: %2").arg(process.program(), process.errorString()));
    else
        completion(std::nullopt);
}

void ProcessUpdateControllerHost::terminate()
{
    QCoreApplication::quit();
}
