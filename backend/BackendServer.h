// torvane-backend's server: the account API (POST "/api/app/request-code" and
// "/api/app/verify-code") and the live proxy ("/v1/live/google/<model>") on one
// port of 127.0.0.1, with its users and token hashes in an SQLite file and its
// log in the data folder. Main thread.
#pragma once

#include "AccountApi.h"
#include "AccountDatabase.h"
#include "BackendLog.h"
#include "LiveProxy.h"
#include "SignInCodes.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

class QHttpServer;

class BackendServer {
public:
    struct Options {
        quint16 port = 0;  // 0: any free port
        QString dataFolder;
        QUrl upstreamBaseURL = QUrl(QStringLiteral("wss://generativelanguage.googleapis.com"));
        std::string apiKey;
        std::chrono::seconds codeLifetime{600};
        bool consoleLog = true;
    };

    static constexpr int kListenBacklog = 512;

    explicit BackendServer(Options options);
    ~BackendServer();
    BackendServer(const BackendServer &) = delete;
    BackendServer &operator=(const BackendServer &) = delete;

    // Opens the data folder and starts listening; on failure the text says why.
    bool start(QString *error);
    quint16 port() const { return m_port; }

    BackendLog &log() { return m_log; }
    LiveProxy &liveProxy() { return *m_proxy; }

private:
    void addRoutes();

    Options m_options;
    BackendLog m_log;
    AccountDatabase m_database;
    SignInCodes m_codes;
    AccountApi m_api;
    std::unique_ptr<LiveProxy> m_proxy;
    std::unique_ptr<QHttpServer> m_http;
    quint16 m_port = 0;
};
