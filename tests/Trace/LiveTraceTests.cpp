/*
 * Checks what a recorder puts into an entry and how payloads are stripped of sensitive or bulky
 * data. Recorder tests send entries to an in-memory sink and inspect the metadata merged from
 * root, children, call and thread. Redaction tests call LiveTraceRedaction directly with pairs of
 * input and expected output, many of them set on either side of a length limit. The last test
 * takes an entry to JSON and back, which log readers depend on to restore what was recorded.
 */
#include "Trace/LiveTrace.h"
#include "support/MemoryTraceSink.h"

#include <gtest/gtest.h>

#include <QThread>

#include <mutex>

namespace {

using MemorySink = testing_support::MemoryTraceSink;

// A null sink is allowed: record returns without effect, and a child inherits the null instead of
// getting a sink of its own.
TEST(LiveTraceRecorder, WithoutSinkRecordsNothingAndChildrenHaveNoSink)
{
    auto recorder = LiveTraceRecorder::make(nullptr, "app", "S");
    recorder->record(LiveTraceLevel::info, "c", LiveTraceDirection::inbound, "m");
    EXPECT_EQ(recorder->child("x")->sink(), nullptr);
}

// Later layers replace earlier ones: root, child, grandchild, then the call, with the session id
// applied last. So b goes from "root" to "child", c from "child" to "grand", and the caller's
// trace_session_id loses to "SID".
TEST(LiveTraceRecorder, MergesMetadataWithSessionIdWinning)
{
    auto sink = std::make_shared<MemorySink>();
    auto root = LiveTraceRecorder::make(sink, "app", "SID", {{"a", "root"}, {"b", "root"}});
    auto grandchild = root->child("x", {{"b", "child"}, {"c", "child"}})->child("y", {{"c", "grand"}});
    grandchild->record(LiveTraceLevel::warning, "cat", LiveTraceDirection::outbound, "msg", "evt", std::nullopt,
                       {{"trace_session_id", "caller"}, {"d", "call"}});
    ASSERT_EQ(sink->entries().size(), 1u);
    const auto e = sink->entries()[0];
    EXPECT_EQ(e.component, "y");
    EXPECT_EQ(
        e.metadata,
        (TraceMetadata{{"a", "root"}, {"b", "child"}, {"c", "grand"}, {"d", "call"}, {"trace_session_id", "SID"}}));
    EXPECT_EQ(e.eventType, "evt");
    // 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(e.id.size(), 36u);
    // Comparing the id with its own uppercased copy proves that it holds no lowercase letter.
    EXPECT_EQ(e.id, [&] {
        std::string s = e.id;
        for (auto &c : s)
            c = char(toupper(c));
        return s;
    }());
    // The length of a UTC time with milliseconds, such as 2025-01-01T10:00:00.000Z.
    EXPECT_EQ(e.timestamp.size(), 24u);
    EXPECT_EQ(e.timestamp.back(), 'Z');
}

TEST(LiveTraceRecorder, ThreadEntriesOverrideCallMetadata)
{
    auto sink = std::make_shared<MemorySink>();
    auto recorder = LiveTraceRecorder::make(sink, "app", "SID");
    // The caller's "bogus" must give way to the value found by the recorder. This call comes
    // before the worker starts, so it is entry 0.
    recorder->recordWithThread(LiveTraceLevel::debug, "c", LiveTraceDirection::internalEvent, "m", std::nullopt,
                               std::nullopt, {{"thread_main", "bogus"}});
    QThread *worker = QThread::create([&] {
        // Named from inside the running thread, so that currentThread() is the worker itself and
        // the name is set before the record is made.
        QThread::currentThread()->setObjectName("worker-1");
        recorder->recordWithThread(LiveTraceLevel::debug, "c", LiveTraceDirection::internalEvent, "m");
    });
    worker->start();
    // Destroying a QThread that still runs is fatal, so wait comes before delete. It also ensures
    // that the second entry has arrived before the sink is read.
    worker->wait();
    delete worker;
    ASSERT_EQ(sink->entries().size(), 2u);
    EXPECT_EQ(sink->entries()[0].metadata.at("thread_main"), "true");
    EXPECT_EQ(sink->entries()[1].metadata.at("thread_main"), "false");
    EXPECT_EQ(sink->entries()[1].metadata.at("thread_name"), "worker-1");
    EXPECT_FALSE(sink->entries()[1].metadata.at("thread_desc").empty());
}

// One payload and what sanitize must make of it. The name becomes part of the test name, so it
// must be unique and hold no spaces or punctuation.
struct RedactionCase {
    const char *name;
    JSONValue payload;
    JSONValue expected;
};
// Test names and failure messages show the case by its name.
void PrintTo(const RedactionCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

class PayloadSanitizer : public ::testing::TestWithParam<RedactionCase> { };

TEST_P(PayloadSanitizer, Redacts)
{
    // On failure the sanitized payload is printed as JSON.
    EXPECT_EQ(LiveTraceRedaction::sanitize(GetParam().payload), GetParam().expected)
        << LiveTraceRedaction::sanitize(GetParam().payload).jsonString(true);
}

// 296 + 4 = 300 characters, including the base64 symbols besides letters and digits, and long
// enough for the delta rule.
const std::string b64_300 = repeat('A', 296) + "+/==";
// As long as the base64 sample (25 times 12 characters), but its spaces rule out base64. Only the
// content can therefore explain why one is redacted and the other kept.
const std::string prose300 = [] {
    std::string s;
    while (s.size() < 300)
        s += "hello world ";
    return s.substr(0, 300);
}();

// Secret keys lose their value whatever its type: number, object and boolean are all replaced.
// Media keys are matched without regard to case and redacted from 121 characters, while 120 stay;
// array elements are judged by the key above them. A delta of 256 base64 characters stays and one
// of 300 goes. Other strings stay up to 512 characters; at 513 the first 256 are kept and the note
// counts the other 257. A lone "bearer" with nothing after it is left as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadSanitizer,
    ::testing::Values(
        RedactionCase{"apiKeyNumber", JSONValue::object({{"api_key", 5}}),
                      JSONValue::object({{"api_key", "<redacted>"}})},
        RedactionCase{"authorizationObject", JSONValue::object({{"Authorization", JSONValue::object({{"x", 1}})}}),
                      JSONValue::object({{"Authorization", "<redacted>"}})},
        RedactionCase{"secretKeyVariants",
                      JSONValue::object({{"X-Goog-Api-Key", "k"},
                                         {"clientSecret", "s"},
                                         {"refresh-token", "r"},
                                         {"user_password", true},
                                         {"nothing", nullptr}}),
                      JSONValue::object({{"X-Goog-Api-Key", "<redacted>"},
                                         {"clientSecret", "<redacted>"},
                                         {"refresh-token", "<redacted>"},
                                         {"user_password", "<redacted>"},
                                         {"nothing", nullptr}})},
        // Wider than the classic list: the login token and proxy credentials.
        RedactionCase{"loginTokenKeys",
                      JSONValue::object({{"token", "t"}, {"proxyToken", "t"}, {"proxy_authorization", "Basic x"}}),
                      JSONValue::object({{"token", "<redacted>"},
                                         {"proxyToken", "<redacted>"},
                                         {"proxy_authorization", "<redacted>"}})},
        RedactionCase{"bearerValueAnywhere", JSONValue::array({"Bearer abc.def", "bearer"}),
                      JSONValue::array({"Bearer <redacted>", "bearer"})},
        RedactionCase{"audio121", JSONValue::object({{"audio", repeat('a', 121)}}),
                      JSONValue::object({{"audio", "<redacted audio: 121 chars>"}})},
        RedactionCase{"audio120", JSONValue::object({{"audio", repeat('a', 120)}}),
                      JSONValue::object({{"audio", repeat('a', 120)}})},
        RedactionCase{"mediaKeyCase", JSONValue::object({{"Audio", repeat('a', 5000)}}),
                      JSONValue::object({{"Audio", "<redacted audio: 5000 chars>"}})},
        RedactionCase{"imageURL", JSONValue::object({{"image_url", repeat('u', 200)}}),
                      JSONValue::object({{"image_url", "<redacted image_url: 200 chars>"}})},
        RedactionCase{"deltaBase64", JSONValue::object({{"delta", b64_300}}),
                      JSONValue::object({{"delta", "<redacted delta: 300 chars>"}})},
        RedactionCase{"deltaProse", JSONValue::object({{"delta", prose300}}), JSONValue::object({{"delta", prose300}})},
        RedactionCase{"delta256Base64", JSONValue::object({{"delta", repeat('A', 256)}}),
                      JSONValue::object({{"delta", repeat('A', 256)}})},
        RedactionCase{"long513", JSONValue(repeat('x', 513)), JSONValue(repeat('x', 256) + "\n<truncated 257 chars>")},
        RedactionCase{"long512", JSONValue::object({{"k", repeat('x', 512)}}),
                      JSONValue::object({{"k", repeat('x', 512)}})},
        RedactionCase{
            "arrayUnderData", JSONValue::object({{"data", JSONValue::array({repeat('d', 200), repeat('d', 200)})}}),
            JSONValue::object({{"data",
                                JSONValue::array({"<redacted data: 200 chars>", "<redacted data: 200 chars>"})}})},
        RedactionCase{"scalarsKept", JSONValue::object({{"n", 1}, {"d", 2.5}, {"b", false}}),
                      JSONValue::object({{"n", 1}, {"d", 2.5}, {"b", false}})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PayloadSanitizerGraphemes, CountsUserPerceivedCharacters)
{
    // 600 flag emoji (two scalars, eight bytes each) are 600 characters: cut to 256 + note of 344.
    std::string flags;
    // 4800 bytes or 1200 scalars in total, so counting either of those would give a different
    // number in the note and could cut a flag in half.
    for (int i = 0; i < 600; ++i)
        flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    std::string expected;
    for (int i = 0; i < 256; ++i)
        expected += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    expected += "\n<truncated 344 chars>";
    // Without a key the media and secret rules do not apply, which leaves the length rule.
    EXPECT_EQ(LiveTraceRedaction::sanitizeString(flags, std::nullopt), expected);
}

TEST(KeyParameterFilter, RedactsEveryKeyValue)
{
    // A value ends at "&" or "}", and the text after it is kept. The third key= is followed
    // directly by a quote, so it has no value and stays unchanged.
    EXPECT_EQ(LiveTraceRedaction::redactKeyParameters("wss://h/p?key=AIza123&x=1 key=abc}\"key=\" done"),
              "wss://h/p?key=<redacted>&x=1 key=<redacted>}\"key=\" done");
}

TEST(LiveTraceEntry, JSONFormLeavesOutAbsentOptionalsAndRoundTrips)
{
    LiveTraceEntry e{
        "ID",         "TS",         LiveTraceLevel::error,      "comp", "cat", LiveTraceDirection::internalEvent, "a/b",
        std::nullopt, std::nullopt, {{"trace_session_id", "S"}}};
    const JSONValue json = e.toJSON();
    // An absent optional is a missing key, not a JSON null; indexing a missing key gives a null
    // pointer.
    EXPECT_EQ(json["eventType"], nullptr);
    EXPECT_EQ(json["payload"], nullptr);
    // The JSON name is shorter than the enumerator internalEvent.
    EXPECT_EQ(*json["direction"]->stringValue(), "internal");
    EXPECT_EQ(LiveTraceEntry::fromJSON(json), e);
    // With both optionals filled, the second round trip goes through encoded bytes, so it covers
    // the text encoder and decoder too.
    e.eventType = "x";
    e.payload = JSONValue::array({1});
    EXPECT_EQ(LiveTraceEntry::fromJSON(JSONValue::decode(e.toJSON().jsonData())), e);
}

}  // namespace
