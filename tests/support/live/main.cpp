// gemini-live-standin: the loopback stand-in of the Gemini Live service as a
// program, for trying the application by hand. Point the application at it with
// TORVANE_LIVE_PROXY_URL=ws://127.0.0.1:<port> and sign in with any token the
// stand-in was given (--token).
#include "support/live/GeminiLiveStandIn.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv)
{
    // By default a write to a socket or pipe whose other end is gone kills the process; ignored,
    // it becomes an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gemini-live-standin"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Loopback stand-in of the Gemini Live service and its proxy."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: any)."),
                                        QStringLiteral("port"), QStringLiteral("8765"));
    const QCommandLineOption tokenOption(QStringLiteral("token"), QStringLiteral("Login token the proxy accepts."),
                                         QStringLiteral("token"));
    const QCommandLineOption keyOption(QStringLiteral("api-key"), QStringLiteral("API key the direct road accepts."),
                                       QStringLiteral("key"));
    const QCommandLineOption modelOption(QStringLiteral("model"), QStringLiteral("Live model name."),
                                         QStringLiteral("model"), QStringLiteral("gemini-3.1-flash-live-preview"));
    parser.addOptions({portOption, tokenOption, keyOption, modelOption});
    parser.addPositionalArgument(QStringLiteral("script"), QStringLiteral("JSON script of server steps (optional)."));
    parser.process(app);

    GeminiLiveStandIn::Options options;
    options.verbose = true;
    options.model = parser.value(modelOption).toStdString();
    // Without the option the default from Options stays; value() would give an empty string and
    // overwrite it.
    if (parser.isSet(tokenOption))
        options.token = parser.value(tokenOption).toStdString();
    if (parser.isSet(keyOption))
        options.apiKey = parser.value(keyOption).toStdString();
    GeminiLiveStandIn standIn(options);

    // Stays empty without a script argument. An empty file ends up the same way, so both play
    // conversationScript().
    QByteArray script;
    if (!parser.positionalArguments().isEmpty()) {
        QFile file(parser.positionalArguments().first());
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
            return 2;
        }
        script = file.readAll();
    }
    try {
        standIn.loadScript(script.isEmpty()
                               ? GeminiLiveStandIn::conversationScript()
                               : JSONValue::decode(std::string_view(script.constData(), size_t(script.size()))));
    } catch (const JSONDecodingError &e) {
        std::fprintf(stderr, "bad script: %s\n", e.what());
        return 2;
    }

    bool ok = false;
    // The range is checked before the narrowing cast: quint16(65536) would be 0, which means any
    // free port.
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535 || !standIn.listen(quint16(port))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", qPrintable(parser.value(portOption)));
        return 1;
    }
    // The address is read after listen(), so port 0 prints the port really taken. The flush
    // matters when stdout is a pipe, since exec() blocks with the text still buffered.
    std::printf("Listening on %s (model %s)\n", qPrintable(standIn.baseURL().toString()), options.model.c_str());
    std::printf("Run the application with TORVANE_LIVE_PROXY_URL=%s\n", qPrintable(standIn.baseURL().toString()));
    std::fflush(stdout);
    return app.exec();
}
