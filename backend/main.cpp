// torvane-backend: a small local account service and live voice proxy, so the
// application can be used without the hosted one. The first line on standard
// output is the port it listens on (on 127.0.0.1); sign-in codes are printed on
// the console and in the log file of the data folder.
#include "BackendServer.h"
#include "Platform/TerminationSignals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("torvane-backend"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Local account service and live voice proxy for Torvane, on 127.0.0.1.\n"
                       "The live proxy uses the Gemini API key in the environment variable GEMINI_API_KEY."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: any free port)."),
                                        QStringLiteral("port"), QStringLiteral("8787"));
    const QCommandLineOption dataOption(
        QStringLiteral("data"), QStringLiteral("Data folder (users, token hashes, log)."), QStringLiteral("folder"),
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    const QCommandLineOption upstreamOption(
        QStringLiteral("upstream"), QStringLiteral("Voice service WebSocket base address."), QStringLiteral("url"),
        QStringLiteral("wss://generativelanguage.googleapis.com"));
    const QCommandLineOption lifetimeOption(QStringLiteral("code-lifetime"),
                                            QStringLiteral("Seconds a sign-in code stays valid."),
                                            QStringLiteral("seconds"), QStringLiteral("600"));
    parser.addOptions({portOption, dataOption, upstreamOption, lifetimeOption});
    parser.process(app);

    BackendServer::Options options;
    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "torvane-backend: bad port %s\n", qPrintable(parser.value(portOption)));
        return 2;
    }
    options.port = quint16(port);
    options.dataFolder = parser.value(dataOption);
    options.upstreamBaseURL = QUrl(parser.value(upstreamOption), QUrl::StrictMode);
    const QString scheme = options.upstreamBaseURL.scheme();
    const QHostAddress upstreamHost(options.upstreamBaseURL.host());
    const bool loopback = options.upstreamBaseURL.host() == QLatin1String("localhost") ||
        (!upstreamHost.isNull() && upstreamHost.isLoopback());
    // The API key travels in a header: never over plain text beyond this machine.
    if (!options.upstreamBaseURL.isValid() ||
        !(scheme == QLatin1String("wss") || (scheme == QLatin1String("ws") && loopback))) {
        std::fprintf(stderr, "torvane-backend: the upstream must be a wss:// address (ws:// only on 127.0.0.1): %s\n",
                     qPrintable(parser.value(upstreamOption)));
        return 2;
    }
    const qlonglong lifetime = parser.value(lifetimeOption).toLongLong(&ok);
    if (!ok || lifetime <= 0) {
        std::fprintf(stderr, "torvane-backend: bad code lifetime %s\n", qPrintable(parser.value(lifetimeOption)));
        return 2;
    }
    options.codeLifetime = std::chrono::seconds(lifetime);
    if (const char *key = std::getenv("GEMINI_API_KEY"))
        options.apiKey = key;

    // SIGTERM and SIGINT end the event loop, so the database is closed cleanly.
    onTerminationSignals(&app, [] { QCoreApplication::quit(); });

    BackendServer server(options);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "torvane-backend: %s\n", qPrintable(error));
        return 1;
    }
    // The first line is the port alone, for scripts.
    std::printf("%u\n", unsigned(server.port()));
    std::fflush(stdout);
    server.log().info(QStringLiteral("Listening on 127.0.0.1:%1 (account API http://127.0.0.1:%1, live proxy "
                                     "ws://127.0.0.1:%1); data in %2")
                          .arg(server.port())
                          .arg(options.dataFolder));
    if (options.apiKey.empty())
        server.log().warning(QStringLiteral("GEMINI_API_KEY is not set: the live proxy refuses every socket."));
    return app.exec();
}
