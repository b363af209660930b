/*
 * Builds each line once, with a UTC time and a level, and sends the same bytes to the console and
 * the file.
 */
#include "BackendLog.h"

#include <QDateTime>

#include <cstdio>

bool BackendLog::open(const QString &path)
{
    m_file.setFileName(path);
    return m_file.open(QIODevice::Append | QIODevice::Text);
}

void BackendLog::info(const QString &message)
{
    write("info", message);
}

void BackendLog::warning(const QString &message)
{
    write("warning", message);
}

void BackendLog::write(const char *level, const QString &message)
{
    const QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' + level + ' ' +
        message.toUtf8() + '\n';
    if (m_console) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
    }
    // Until open has succeeded, messages go to the console alone; flushing each line makes it
    // visible at once.
    if (m_file.isOpen()) {
        m_file.write(line);
        m_file.flush();
    }
}
