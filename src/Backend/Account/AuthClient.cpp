/*
 * Sends the sign-in requests and turns what comes back into a body, a payload or an AuthError.
 * requestCode and verifyCode only build a map of fields; post does the sending for both, and its
 * AuthError passes through their co_await to the caller. post reads the client's members before
 * its first co_await and works from locals after it, so nothing reaches back into the client once
 * the request is out.
 */
#include "Backend/Account/AuthClient.h"

#include "Backend/Account/AccountEndpoints.h"
#include "JSON/JSONValue.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

namespace {

// The base address's path with path appended as one more component ("/a" + "x" -> "/a/x").
QUrl appendPath(QUrl base, const QString &path)
{
    // Trailing slashes go first so that the join has exactly one: "/v1/" with
    // "/api/app/request-code" gives "/v1/api/app/request-code", and an empty base path gives
    // "/api/app/request-code".
    QString joined = base.path();
    while (joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    joined += path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    base.setPath(joined);
    return base;
}

}  // namespace

QUrl AuthClient::defaultBaseURL()
{
    return AccountEndpoints::current().accountBaseURL;
}

AuthClient::AuthClient(QUrl baseURL, std::shared_ptr<QNetworkAccessManager> session,
                       std::chrono::milliseconds requestTimeout)
    : m_baseURL(std::move(baseURL)),
      m_session(session ? std::move(session) : std::make_shared<QNetworkAccessManager>()),
      m_requestTimeout(requestTimeout)
{
}

AuthClient::~AuthClient() = default;

QCoro::Task<QByteArray> AuthClient::post(QString path, std::map<std::string, std::string> body)
{
    // Copies for the frame: the client may be gone when the answer comes.
    const std::shared_ptr<QNetworkAccessManager> session = m_session;
    const QUrl url = appendPath(m_baseURL, path);
    // Checked before a request is built, so a sign-in code or address is not sent to a host that
    // isAllowedAccountURL refuses.
    if (!url.isValid() || !AccountEndpoints::isAllowedAccountURL(url))
        throw AuthError::network("The account service address must use https: " + url.toString().toStdString());

    JSONValue::Object object;
    for (auto &[key, value] : body)
        object.emplace(key, JSONValue(value));
    const std::string json = JSONValue(std::move(object)).encode({.sortedKeys = true, .escapeSlashes = false});

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(int(m_requestTimeout.count()));
    // Redirects could carry the code to another host: not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    // The caller owns the reply. It is declared after session and so is destroyed first; the other
    // way round the manager could delete its child reply before this pointer does.
    std::unique_ptr<QNetworkReply> reply(session->post(request, QByteArray::fromStdString(json)));
    co_await reply.get();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means that no HTTP answer came, so the transport error decides. With a status,
    // even 404 or 503, the service did answer and errorFromResponse reads the body.
    if (!statusAttribute.isValid()) {
        switch (reply->error()) {
        case QNetworkReply::NoError:
            throw AuthError::network("Invalid response.");
        case QNetworkReply::OperationCanceledError:
        case QNetworkReply::TimeoutError:
            // The transfer timeout aborts the reply; nothing else cancels it.
            throw AuthError::network("The request timed out.");
        default:
            throw AuthError::network(reply->errorString().toStdString());
        }
    }
    const int status = statusAttribute.toInt();
    QByteArray data = reply->readAll();
    // An unfollowed redirect such as 302 falls outside this range and ends as an error like a 4xx
    // or 5xx.
    if (status >= 200 && status <= 299)
        co_return data;
    throw errorFromResponse(status, data);
}

QCoro::Task<> AuthClient::requestCode(std::string email)
{
    std::map<std::string, std::string> body{{"email", std::move(email)}};
    // Tasks are named before they are awaited: GCC 12 may destroy temporaries of a co_await twice.
    QCoro::Task<QByteArray> sending = post(QStringLiteral("/api/app/request-code"), std::move(body));
    co_await std::move(sending);
}

QCoro::Task<AuthClient::Payload> AuthClient::verifyCode(std::string email, std::string code, std::string deviceName)
{
    std::map<std::string, std::string> body{
        {"email", std::move(email)}, {"code", std::move(code)}, {"deviceName", std::move(deviceName)}};
    QCoro::Task<QByteArray> sending = post(QStringLiteral("/api/app/verify-code"), std::move(body));
    const QByteArray data = co_await std::move(sending);
    std::optional<Payload> payload = decodePayload(data);
    // A 2xx answer without a usable payload is a server failure, not a refused code.
    if (!payload)
        throw AuthError::server("Malformed verify-code response.");
    Payload result = std::move(*payload);
    co_return result;
}
