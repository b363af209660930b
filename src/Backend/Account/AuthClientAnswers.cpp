// Reading the account service's answers: the error envelope, the verify-code payload and the
// mapping of an error answer to AuthError. Pure functions over bytes (no network).
#include "Backend/Account/AuthClient.h"

#include "JSON/JSONValue.h"

namespace {

// A missing key and a value that has no string both give nullptr, so callers need one check. They
// copy the text out while the decoded object is still in scope.
const std::string *stringMember(const JSONValue &object, std::string_view key)
{
    const JSONValue *value = object.subscript(key);
    return value ? value->stringValue() : nullptr;
}

// Broken JSON and valid JSON that is no object, such as [1], both end as nothing; only
// JSONDecodingError is swallowed here.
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

}  // namespace

std::optional<AuthClient::Envelope> AuthClient::decodeEnvelope(const QByteArray &body)
{
    const std::optional<JSONValue> object = decodeObject(body);
    if (!object)
        return std::nullopt;
    const JSONValue *error = object->subscript("error");
    // {"error": "busy"} stops here: the member exists but is no object, so the answer counts as
    // having no envelope.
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
    // One missing member is enough to refuse the payload, and verifyCode then throws.
    if (!token || !email || !role)
        return std::nullopt;
    return Payload{*token, *email, *role};
}

AuthError AuthClient::errorFromResponse(int status, const QByteArray &body)
{
    if (const std::optional<Envelope> envelope = decodeEnvelope(body)) {
        const std::string &code = envelope->error.code;
        const std::string &message = envelope->error.message;
        // The envelope's code is looked at before the status: "invalid_code" with 429 is still
        // invalidCode, and "too_many_attempts" with 400 is rateLimited. The status decides only
        // for other codes.
        if (code == "invalid_code" || code == "invalid_email" || code == "invalid_request")
            return AuthError::invalidCode(message);
        if (code == "too_many_attempts")
            return AuthError::rateLimited(message);
        return status == 429 ? AuthError::rateLimited(message) : AuthError::server(message);
    }
    // Without an envelope the body itself is the message: 503 with "upstream down" gives that
    // text, while bytes that are no UTF-8 give "Request failed (503).".
    const std::string_view bytes(body.constData(), size_t(body.size()));
    std::string message = isValidUTF8(bytes) ? std::string(bytes) : "Request failed (" + std::to_string(status) + ").";
    return status == 429 ? AuthError::rateLimited(std::move(message)) : AuthError::server(std::move(message));
}
