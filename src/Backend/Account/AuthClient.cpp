#include "Backend/Account/AuthClient.h"

#include "Backend/Account/AccountEndpoints.h"
#include "JSON/JSONValue.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

namespace {

const std::string *stringMember(const JSONValue &object, std::string_view key)
{
    const JSONValue *value = object.subscript(key);
    return value ? value->stringValue() : nullptr;
}

std::optional<JSONValue> decodeObject(const QByteArray &body)
{
    try {
        JSONValue value = JSONValue::decode(std::string_view(body.constData(), size_t(body.size())));
        if (value.objectValue())
            return value;
    } catch (const JSONDecodingError &) {
    }
    return std::nullopt;
}

// The base address's path with path appended as one more component ("/a" + "x" -> "/a/x").
QUrl appendPath(QUrl base, const QString &path)
{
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

    std::unique_ptr<QNetworkReply> reply(session->post(request, QByteArray::fromStdString(json)));
    co_await reply.get();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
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
    if (!payload)
        throw AuthError::server("Malformed verify-code response.");
    Payload result = std::move(*payload);
    co_return result;
}

std::optional<AuthClient::Envelope> AuthClient::decodeEnvelope(const QByteArray &body)
{
    const std::optional<JSONValue> object = decodeObject(body);
    if (!object)
        return std::nullopt;
    const JSONValue *error = object->subscript("error");
    if (!error || !error->objectValue())
        return std::nullopt;
    const std::string *code = stringMember(*error, "code");
    const std::string *message = stringMember(*error, "message");
    if (!code || !message)
        return std::nullopt;
    return Envelope{{*code, *message}};
}

std::optional<AuthClient::Payload> AuthClient::decodePayload(const QByteArray &body)
{
    const std::optional<JSONValue> object = decodeObject(body);
    if (!object)
        return std::nullopt;
    const std::string *token = stringMember(*object, "token");
    const std::string *email = stringMember(*object, "email");
    const std::string *role = stringMember(*object, "role");
    if (!token || !email || !role)
        return std::nullopt;
    return Payload{*token, *email, *role};
}

AuthError AuthClient::errorFromResponse(int status, const QByteArray &body)
{
    if (const std::optional<Envelope> envelope = decodeEnvelope(body)) {
        const std::string &code = envelope->error.code;
        const std::string &message = envelope->error.message;
        if (code == "invalid_code" || code == "invalid_email" || code == "invalid_request")
            return AuthError::invalidCode(message);
        if (code == "too_many_attempts")
            return AuthError::rateLimited(message);
        return status == 429 ? AuthError::rateLimited(message) : AuthError::server(message);
    }
    const std::string_view bytes(body.constData(), size_t(body.size()));
    std::string message = isValidUTF8(bytes) ? std::string(bytes) : "Request failed (" + std::to_string(status) + ").";
    return status == 429 ? AuthError::rateLimited(std::move(message)) : AuthError::server(std::move(message));
}
