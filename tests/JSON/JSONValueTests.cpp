/*
 * Pins how JSON text and JSONValue turn into each other, and the value rules underneath: kinds,
 * equality, hashing and the sorted object container. Tables of texts go through JSONValue::decode
 * and SimdJSONDecoder; for the well-formed ones NlohmannJSONDecoder serves as the reference, and
 * marked cases require the fast decoder to decline. Encoding tests compare exact bytes and in
 * places decode them again. The rest covers UTF-8 validation and the snake-case encoder. The tests
 * share no state and can run in any order.
 */
#include "JSON/JSONValue.h"
#include "JSON/NlohmannJSONDecoder.h"
#include "JSON/SimdJSONDecoder.h"
#include "JSON/SnakeCaseJSONEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace {

TEST(JSONValueEquality, IntAndDoubleAreDistinctCases)
{
    // The kind is part of the value, so 1 and 1.0 differ although they are numerically equal. A
    // plain int and an int64_t lead to the same kind.
    EXPECT_NE(JSONValue(1), JSONValue(1.0));
    EXPECT_EQ(JSONValue(1), JSONValue(int64_t(1)));
}

TEST(JSONValueEquality, ZerosEqualAndHashAlikeNaNNeverEqual)
{
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
    // Equal values must hash alike or unordered containers break. The two zeros differ in their
    // sign bit, so hashing the raw bits would not do.
    EXPECT_EQ(JSONValue(0.0).hash(), JSONValue(-0.0).hash());
    const JSONValue nan(std::numeric_limits<double>::quiet_NaN());
    // Comparing the value with itself also rules out a shortcut that treats the same object as
    // equal. The object below shows that the rule reaches nested values.
    EXPECT_NE(nan, nan);
    const JSONValue inObject = JSONValue::object({{"x", nan}});
    EXPECT_NE(inObject, inObject);
}

TEST(JSONValueEquality, ObjectOrderIgnoredArrayOrderMatters)
{
    // The same two entries are added in opposite orders, so equality and hash must not depend on
    // insertion order.
    JSONValue::Object a, b;
    a.emplace("x", 1);
    a.emplace("y", "s");
    b.emplace("y", "s");
    b.emplace("x", 1);
    EXPECT_EQ(JSONValue(a), JSONValue(b));
    EXPECT_EQ(JSONValue(a).hash(), JSONValue(b).hash());
    EXPECT_NE(JSONValue::array({1, 2}), JSONValue::array({2, 1}));
    EXPECT_NE(JSONValue::object({{"x", 1}}), JSONValue::object({{"x", 1}, {"y", 2}}));

    std::unordered_set<JSONValue> set{JSONValue(a), JSONValue(b), JSONValue::array({1})};
    // a and b are equal and collapse into one element; the array is the second.
    EXPECT_EQ(set.size(), 2u);
}

