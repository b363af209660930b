// An answer of the account service (HTTP status and body) through the error mapping and the
// verify-code payload decoder. The first two bytes choose the status (100-599), the rest is the
// body. Besides not crashing, the mapping must keep its rules: an envelope's code decides the
// case, the status decides only for unknown codes and for bodies that are no envelope, and a body
// that is no envelope becomes the message when it is UTF-8. Anything else aborts.
#include "Backend/Account/AuthClient.h"
#include "JSON/JSONValue.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int status = 100 + (int(data[0]) << 8 | int(data[1])) % 500;
    const QByteArray body(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    const AuthError error = AuthClient::errorFromResponse(status, body);
    require(error.errorCase() != AuthError::Case::network);
    if (const std::optional<AuthClient::Envelope> envelope = AuthClient::decodeEnvelope(body)) {
        require(error.text() == envelope->error.message);
        const std::string &code = envelope->error.code;
        if (code == "invalid_code" || code == "invalid_email" || code == "invalid_request")
            require(error.errorCase() == AuthError::Case::invalidCode);
        else if (code == "too_many_attempts" || status == 429)
            require(error.errorCase() == AuthError::Case::rateLimited);
        else
            require(error.errorCase() == AuthError::Case::server);
    } else {
        require(error.errorCase() == (status == 429 ? AuthError::Case::rateLimited : AuthError::Case::server));
        const std::string_view bytes(body.constData(), size_t(body.size()));
        if (isValidUTF8(bytes))
            require(error.text() == bytes);
        else
            require(error.text() == "Request failed (" + std::to_string(status) + ").");
    }

    if (const std::optional<AuthClient::Payload> payload = AuthClient::decodePayload(body))
        require(!AuthClient::decodeEnvelope(body) || body.contains("\"error\""));
    return 0;
}
