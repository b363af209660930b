// What the live session writes to the trace for its messages and events.
#include "Live/LiveTestSupport.h"
#include "Live/LiveTraceSummaries.h"

#include <gtest/gtest.h>

namespace {

using namespace LiveTraceSummaries;

// A fresh sink with a recorder writing into it, made anew for each case so that entry counts start
// at zero. The sink must stay declared before the recorder, because members are initialised in
// declaration order and the recorder's initialiser uses it.
struct Recorded {
    std::shared_ptr<live_test::MemoryTraceSink> sink = std::make_shared<live_test::MemoryTraceSink>();
    LiveTraceRecorderPtr trace = LiveTraceRecorder::make(sink, "gemini-session", "s");
};

// Feeds single inbound messages to the recorder and checks that each leaves exactly one entry or
// none. Pure audio and streamed content leave none, while content that also carries a turn flag or
// usage is recorded.
TEST(LiveTraceSummaries, TransportRecordsSkipAudioAndStreamingContent)
{
    struct Case {
        const char *name;
        const char *message;
        bool recorded;
        // Empty means that the entry must have no event type, as with setupComplete, where the
        // payload is nevertheless present and holds JSON null.
        std::optional<std::string> eventType;
        std::optional<std::string> payload;  // JSON text of the expected payload
    };
    // The less obvious numbers: parts "a" and "b" are joined by one line feed, giving 3
    // text_chars, while text of only white space counts as 0 and as no text. In the setup case the
    // first tools entry has three declarations, so tool_count is 3, but the middle one has no name
    // and only "a" and "b" are listed; "c" sits in the second entry and is not counted. A
    // turnComplete of false is recorded because the key is present, and usage counts missing from
    // the message become null.
    const std::vector<Case> cases = {
        {"audio chunk",
         R"({"realtime_input":{"audio":{"mimeType":"audio/pcm;rate=16000","data":"AAAA"}}})",
         false,
         {},
         {}},
        {"streaming audio content",
         R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"data":"AAAA"}}]}}})",
         false,
         {},
         {}},
        {"turnComplete false still ends a turn", R"({"serverContent":{"turnComplete":false}})", true, "serverContent",
         R"({"event":"serverContent","turn_complete":false,"generation_complete":false,"interrupted":false,"usage":null})"},
        {"content with usage", R"({"serverContent":{},"usageMetadata":{"promptTokenCount":10}})", true, "serverContent",
         R"({"event":"serverContent","turn_complete":false,"generation_complete":false,"interrupted":false,
             "usage":{"prompt_tokens":10,"response_tokens":null,"total_tokens":null,"thoughts_tokens":null}})"},
        {"setupComplete has no kind", R"({"setupComplete":{}})", true, std::nullopt, "null"},
        {"activity start", R"({"realtime_input":{"activityStart":{}}})", true, "realtime_input",
         R"({"event":"realtime_input","has_text":false,"text_chars":0,"activity_start":true,"activity_end":false,"audio_stream_end":false})"},
        {"client text joined by line feeds",
         R"({"client_content":{"turns":[{"role":"user","parts":[{"text":"a"},{"text":"b"}]}],"turn_complete":true}})",
         true, "client_content",
         R"({"event":"client_content","turn_count":1,"turn_complete":true,"has_text":true,"text_chars":3})"},
        {"blank client text", R"({"client_content":{"turns":[{"parts":[{"text":" \n "}]}]}})", true, "client_content",
         R"({"event":"client_content","turn_count":1,"turn_complete":false,"has_text":false,"text_chars":0})"},
        {"a type string that is no kind", R"({"type":"custom.thing","setup":{}})", true, "custom.thing",
         R"({"event":"custom.thing"})"},
        {"setup lists the first tools entry only",
         R"({"setup":{"model":"models/m","tools":[{"functionDeclarations":[{"name":"a"},{"x":1},{"name":"b"}]},{"functionDeclarations":[{"name":"c"}]}],
            "generationConfig":{"responseModalities":["AUDIO"],"speechConfig":{"voice_config":{"prebuilt_voice_config":{"voice_name":"Kore"}}}}}})",
         true, "setup",
         R"({"event":"setup","model":"models/m","tool_count":3,"tool_names":["a","b"],"response_modalities":["AUDIO"],"voice":"Kore"})"},
        {"tool call", R"({"toolCall":{"functionCalls":[{"name":"x","id":"1"}]}})", true, "toolCall",
         R"({"event":"toolCall","call_count":1,"names":["x"]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorded r;
        recordInboundMessage(*r.trace, JSONValue::decode(c.message), "Received realtime message");
        const auto entries = r.sink->entries();
        // Has to be an ASSERT: it leaves the test on a mismatch, before entries[0] could be read
        // from an empty list.
        ASSERT_EQ(entries.size(), c.recorded ? 1u : 0u);
        if (!c.recorded)
            continue;
        EXPECT_EQ(entries[0].category, "transport");
        EXPECT_EQ(entries[0].direction, LiveTraceDirection::inbound);
        EXPECT_EQ(entries[0].level, LiveTraceLevel::debug);
        EXPECT_EQ(entries[0].eventType, c.eventType);
        ASSERT_TRUE(entries[0].payload);
        // Both sides are compared as decoded JSON, so line breaks and spacing in the expected text
        // do not matter. An extra or missing key still fails.
        EXPECT_EQ(*entries[0].payload, JSONValue::decode(*c.payload)) << entries[0].payload->jsonString(true);
    }
}

