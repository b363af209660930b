// Error texts shown to the user and written to traces carry no "key=" values.
#include "Backend/Store/AppStoreError.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Live/LiveSessionError.h"

#include <gtest/gtest.h>

namespace {

// The name becomes part of the test's name through the generator at the end of the suite, so it
// must be unique and hold only letters, digits and underscores.
struct RedactionCase {
    const char *name;
    std::string input;
    std::string expected;
};

class ErrorRedactionTest : public ::testing::TestWithParam<RedactionCase> { };

}  // namespace

TEST_P(ErrorRedactionTest, ReplacesEveryKeyValue)
{
    EXPECT_EQ(redactKeyValues(GetParam().input), GetParam().expected);
}

// The match is on the lower-case text "key=" wherever it stands, so "api_key=" is caught and
// "KEY=" is not. A value runs up to an ampersand, a quote, a closing brace or white space, Unicode
// blanks included; a further equals sign belongs to it, so "key=a=b&c" becomes "key=<redacted>&c".
// An empty value stays as it is, without a placeholder.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorRedactionTest,
    ::testing::Values(RedactionCase{"longerParameterName", "wss://h/p?api_key=SECRET123&alt=sse",
                                    "wss://h/p?api_key=<redacted>&alt=sse"},
                      RedactionCase{"upperCaseIsNotAKey", "KEY=SECRET Key=SECRET", "KEY=SECRET Key=SECRET"},
                      RedactionCase{"emptyValueBeforeAmpersand", "key=&x=1", "key=&x=1"},
                      RedactionCase{"emptyValueBeforeBrace", "{key=}", "{key=}"},
                      RedactionCase{"emptyValueBeforeBlank", "key= x", "key= x"},
                      RedactionCase{"twoValues", "key=a1 then key=b2", "key=<redacted> then key=<redacted>"},
                      RedactionCase{"endsAtQuotes", "\"key=abc\" 'key=def'", "\"key=<redacted>\" 'key=<redacted>'"},
                      RedactionCase{"endsAtBrace", "{key=abc}", "{key=<redacted>}"},
                      RedactionCase{"endsAtTab", "key=abc\tmore", "key=<redacted>\tmore"},
                      RedactionCase{"endsAtNoBreakSpace", "key=abc\u00A0more", "key=<redacted>\u00A0more"},
                      RedactionCase{"endsAtLineSeparator", "key=abc\u2028more", "key=<redacted>\u2028more"},
                      RedactionCase{"endsAtIdeographicSpace", "key=abc\u3000more", "key=<redacted>\u3000more"},
                      RedactionCase{"nonAsciiValue", "key=päss wörd", "key=<redacted> wörd"},
                      RedactionCase{"keyAtTheEnd", "ends with key=", "ends with key="},
                      RedactionCase{"valueHoldsAnEqualsSign", "key=a=b&c", "key=<redacted>&c"},
                      RedactionCase{"nothingToRedact", "Connection refused", "Connection refused"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ErrorRedactionTests, DescribesErrorsByTheirOwnText)
{
    EXPECT_EQ(redactedErrorDescription(std::make_exception_ptr(AppStoreError::connectionTimedOut())),
              "Connection timed out.");
    // The text of a standard exception passes through the same redaction, so a key inside what()
    // does not come out in the description.
    EXPECT_EQ(redactedErrorDescription(std::make_exception_ptr(std::runtime_error("bad url ?key=abc"))),
              "bad url ?key=<redacted>");
    EXPECT_EQ(redactedErrorDescription(std::make_exception_ptr(LiveSessionError::notConnected())),
              LiveSessionError::notConnected().errorDescription());
    // A thrown int has no text to show, and a null exception_ptr holds no exception at all. Both
    // end in the same fixed text; the null case matters because std::rethrow_exception requires a
    // non-null pointer.
    EXPECT_EQ(redactedErrorDescription(std::make_exception_ptr(42)), "unknown error");
    EXPECT_EQ(redactedErrorDescription(std::exception_ptr()), "unknown error");
}