// Objects are a sorted vector, not a std::map; callers rely on the map's answers.
TEST(JSONValueObject, AnswersLikeASortedMap)
{
    JSONValue::Object o{{"m", 1}, {"c", 2}, {"m", 3}};  // of equal keys in a list the first is kept
    EXPECT_EQ(o.size(), 2u);
    EXPECT_EQ(o.at("m"), JSONValue(1));
    // emplace and try_emplace leave an existing entry alone and report false; insert_or_assign
    // below replaces 2 with 4.
    EXPECT_FALSE(o.emplace("c", 9).second);
    EXPECT_FALSE(o.try_emplace("c", 9).second);
    EXPECT_EQ(o.at("c"), JSONValue(2));
    EXPECT_TRUE(o.insert_or_assign("c", 4).first->second == JSONValue(4));
    o["a"] = "x";
    // As with std::map, the subscript alone inserts the key, here with a null value.
    o["z"];
    EXPECT_TRUE(o.insert({"b", true}).second);
    std::vector<std::string> keys;
    for (const auto &[k, v] : o)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "m", "z"}));
    EXPECT_EQ(o.at("z"), JSONValue());
    EXPECT_THROW(o.at("q"), std::out_of_range);
    // "bb" is not a key but sorts between "b" and "c": find gives end(), while lower_bound gives
    // "c". upper_bound("c") must pass "c" itself and give "m".
    EXPECT_EQ(o.find(std::string_view("bb")), o.end());
    EXPECT_EQ(o.lower_bound("bb")->first, "c");
    EXPECT_EQ(o.upper_bound("c")->first, "m");
    EXPECT_EQ(o.erase("b"), 1u);
    EXPECT_EQ(o.erase("b"), 0u);
    EXPECT_FALSE(o.contains("b"));
    // Erasing through an iterator returns the entry that follows; "b" is already gone, so that is
    // "c".
    EXPECT_EQ(o.erase(o.find("a"))->first, "c");
    EXPECT_EQ(JSONValue(o).jsonData(), R"({"c":4,"m":1,"z":null})");

    // A decoder hands entries over in text order: sorted, and the last of equal keys wins.
    const JSONValue::Object decoded = JSONValue::Object::fromTextOrder(
        {{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"a", 5}, {"b", 6}});
    // "b" runs through 1, 3 and 6 and ends as 6, and "a" goes from 2 to 5. This is the opposite of
    // the initialiser list above, where the first of equal keys stays.
    EXPECT_EQ(JSONValue(decoded), JSONValue::object({{"a", 5}, {"b", 6}, {"c", 4}}));
    EXPECT_EQ(JSONValue(decoded).jsonData(), R"({"a":5,"b":6,"c":4})");
}

TEST(JSONValueReading, SubscriptGivesNothingOutsideObjects)
{
    const JSONValue obj = JSONValue::object({{"k", "v"}});
    ASSERT_NE(obj["k"], nullptr);
    EXPECT_EQ(*obj["k"]->stringValue(), "v");
    EXPECT_EQ(obj["missing"], nullptr);
    // On arrays, texts and null the subscript gives a null pointer instead of throwing, so callers
    // can probe a value without checking its kind first.
    EXPECT_EQ(JSONValue::array({1})["k"], nullptr);
    EXPECT_EQ(JSONValue("k")["k"], nullptr);
    EXPECT_EQ(JSONValue()["k"], nullptr);
    // The accessors do not convert: 1 is not read as a truth value, nor true as a text.
    EXPECT_FALSE(JSONValue(1).boolValue());
    EXPECT_FALSE(JSONValue(true).stringValue());
}

// The name also becomes part of the googletest name, so it must be unique in the table and consist
// of letters and digits.
struct DecodeCase {
    const char *name;
    std::string text;
    JSONValue expected;
    // simdjson cannot hold it: the reference decoder reads it.
    bool byReference = false;
};
// Test names and failure messages show the case by its name.
void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class JSONValueDecoding : public ::testing::TestWithParam<DecodeCase> { };

TEST_P(JSONValueDecoding, GivesTheExpectedCase)
{
    const auto &c = GetParam();
    const JSONValue v = JSONValue::decode(c.text);
    EXPECT_EQ(v.kind(), c.expected.kind());
    EXPECT_EQ(v, c.expected);
    // The reference decoder must lead to the same text; sorted keys make the two outputs
    // comparable byte by byte.
    EXPECT_EQ(v.jsonData(true), NlohmannJSONDecoder::decode(c.text).jsonData(true));
    const auto fast = SimdJSONDecoder::tryDecode(c.text);
    // For these texts the fast decoder must decline while JSONValue::decode above still succeeds,
    // which shows that decode does not depend on the fast decoder alone.
    if (c.byReference) {
        EXPECT_FALSE(fast.has_value());
    } else {
        ASSERT_TRUE(fast.has_value());
        EXPECT_EQ(fast->kind(), c.expected.kind());
        EXPECT_EQ(*fast, c.expected);
    }
}