// Checks which normalized events are recorded and how little of their content is kept: a text
// delta is recorded with its response id but without its text, and transcripts and call arguments
// appear only as lengths.
TEST(LiveTraceSummaries, EventRecords)
{
    struct Case {
        LiveEvent event;
        std::optional<std::string> payload;  // nothing: not recorded
    };
    // The four usage values differ, so a swapped field would show: 1 input, 2 output, 3 total, 4
    // reasoning. Without usage the key is left out, unlike the transport record, which writes
    // null. The transcript counts 5 characters although its accented letter takes two bytes in
    // UTF-8, and the arguments "{}" count as 2.
    const std::vector<Case> cases = {
        {LiveEvent::inputTranscriptDelta("x"), std::nullopt},
        {LiveEvent::outputAudioDelta("r", QByteArray(4, 0)), std::nullopt},
        {LiveEvent::audioTranscriptDelta("r", "x"), std::nullopt},
        {LiveEvent::sessionResumptionUpdated("h"), std::nullopt},
        {LiveEvent::outputTextDelta("r", "x"), R"({"type":"response.output_text.delta","response_id":"r"})"},
        {LiveEvent::responseDone("r", "completed", std::nullopt), R"({"type":"response.done","response_id":"r"})"},
        {LiveEvent::responseDone("r", "completed", LiveUsage{1, 2, 3, 4}),
         R"({"type":"response.done","response_id":"r","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3,"reasoning_tokens":4}})"},
        {LiveEvent::inputTranscriptDone("héllo"),
         R"({"type":"conversation.item.input_audio_transcription.completed","text_chars":5})"},
        {LiveEvent::functionCall({std::nullopt, "c", "c", "n", "{}"}),
         R"({"type":"response.function_call_arguments.done","function_call":{"name":"n","call_id":"c","arguments_chars":2}})"},
        {LiveEvent::sessionCreated(), R"({"type":"session.created"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.event.traceType());
        Recorded r;
        recordEvent(*r.trace, c.event, "Emitted normalized event");
        const auto entries = r.sink->entries();
        // For a skipped event this is the whole check: nothing may have been written.
        ASSERT_EQ(entries.size(), c.payload ? 1u : 0u);
        if (c.payload) {
            EXPECT_EQ(entries[0].category, "event");
            EXPECT_EQ(entries[0].eventType, c.event.traceType());
            EXPECT_EQ(*entries[0].payload, JSONValue::decode(*c.payload));
        }
    }
}

// The sample is h, an accented e written as two UTF-8 bytes, l, l, o and a line feed. That makes 7
// bytes but 6 scalars, of which 5 are ASCII, the line feed included. 5 of 6 is 83.3 percent,
// reported as 83.
TEST(LiveTraceSummaries, OutboundTextStatistics)
{
    const TraceMetadata stats = outboundTextStatistics("h\xC3\xA9llo\n");
    EXPECT_EQ(stats,
              (TraceMetadata{{"text_chars", "6"},
                             {"text_utf8_bytes", "7"},
                             {"text_unicode_scalars", "6"},
                             {"text_ascii_scalars", "5"},
                             {"text_non_ascii_scalars", "1"},
                             {"text_ascii_percent", "83"},
                             {"text_newline_count", "1"}}));
}

// Metadata is a flat map of strings, so flags and counts appear as text and the modalities as a
// JSON array in a string. The maps are compared whole, so an unexpected key fails as well.
TEST(LiveTraceSummaries, OutboundMetadata)
{
    const auto audio = outboundMessageTraceMetadata(
        JSONValue::decode(R"({"realtime_input":{"audio":{"mimeType":"audio/pcm;rate=16000","data":"AAAAAAAA"}}})"));
    // The audio itself is replaced by the length of its base64 text, here 8. Flags missing from
    // the message are written as "false".
    EXPECT_EQ(audio,
              (TraceMetadata{{"event", "realtime_input"},
                             {"activity_start", "false"},
                             {"activity_end", "false"},
                             {"audio_stream_end", "false"},
                             {"has_audio", "true"},
                             {"has_text", "false"},
                             {"audio_base64_chars", "8"}}));
    const auto setup = outboundMessageTraceMetadata(
        JSONValue::decode(R"({"setup":{"model":"models/m","generationConfig":{"responseModalities":["AUDIO"]}}})"));
    // With no tools in the message the count is "0", and there is no key for tool names or for a
    // voice.
    EXPECT_EQ(
        setup,
        (TraceMetadata{
            {"event", "setup"}, {"model", "models/m"}, {"tool_count", "0"}, {"response_modalities", R"(["AUDIO"])"}}));
    // A message with no recognised key still yields an event entry, "unknown", rather than an
    // empty map.
    EXPECT_EQ(outboundMessageTraceMetadata(JSONValue::decode(R"({"x":1})")), (TraceMetadata{{"event", "unknown"}}));
}

// The output is kept as text together with its size in bytes: 11 for the JSON sample and 14 for
// the error text. The output_json key is added for the output that parses as JSON and is absent
// for plain text.
TEST(LiveTraceSummaries, ToolResultSummary)
{
    EXPECT_EQ(
        toolResultTraceSummary("c", "n", R"({"ok":true})"),
        JSONValue::decode(
            R"({"call_id":"c","name":"n","output":"{\"ok\":true}","output_bytes":11,"output_json":{"ok":true}})"));
    EXPECT_EQ(toolResultTraceSummary("c", "n", "Codex error: x"),
              JSONValue::decode(R"({"call_id":"c","name":"n","output":"Codex error: x","output_bytes":14})"));
}

TEST(LiveTraceSummaries, DecimalSeconds)
{
    EXPECT_EQ(decimalSeconds(0), "0.0");
    EXPECT_EQ(decimalSeconds(30), "30.0");
    EXPECT_EQ(decimalSeconds(12.5), "12.5");
    EXPECT_EQ(decimalSeconds(0.1), "0.1");
}

}  // namespace
