// The backend's log: one line per event, on the console (standard output) and
// appended to a log file in its data folder. Sign-in codes are written here on
// purpose (there is no mail server); tokens and the API key never are.
// Main thread.
#pragma once

#include <QFile>
#include <QString>

class BackendLog {
public:
    BackendLog() = default;
    // Appends to path (created when missing); false when it cannot be opened.
    bool open(const QString &path);
    // Console only, with the log file off (tests of the pieces).
    void setConsole(bool on) { m_console = on; }

    void info(const QString &message);
    void warning(const QString &message);

private:
    void write(const char *level, const QString &message);

    QFile m_file;
    bool m_console = true;
};