// Whole numbers within int64 stay integers; a fraction or exponent makes a double, so "1e2" is
// 100.0 while "-0" is the integer 0. 18446744073709551615 is 2^64 - 1: too big for int64, it
// becomes the nearest double, 2^64. One more no longer fits 64 unsigned bits, and that case is
// marked for the reference decoder. 1e-400 underflows to zero without an error, whereas 1e400
// stands in the failing table below.
INSTANTIATE_TEST_SUITE_P(
    Cases, JSONValueDecoding,
    ::testing::Values(
        DecodeCase{"bool", "true", JSONValue(true)}, DecodeCase{"int", "1", JSONValue(1)},
        DecodeCase{"double", "1.5", JSONValue(1.5)}, DecodeCase{"string", "\"x\"", JSONValue("x")},
        DecodeCase{"array", "[1,\"a\"]", JSONValue::array({1, "a"})},
        DecodeCase{"object", "{\"k\":null}", JSONValue::object({{"k", nullptr}})},
        DecodeCase{"null", "null", JSONValue()},
        DecodeCase{"bigUnsignedIsDouble", "18446744073709551615", JSONValue(18446744073709551615.0)},
        DecodeCase{"int64Min", "-9223372036854775808", JSONValue(std::numeric_limits<int64_t>::min())},
        DecodeCase{"escapes", "\"a\\/b\\u00e9\\n\"", JSONValue("a/b\xc3\xa9\n")},
        DecodeCase{"doubleWithFraction", "1.0", JSONValue(1.0)}, DecodeCase{"negativeZeroInt", "-0", JSONValue(0)},
        DecodeCase{"negativeZeroDouble", "-0.0", JSONValue(-0.0)},
        DecodeCase{"exponentIsDouble", "1e2", JSONValue(100.0)},
        DecodeCase{"underflowIsZero", "1e-400", JSONValue(0.0)},
        DecodeCase{"int64Max", "9223372036854775807", JSONValue(std::numeric_limits<int64_t>::max())},
        DecodeCase{"beyondUint64", "18446744073709551616", JSONValue(18446744073709551616.0), true},
        DecodeCase{"beyondInt64Negative", "-9223372036854775809", JSONValue(-9223372036854775808.0), true},
        DecodeCase{"duplicateKeysLastWins", R"({"a":1,"b":2,"a":3})", JSONValue::object({{"a", 3}, {"b", 2}})},
        DecodeCase{
            "nestedUnsortedKeys", R"({"z":[1,{"y":[true,{"x":"w"}],"b":2}],"a":{"c":[],"b":{}}})",
            JSONValue::object(
                {{"z",
                  JSONValue::array({1,
                                    JSONValue::object({{"y", JSONValue::array({true, JSONValue::object({{"x", "w"}})})},
                                                       {"b", 2}})})},
                 {"a", JSONValue::object({{"c", JSONValue::array({})}, {"b", JSONValue(JSONValue::Object{})}})}})},
        DecodeCase{"surrogatePair", R"("\ud83d\ude00")", JSONValue("\xf0\x9f\x98\x80")},
        DecodeCase{"rawUTF8", "\"\xc3\xbc\xe2\x82\xac\"", JSONValue("\xc3\xbc\xe2\x82\xac")},
        DecodeCase{"whiteSpaceAround", " \t\n[1] \r\n", JSONValue::array({1})},
        DecodeCase{"byteOrderMark", "\xEF\xBB\xBF[1]", JSONValue::array({1}), true},
        DecodeCase{"maximumDepth",
                   std::string(JSONValue::kMaxDecodingDepth - 1, '[') + "1" +
                       std::string(JSONValue::kMaxDecodingDepth - 1, ']'),
                   [] {
                       JSONValue v = 1;
                       // Starting at 1 wraps the number kMaxDecodingDepth - 1 times, to match the
                       // brackets in the text. With a limit of 4 it would run for 1, 2 and 3 and
                       // give [[[1]]].
                       for (int i = 1; i < JSONValue::kMaxDecodingDepth; ++i)
                           v = JSONValue::array({v});
                       return v;
                   }()}),
    [](const auto &info) { return std::string(info.param.name); });

