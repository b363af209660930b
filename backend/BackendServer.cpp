#include "BackendServer.h"

#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QTcpServer>
#include <QWebSocket>

namespace {

QHttpServerResponse jsonResponse(const AccountApi::Answer &answer)
{
    return QHttpServerResponse(QByteArrayLiteral("application/json"), answer.body,
                               QHttpServerResponder::StatusCode(answer.status));
}

}  // namespace

BackendServer::BackendServer(Options options)
    : m_options(std::move(options)), m_codes(SignInCodes::Settings{m_options.codeLifetime, 5}),
      m_api(m_database, m_codes, m_log)
{
    m_log.setConsole(m_options.consoleLog);
}

BackendServer::~BackendServer() = default;

bool BackendServer::start(QString *error)
{
    if (!QDir().mkpath(m_options.dataFolder)) {
        *error = QStringLiteral("cannot create the data folder ") + m_options.dataFolder;
        return false;
    }
    // The log holds sign-in codes: only this user may read the folder.
    QFile::setPermissions(m_options.dataFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QDir data(m_options.dataFolder);
    if (!m_log.open(data.filePath(QStringLiteral("torvane-backend.log")))) {
        *error = QStringLiteral("cannot write the log file in ") + m_options.dataFolder;
        return false;
    }
    if (!m_database.open(data.filePath(QStringLiteral("accounts.sqlite")), error))
        return false;

    m_proxy = std::make_unique<LiveProxy>(
        LiveProxy::Settings{m_options.upstreamBaseURL, m_options.apiKey},
        [this](const QByteArray &token) { return m_database.accountForToken(token).has_value(); }, m_log);
    m_http = std::make_unique<QHttpServer>();
    addRoutes();
    // Our own listening socket: a burst of sign-ins must not overflow the kernel's accept queue
    // (Qt's default of 50 makes the rest retry after a second).
    auto *tcp = new QTcpServer(m_http.get());
    tcp->setListenBacklogSize(kListenBacklog);
    if (!tcp->listen(QHostAddress::LocalHost, m_options.port)) {
        *error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(m_options.port).arg(tcp->errorString());
        return false;
    }
    m_http->bind(tcp);
    m_port = tcp->serverPort();
    return true;
}

void BackendServer::addRoutes()
{
    m_http->route(
        QStringLiteral("/api/app/request-code"), QHttpServerRequest::Method::Post,
        [this](const QHttpServerRequest &request) { return jsonResponse(m_api.requestCode(request.body())); });
    m_http->route(QStringLiteral("/api/app/verify-code"), QHttpServerRequest::Method::Post,
                  [this](const QHttpServerRequest &request) { return jsonResponse(m_api.verifyCode(request.body())); });
    m_http->setMissingHandler([](const QHttpServerRequest &, QHttpServerResponder &&responder) {
        const AccountApi::Answer answer = AccountApi::error(404, "not_found", QStringLiteral("No such endpoint."));
        responder.write(answer.body, QByteArrayLiteral("application/json"), QHttpServerResponder::StatusCode::NotFound);
    });
    // The live proxy: Qt's server upgrades a WebSocket request only when a route accepts it, and this
    // route writes nothing for one (the upgraded socket is checked and relayed by the proxy). A plain
    // request gets an error.
    m_http->route(QStringLiteral("/v1/live/google/<arg>"), QHttpServerRequest::Method::Get,
                  [](const QString &, const QHttpServerRequest &request, QHttpServerResponder &&responder) {
                      if (request.value(QByteArrayLiteral("upgrade")).compare("websocket", Qt::CaseInsensitive) == 0)
                          return;
                      const AccountApi::Answer answer = AccountApi::error(
                          426, "invalid_request", QStringLiteral("The live proxy speaks WebSocket only."));
                      responder.write(answer.body, QByteArrayLiteral("application/json"),
                                      QHttpServerResponder::StatusCode::UpgradeRequired);
                  });
    QObject::connect(m_http.get(), &QHttpServer::newWebSocketConnection, m_http.get(), [this] {
        while (m_http->hasPendingWebSocketConnections())
            m_proxy->accept(m_http->nextPendingWebSocketConnection());
    });
}
