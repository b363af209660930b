// The account service's answers mapped to AuthError and decoded payloads, from bytes alone.
#include "Backend/Account/AuthClient.h"

#include <gtest/gtest.h>

namespace {

// One row: a status and body as received, and the exact error, case and text, they must turn into.
// No server is involved.
struct MappingCase {
    const char *name;
    int status;
    QByteArray body;
    AuthError expected;
};

class ErrorMapping : public testing::TestWithParam<MappingCase> { };

TEST_P(ErrorMapping, MapsAnswerToError)
{
    const MappingCase &c = GetParam();
    EXPECT_EQ(AuthClient::errorFromResponse(c.status, c.body), c.expected)
        << AuthClient::errorFromResponse(c.status, c.body).what();
}

// Builds the service's error envelope by joining strings without escaping, so code and message
// must not contain quotes or backslashes.
QByteArray envelope(const char *code, const char *message)
{
    return QByteArray(R"({"error":{"code":")") + code + R"(","message":")" + message + R"("}})";
}

// A known code decides whatever the status: too_many_attempts at 403 is still a rate limit. With
// an unknown code the status decides, 429 giving rateLimited and 500 giving server, while the
// envelope's message is kept. An envelope without a message, or with a code that is no string, is
// not used at all; the raw body then becomes the text and the status picks the case, so the row
// with the numeric code at 429 is a rate limit.
INSTANTIATE_TEST_SUITE_P(
    Answers, ErrorMapping,
    testing::Values(
        MappingCase{"InvalidCode", 400, envelope("invalid_code", "Wrong code"), AuthError::invalidCode("Wrong code")},
        MappingCase{"InvalidEmail", 400, envelope("invalid_email", "Bad address"),
                    AuthError::invalidCode("Bad address")},
        MappingCase{"InvalidRequest", 400, envelope("invalid_request", "Bad body"), AuthError::invalidCode("Bad body")},
        MappingCase{"TooManyAttemptsAnyStatus", 403, envelope("too_many_attempts", "Slow down"),
                    AuthError::rateLimited("Slow down")},
        MappingCase{"UnknownCode429", 429, envelope("quota", "Later"), AuthError::rateLimited("Later")},
        MappingCase{"UnknownCode500", 500, envelope("boom", "Broken"), AuthError::server("Broken")},
        MappingCase{"HtmlBody502", 502, "<html><body>Bad gateway</body></html>",
                    AuthError::server("<html><body>Bad gateway</body></html>")},
        MappingCase{"Empty429", 429, "", AuthError::rateLimited("")},
        MappingCase{"InvalidUtf8503", 503, QByteArray("\xff\xfe\x80", 3), AuthError::server("Request failed (503).")},
        MappingCase{"EnvelopeMissingMessage", 400, R"({"error":{"code":"invalid_code"}})",
                    AuthError::server(R"({"error":{"code":"invalid_code"}})")},
        MappingCase{"EnvelopeCodeNotString", 429, R"({"error":{"code":5,"message":"x"}})",
                    AuthError::rateLimited(R"({"error":{"code":5,"message":"x"}})")},
        MappingCase{"ExtraKeysIgnored", 400, R"({"error":{"code":"invalid_code","message":"m","hint":1},"x":2})",
                    AuthError::invalidCode("m")},
        MappingCase{"JsonArrayBody", 500, "[1]", AuthError::server("[1]")}),
    [](const testing::TestParamInfo<MappingCase> &info) { return std::string(info.param.name); });

TEST(AuthPayload, DecodesOnlyCompleteStringObjects)
{
    // Unknown keys are ignored, but token, email and role must all be present as strings.
    EXPECT_EQ(AuthClient::decodePayload(R"({"token":"t","email":"a@b.c","role":"user","extra":1})"),
              (AuthClient::Payload{"t", "a@b.c", "user"}));
    EXPECT_FALSE(AuthClient::decodePayload(R"({"token":"t","email":"a@b.c"})"));
    EXPECT_FALSE(AuthClient::decodePayload(R"({"token":1,"email":"a@b.c","role":"user"})"));
    // Valid JSON that is no object and input that is no JSON at all give the same empty result,
    // not an exception.
    EXPECT_FALSE(AuthClient::decodePayload("[]"));
    EXPECT_FALSE(AuthClient::decodePayload(""));
}

}  // namespace
