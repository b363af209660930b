// Runs the real torvane-backend program on a free port of 127.0.0.1 for tests:
// reads its port from the first output line, keeps every later line, and finds
// the sign-in codes it prints. The data folder outlives a restart (same folder).
// Main thread (needs its event loop running).
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class BackendProcess {
public:
    struct Options {
        QString dataFolder;  // required
        QUrl upstream;  // empty: the program's default
        std::optional<std::string> apiKey;  // GEMINI_API_KEY; nothing: unset
        std::optional<int> codeLifetimeSeconds;
    };

    static QString executable();

    BackendProcess() = default;
    ~BackendProcess();
    BackendProcess(const BackendProcess &) = delete;
    BackendProcess &operator=(const BackendProcess &) = delete;

    // Starts the program and waits for its port; false (with output() telling why) on failure.
    bool start(const Options &options, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Ends it (SIGTERM, then SIGKILL) and waits. True when it exited by itself with status 0 and
    // reported no sanitizer error (a crash or leak in the backend fails the caller's test).
    bool stop();
    bool running() const { return m_process.state() == QProcess::Running; }

    quint16 port() const { return m_port; }
    QUrl accountURL() const;  // http://127.0.0.1:<port>
    QUrl proxyURL() const;  // ws://127.0.0.1:<port>

    // Every output line so far (standard output and error).
    QStringList lines();
    QString output();
    // The newest code printed for the address once at least count codes were printed for it
    // (waiting up to timeout); nothing when they do not come.
    std::optional<std::string> codeFor(const std::string &email, int count = 1,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Every code printed so far, as (address, code) in order.
    std::vector<std::pair<std::string, std::string>> codes();

private:
    void drain();

    QProcess m_process;
    QByteArray m_buffer;
    QStringList m_lines;
    quint16 m_port = 0;
};