struct MalformedCase {
    const char *name;
    std::string text;
};
// Test names and failure messages show the case by its name.
void PrintTo(const MalformedCase &c, std::ostream *os)
{
    *os << c.name;
}

class JSONValueMalformed : public ::testing::TestWithParam<MalformedCase> { };

TEST_P(JSONValueMalformed, FailsWithDecodingError)
{
    // Failure takes two forms: decode throws, and the fast decoder returns an empty optional. Both
    // are checked, so neither path may accept such a text.
    EXPECT_THROW(JSONValue::decode(GetParam().text), JSONDecodingError);
    EXPECT_FALSE(SimdJSONDecoder::tryDecode(GetParam().text).has_value());
}

// Some entries are correct JSON grammar and fail on limits: 1e400 exceeds a double, and the deep
// ones exceed the nesting limit. 100000 levels must end in an error instead of exhausting the
// stack. The bytes C0 AF are a two-byte spelling of "/", and ED A0 80 spells the surrogate U+D800;
// UTF-8 forbids both.
INSTANTIATE_TEST_SUITE_P(
    Cases, JSONValueMalformed,
    ::testing::Values(MalformedCase{"empty", ""}, MalformedCase{"truncatedObject", "{\"a\":1"},
                      MalformedCase{"truncatedString", "\"abc"}, MalformedCase{"trailingGarbage", "1 2"},
                      MalformedCase{"invalidUTF8", "\"\xff\xfe\""}, MalformedCase{"overlongUTF8", "\"\xc0\xaf\""},
                      MalformedCase{"tooBigForBinary64", "1e400"}, MalformedCase{"bareWord", "nul"},
                      MalformedCase{"loneHighSurrogate", R"("\ud800")"},
                      MalformedCase{"loneLowSurrogate", R"("\udc00")"},
                      MalformedCase{"encodedSurrogate", "\"\xed\xa0\x80\""},
                      MalformedCase{"controlCharacterInString", "\"a\x01\""}, MalformedCase{"trailingComma", "[1,]"},
                      MalformedCase{"leadingZero", "01"}, MalformedCase{"singleQuotes", "['a']"},
                      MalformedCase{"missingColon", R"({"a" 1})"}, MalformedCase{"onlyWhiteSpace", " \n"},
                      MalformedCase{"deepArrays", std::string(100000, '[') + std::string(100000, ']')},
                      MalformedCase{"deepObjects",
                                    [] {
                                        // Builds {"a":{"a": ... 1 ... }} with 2000 levels, each
                                        // one closed, so only the depth can make it fail. Objects
                                        // must count towards the limit as arrays do.
                                        std::string s;
                                        for (int i = 0; i < 2000; ++i)
                                            s += "{\"a\":";
                                        s += "1";
                                        s += std::string(2000, '}');
                                        return s;
                                    }()}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(JSONValueDecodingLimits, UnsupportedValuesSaySo)
{
    // Both texts are valid grammar, a number too large for a double and 600 nested arrays, so the
    // message must name an unsupported value and not a syntax error.
    for (const std::string &text : {std::string("1e400"), std::string(600, '[') + std::string(600, ']')}) {
        try {
            JSONValue::decode(text);
            FAIL() << "decoded " << text.substr(0, 10);
        } catch (const JSONDecodingError &e) {
            EXPECT_STREQ(e.what(), "Unsupported JSON value");
        }
    }
    // Exactly at the limit still decodes.
    const int depth = JSONValue::kMaxDecodingDepth;
    // The limit is inclusive: exactly kMaxDecodingDepth brackets, with nothing inside, are still
    // accepted.
    EXPECT_NO_THROW(JSONValue::decode(std::string(depth, '[') + std::string(depth, ']')));
}

TEST(JSONValueEncoding, SortedCompactWithEscapedSlashes)
{
    JSONValue::Object o;
    o.emplace("b", 1);
    o.emplace("a", 2);
    // "b" was added first, yet "a" is written first.
    EXPECT_EQ(JSONValue(o).jsonData(true), R"({"a":2,"b":1})");
    // Slashes are escaped by default, and the option in the next check turns that off. Both
    // spellings decode to the same text.
    EXPECT_EQ(JSONValue("a/b").jsonData(), R"("a\/b")");
    EXPECT_EQ(JSONValue("a/b").encode({.sortedKeys = true, .escapeSlashes = false}), R"("a/b")");
    EXPECT_EQ(JSONValue(JSONValue::Object{}).jsonString(), "{}");
    EXPECT_EQ(JSONValue("q\"\\\n\x01").jsonData(), R"("q\"\\\n\u0001")");
}

// The writer copies plain stretches eight bytes at a time: escapes at every offset of a word,
// runs of them, and bytes at or above 0x80 (UTF-8) passed through.
TEST(JSONValueEncoding, EscapesAtEveryPositionOfALongString)
{
    // 38 bytes in all: 26 letters, the two bytes of "ü" at 26 and 27, then ten digits. That spans
    // several eight-byte words.
    const std::string plain = "abcdefghijklmnopqrstuvwxyz\xc3\xbc"
                              "0123456789";
    // The zero byte needs the counted constructor, because a string built from a literal "\0"
    // would be empty.
    const std::pair<std::string, std::string> specials[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"/", "\\/"},  {"\n", "\\n"},       {"\t", "\\t"},
        {"\b", "\\b"},  {"\f", "\\f"},  {"\r", "\\r"}, {"\x1f", "\\u001f"}, {std::string(1, '\0'), "\\u0000"}};
    for (const auto &[raw, escaped] : specials) {
        for (size_t at = 0; at <= plain.size(); ++at) {
            // The special character is doubled to test escapes that touch. At offset 7 the pair
            // lies across the border between the first two words.
            const std::string text = plain.substr(0, at) + raw + raw + plain.substr(at);
            const std::string expected = "\"" + plain.substr(0, at) + escaped + escaped + plain.substr(at) + "\"";
            ASSERT_EQ(JSONValue(text).jsonData(), expected) << "at " << at;
            // At offset 27 the pair falls between C3 and BC. The writer still passes both bytes
            // through, but the decoder would refuse them, so the way back is skipped.
            if (isValidUTF8(text)) {  // not when the escapes split the two bytes of "ü"
                ASSERT_EQ(JSONValue::decode(expected), JSONValue(text)) << "at " << at;
            }
        }
    }
    EXPECT_EQ(JSONValue(plain + "/" + plain).encode({.escapeSlashes = false}), "\"" + plain + "/" + plain + "\"");
    // 0x7F needs no escape, and the stray bytes 80 and FF are copied as they are: jsonData() does
    // not check for valid UTF-8.
    EXPECT_EQ(JSONValue(std::string("\x7f\x80\xff ")).jsonData(), "\"\x7f\x80\xff \"");
}

TEST(JSONValueEncoding, NumbersRoundTripTheirCase)
{
    // 1.0 has to be written so that it reads back as a double; a bare 1 would return as an integer
    // and compare unequal. 0.1 needs enough digits to give the same double again.
    for (const JSONValue &v : {JSONValue(1.0), JSONValue(-2.5), JSONValue(1e300), JSONValue(0.1), JSONValue(42),
                               JSONValue(std::numeric_limits<int64_t>::max())}) {
        const JSONValue back = JSONValue::decode(v.jsonData());
        EXPECT_EQ(back, v) << v.jsonData();
        EXPECT_EQ(back.kind(), v.kind()) << v.jsonData();
    }
}

TEST(JSONValueEncoding, NonFiniteDoublesFail)
{
    // JSON has no notation for NaN or infinity. The error must also come from inside an array, and
    // through jsonString() as well as jsonData().
    EXPECT_THROW(JSONValue(std::nan("")).jsonData(), JSONEncodingError);
    EXPECT_THROW(JSONValue::array({JSONValue(HUGE_VAL)}).jsonString(), JSONEncodingError);
}

TEST(JSONValueEncoding, InvalidUTF8TextGivesEmptyObjectString)
{
    // jsonString() replaces invalid text with an empty object, whereas jsonData() hands such bytes
    // on. Callers must not take "{}" as proof that the value was an object.
    EXPECT_EQ(JSONValue(std::string("\xff")).jsonString(), "{}");
}

// Plain ASCII is skipped eight bytes at a time: a bad sequence is found at any offset, a good one
// passes at any offset.
TEST(UTF8Validation, AnyOffsetInALongText)
{
    const std::string ascii(40, 'a');
    // One sequence each of two, three and four bytes.
    const char *good[] = {"\xc3\xbc", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    // In order: a byte that UTF-8 never uses, an overlong form, a surrogate, a code point above
    // U+10FFFF, a three-byte sequence cut short, and a continuation byte without a start.
    const char *bad[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
    // The text is five words of eight bytes. Offsets 0 to 40 put the sequence at each position in
    // a word, and at the very start and end.
    for (size_t at = 0; at <= ascii.size(); ++at) {
        for (const char *g : good)
            EXPECT_TRUE(isValidUTF8(ascii.substr(0, at) + g + ascii.substr(at))) << at;
        for (const char *b : bad)
            EXPECT_FALSE(isValidUTF8(ascii.substr(0, at) + b + ascii.substr(at))) << at;
    }
    EXPECT_TRUE(isValidUTF8(ascii));
    // Cut off by the end of the text, where the validator must not read on for the third byte.
    EXPECT_FALSE(isValidUTF8(ascii + "\xe2\x82"));
}

TEST(JSONValueRoundTrip, NestedMessage)
{
    const char *text = R"({"a":[1,2.5,"x",null,true,{"b":{}}],"c":"\u00fc\/"})";
    const JSONValue v = JSONValue::decode(text);
    EXPECT_EQ(JSONValue::decode(v.jsonData(true)), v);
}

struct SnakeCase {
    const char *camel;
    const char *snake;
};

TEST(SnakeCaseEncoder, ConvertsRecordFieldNames)
{
    // A run of capitals counts as one word whose last capital starts the next: myURLProperty
    // splits into my, URL and Property. Underscores at either end stay and are not doubled.
    for (const SnakeCase c :
         {SnakeCase{"sessionId", "session_id"}, SnakeCase{"updatedAt", "updated_at"},
          SnakeCase{"activeTurnId", "active_turn_id"}, SnakeCase{"myURLProperty", "my_url_property"},
          SnakeCase{"_private", "_private"}, SnakeCase{"trailing_", "trailing_"}, SnakeCase{"plain", "plain"}})
        EXPECT_EQ(snakeCaseKey(c.camel), c.snake) << c.camel;
}

TEST(SnakeCaseEncoder, WritesDatesAndSkipsAbsentOptionals)
{
    using namespace std::chrono;
    // A UTC time point with millisecond precision; the expected text must show .250 and end in Z.
    const JSONDate date = sys_days{year{2026} / 3 / 1} + 14h + 5min + 9s + 250ms;
    auto encoder = makeSnakeCaseJSONEncoder();
    // The encoder converts the key itself, so callers pass the field name as it stands in the
    // record. An empty optional writes no key at all, not a null, and the calls can be chained.
    encoder.encode("updatedAt", date).encodeIfPresent("lastResult", std::optional<JSONValue>{});
    EXPECT_EQ(encoder.value().jsonData(true), R"({"updated_at":"2026-03-01T14:05:09.250Z"})");
}

}  // namespace
