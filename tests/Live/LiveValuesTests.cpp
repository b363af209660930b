// The live session's value types: raw values, comparison, hashing, error texts, Base64.
#include "Live/LiveBase64.h"
#include "Live/LiveEvent.h"
#include "Live/LiveSessionConfiguration.h"
#include "Live/LiveSessionError.h"
#include "Live/LiveTransport.h"

#include <gtest/gtest.h>

namespace {

// Pins down the value types the live session passes around. Enum raw values must match to the
// letter, equality must tell an absent field from an empty one, and hashes must agree wherever
// equality holds. Error and diagnostics texts are compared word for word, and Base64 is checked
// against Qt's encoder and then decoded back. The tests share no state and need no event loop, so
// they can run in any order.
TEST(LiveValues, RawValuesAreExact)
{
    EXPECT_EQ(liveEnumFromRawValue<LiveVoice>("Puck"), LiveVoice::puck);
    EXPECT_EQ(liveEnumFromRawValue<LiveVoice>("puck"), std::nullopt);
    EXPECT_EQ(liveEnumFromRawValue<LiveVoice>("PUCK"), std::nullopt);
    EXPECT_EQ(liveEnumFromJSON<LiveVoice>(JSONValue("Zephyr")), LiveVoice::zephyr);
    // The same mismatch has two outcomes: the raw-value lookup answers nullopt, while the JSON
    // path throws, both for an unknown string and for a value that is no string.
    EXPECT_THROW(liveEnumFromJSON<LiveVoice>(JSONValue("zephyr")), JSONDecodingError);
    EXPECT_THROW(liveEnumFromJSON<LiveVoice>(JSONValue(1)), JSONDecodingError);
    EXPECT_EQ(liveEnumToJSON(LiveAudioFormat::g711Ulaw), JSONValue("g711_ulaw"));
    EXPECT_EQ(liveEnumToJSON(LiveNoiseReduction::nearField), JSONValue("near_field"));
    EXPECT_EQ(std::vector(kAllLiveReasoningEfforts.begin(), kAllLiveReasoningEfforts.end()),
              (std::vector{LiveReasoningEffort::low, LiveReasoningEffort::medium, LiveReasoningEffort::high}));
}

TEST(LiveValues, EqualityAndHashing)
{
    std::hash<LiveEvent> hash;
    EXPECT_EQ(LiveEvent::goAway(std::nullopt), LiveEvent::goAway(std::nullopt));
    EXPECT_NE(LiveEvent::goAway(0.0), LiveEvent::goAway(std::nullopt));
    EXPECT_EQ(LiveEvent::goAway(-0.0), LiveEvent::goAway(0.0));
    // 0.0 and -0.0 compare equal but differ in their sign bit, so a hash taken over the raw bytes
    // would break the rule that equal events hash alike.
    EXPECT_EQ(hash(LiveEvent::goAway(-0.0)), hash(LiveEvent::goAway(0.0)));
    EXPECT_NE(LiveEvent::responseDone("r", "completed", std::nullopt),
              LiveEvent::responseDone("r", "completed", LiveUsage{0, 0, 0, 0}));
    EXPECT_NE(LiveEvent::outputAudioDelta("r", QByteArray("ab")), LiveEvent::outputAudioDelta("r", QByteArray("ac")));
    // An absent first field and an empty one are different events, so a comparison must not fold
    // nullopt into "".
    EXPECT_NE(LiveEvent::functionCall({std::nullopt, "i", "c", "n", "{}"}),
              LiveEvent::functionCall({std::string(), "i", "c", "n", "{}"}));
    EXPECT_NE(LiveToolChoice::function("a"), LiveToolChoice::function("b"));
    // A function that happens to be named "auto" is not the automatic choice: the kind counts, not
    // just the text.
    EXPECT_NE(LiveToolChoice::autoChoice(), LiveToolChoice::function("auto"));

    LiveSessionConfiguration a, b;
    a.metadata = {{"x", "1"}, {"y", "2"}};
    b.metadata = {{"y", "2"}, {"x", "1"}};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<LiveSessionConfiguration>{}(a), std::hash<LiveSessionConfiguration>{}(b));
    // Unlike metadata, tools are an ordered list, so the same two in another order make a
    // different configuration.
    a.tools = {{"t1", std::nullopt, std::nullopt}, {"t2", std::nullopt, std::nullopt}};
    b.tools = {{"t2", std::nullopt, std::nullopt}, {"t1", std::nullopt, std::nullopt}};
    EXPECT_NE(a, b);
}

TEST(LiveValues, ErrorTexts)
{
    EXPECT_STREQ(LiveSessionError::reconnectTimedOut("").what(), "Gemini Live reconnect timed out after 15 seconds: ");
    EXPECT_STREQ(LiveSessionError::missingAPIKey().what(), "missing Gemini API key");
    EXPECT_STREQ(LiveSessionError::notConnected().what(), "Gemini Live session is not connected");
    EXPECT_NE(LiveSessionError::invalidBaseURL("x"), LiveSessionError::reconnectTimedOut("x"));
    EXPECT_EQ(LiveSessionError::notConnected().traceText(), "notConnected");
    EXPECT_EQ(LiveSessionError::reconnectTimedOut("boom").traceText(), "reconnectTimedOut(\"boom\")");
}

TEST(LiveValues, DiagnosticsMetadata)
{
    // Keys take the given prefix. The empty string and the absent value leave no entry, while a
    // raw close code of 0 is still written as "0".
    LiveTransportDiagnostics d{"ConnectedState", "invalid", 0, std::string(), std::nullopt};
    EXPECT_EQ(d.traceMetadata("transport"),
              (std::map<std::string, std::string>{{"transport_task_state", "ConnectedState"},
                                                  {"transport_close_code", "invalid"},
                                                  {"transport_close_code_raw", "0"}}));
}

TEST(LiveValues, Base64IsStrict)
{
    // Every byte value in every position of a group, and every length of a last group.
    QByteArray all(256 + 2, Qt::Uninitialized);
    // Index 0 to 255 holds its own value; the two extra bytes wrap, index 256 giving 341, which is
    // 85 as a byte, and 257 giving 86.
    for (qsizetype i = 0; i < all.size(); ++i)
        all[i] = char(i * 1 + (i >> 8) * 85);
    for (qsizetype length : {0, 1, 2, 3, 4, 5, 256, 257, 258})
        for (qsizetype shift : {0, 1, 2}) {
            // The shift moves a byte to another place in its group of three: value 3 sits at place
            // 0, then 2, then 1. mid() stops at the end of the array, so shift 2 with length 258
            // yields 256 bytes.
            const QByteArray bytes = all.mid(shift, length);
            EXPECT_EQ(LiveBase64::encode(bytes), bytes.toBase64().toStdString()) << length << " " << shift;
            EXPECT_EQ(LiveBase64::decode(LiveBase64::encode(bytes)), bytes) << length << " " << shift;
        }
    EXPECT_EQ(LiveBase64::decode(""), QByteArray());
    // Refused here: lengths that are no multiple of four, padding too early or too long,
    // whitespace, the URL-safe alphabet, and data after padding.
    for (const char *bad : {"abc", "ab=c", "a===", "====", "AAAA\nAAAA", "AA AA", "AA-_", "AAA=AAAA"})
        EXPECT_EQ(LiveBase64::decode(bad), std::nullopt) << bad;
    EXPECT_EQ(LiveBase64::decode("AQ=="), QByteArray("\x01", 1));
    EXPECT_EQ(LiveBase64::decode("AQI="), QByteArray("\x01\x02", 2));
}

}  // namespace
