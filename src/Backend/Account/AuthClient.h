// The account service's client: asks for a sign-in code and verifies it over
// HTTPS (POST with JSON bodies), mapping every failure to an AuthError.
//
// Lives on the thread that creates it (normally the main thread), which must run
// an event loop. Several requests may be in flight at once; each keeps the
// network manager alive until it ends, so the client may be destroyed while a
// request is pending.
#pragma once

#include "Backend/Account/AuthError.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;

class AuthClient {
public:
    // The verify-code answer.
    struct Payload {
        std::string token;
        std::string email;
        std::string role;
        bool operator==(const Payload &) const = default;
    };

    // The service's error answer: {"error": {"code": ..., "message": ...}}.
    struct Envelope {
        struct ProxyError {
            std::string code;
            std::string message;
        };
        ProxyError error;
    };

    // Without an answer (no byte received) for this long, a request fails with network(...).
    static constexpr std::chrono::milliseconds kRequestTimeout{60000};

    // The account service's base address: settings and environment, else the hosted service
    // (AccountEndpoints). Computed once per process.
    static QUrl defaultBaseURL();

    // session: the network manager to send through (nullptr: one of the client's own).
    explicit AuthClient(QUrl baseURL = defaultBaseURL(), std::shared_ptr<QNetworkAccessManager> session = nullptr,
                        std::chrono::milliseconds requestTimeout = kRequestTimeout);
    ~AuthClient();
    AuthClient(const AuthClient &) = delete;
    AuthClient &operator=(const AuthClient &) = delete;

    const QUrl &baseURL() const { return m_baseURL; }

    // POSTs body as a JSON object of strings to baseURL + path; the body bytes of a 2xx answer.
    // Throws AuthError. An address that is neither https nor loopback is refused (network(...)).
    QCoro::Task<QByteArray> post(QString path, std::map<std::string, std::string> body);
    // "/api/app/request-code" with {"email"}; any 2xx answer is success.
    QCoro::Task<> requestCode(std::string email);
    // "/api/app/verify-code" with {"email", "code", "deviceName"}.
    QCoro::Task<Payload> verifyCode(std::string email, std::string code, std::string deviceName);

    // The error an answer outside 200-299 maps to.
    static AuthError errorFromResponse(int status, const QByteArray &body);
    // The envelope, when body is one.
    static std::optional<Envelope> decodeEnvelope(const QByteArray &body);
    // The payload, when body is a JSON object with string token, email and role.
    static std::optional<Payload> decodePayload(const QByteArray &body);

private:
    QUrl m_baseURL;
    std::shared_ptr<QNetworkAccessManager> m_session;
    std::chrono::milliseconds m_requestTimeout;
};
