/*
 * Runs the backend as a child process and learns what it did from its output alone. start()
 * launches it and spins the event loop until drain() has found the port; drain() cuts the raw
 * bytes into lines, and the code lookups read those lines afresh on each call. stop() ends the
 * program and judges the run by its exit and its output. The lines last until the next start(), so
 * they can still be read after a stop.
 */
#include "support/backend/BackendProcess.h"

#include "support/AsyncTestSupport.h"

#include <QRegularExpression>

BackendProcess::~BackendProcess()
{
    stop();
}

QString BackendProcess::executable()
{
    return QStringLiteral(TORVANE_BACKEND_EXECUTABLE);
}

bool BackendProcess::start(const Options &options, std::chrono::milliseconds timeout)
{
    m_buffer.clear();
    m_lines.clear();
    // With the old port left in place, a restart would take it for the new one and return before
    // the program is listening.
    m_port = 0;
    QStringList arguments{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), options.dataFolder};
    if (!options.upstream.isEmpty())
        arguments << QStringLiteral("--upstream") << options.upstream.toString();
    if (options.codeLifetimeSeconds)
        arguments << QStringLiteral("--code-lifetime") << QString::number(*options.codeLifetimeSeconds);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A key in the developer's own environment would otherwise reach the program and a test
    // without a key would not be one.
    environment.remove(QStringLiteral("GEMINI_API_KEY"));
    if (options.apiKey)
        environment.insert(QStringLiteral("GEMINI_API_KEY"), QString::fromStdString(*options.apiKey));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(executable(), arguments);
    if (!m_process.waitForStarted(5000))
        return false;
    // The result is not needed: the port tells success from a timeout or an early exit.
    testing_support::spinUntil(
        [this] {
            drain();
            return m_port != 0 || m_process.state() != QProcess::Running;
        },
        timeout);
    return m_port != 0;
}

bool BackendProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    m_process.terminate();
    // A program that had to be killed is not clean, whatever its exit status says afterwards.
    bool clean = m_process.waitForFinished(10000);
    if (!clean) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    drain();
    // The last piece may lack a line break; it is added here so the sanitizer search below covers
    // it.
    m_lines << QString::fromUtf8(m_buffer);
    m_buffer.clear();
    clean = clean && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0 &&
        !m_lines.join(QLatin1Char('\n')).contains(QLatin1String("Sanitizer"));
    return clean;
}

QUrl BackendProcess::accountURL() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

QUrl BackendProcess::proxyURL() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_port));
}

void BackendProcess::drain()
{
    m_buffer += m_process.readAll();
    qsizetype newline;
    while ((newline = m_buffer.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_buffer.left(newline));
        m_buffer.remove(0, newline + 1);
        // Until the port is known, a line that is not a number from 1 to 65535 is kept as ordinary
        // output; afterwards a bare number is ordinary too.
        if (m_port == 0) {
            bool ok = false;
            const uint port = line.trimmed().toUInt(&ok);
            if (ok && port > 0 && port <= 65535) {
                m_port = quint16(port);
                continue;
            }
        }
        m_lines << line;
    }
}

QStringList BackendProcess::lines()
{
    drain();
    return m_lines;
}

QString BackendProcess::output()
{
    return lines().join(QLatin1Char('\n'));
}

std::vector<std::pair<std::string, std::string>> BackendProcess::codes()
{
    static const QRegularExpression pattern(QStringLiteral("Sign-in code for (\\S+): (\\d{6})"));
    std::vector<std::pair<std::string, std::string>> codes;
    for (const QString &line : lines()) {
        const QRegularExpressionMatch match = pattern.match(line);
        if (match.hasMatch())
            codes.emplace_back(match.captured(1).toStdString(), match.captured(2).toStdString());
    }
    return codes;
}

std::optional<std::string> BackendProcess::codeFor(const std::string &email, int count,
                                                   std::chrono::milliseconds timeout)
{
    std::optional<std::string> code;
    testing_support::spinUntil(
        [&] {
            // codes() gives the whole list on each pass, so the count starts again from 0, and the
            // last match left in code is the newest.
            int seen = 0;
            for (const auto &[address, value] : codes()) {
                if (address == email) {
                    ++seen;
                    code = value;
                }
            }
            return seen >= count;
        },
        timeout);
    return code;
}
