/*
 * Reduces live session messages and events to small trace records made mostly of counts, flags,
 * names and sizes. A transport message is classified by messageTraceType, then either dropped by
 * shouldSkipTransportTrace or summarised by transportMessageSummary and recorded; an event passes
 * isNoisyEventType and eventTraceSummary in the same way. Separate functions build string metadata
 * for outbound messages and a summary of tool results. Missing fields mostly become null, zero or
 * false, so an incomplete message still gets a summary. The functions keep no state between calls.
 */
#include "Live/LiveTraceSummaries.h"

#include "Trace/GraphemeText.h"

#include <QString>

#include <charconv>
#include <cmath>

namespace {

// Lives as long as the program, so the reference objectOrEmpty returns stays valid.
const JSONValue kEmptyObject{JSONValue::Object{}};

// Replaces only a null pointer. A value that exists but is not an object is returned as it is.
const JSONValue &objectOrEmpty(const JSONValue *v)
{
    return v ? *v : kEmptyObject;
}

// Passes a null pointer on, so lookups can be nested along a path without a test at each level:
// one missing key makes the whole chain null.
const JSONValue *at(const JSONValue *v, std::string_view key)
{
    return v ? v->subscript(key) : nullptr;
}

// Gives null for a missing value, a non-array and an empty array, on which front() would be
// undefined.
const JSONValue *index0(const JSONValue *v)
{
    if (!v || !v->arrayValue() || v->arrayValue()->empty())
        return nullptr;
    return &v->arrayValue()->front();
}

// A missing value and a non-array both count as 0, so the trace does not tell them from an empty
// array.
int countOf(const JSONValue *v)
{
    return v && v->arrayValue() ? int(v->arrayValue()->size()) : 0;
}

// Entries without a string name are left out, so the list can be shorter than the count reported
// beside it: three calls with one unnamed give a count of 3 and two names.
JSONValue nameList(const JSONValue *v)
{
    JSONValue::Array names;
    if (v && v->arrayValue())
        for (const auto &e : *v->arrayValue())
            if (const JSONValue *n = e["name"]; n && n->stringValue())
                names.push_back(*n);
    return JSONValue(std::move(names));
}

JSONValue copyOrNull(const JSONValue *v)
{
    return v ? *v : JSONValue();
}

// Compares with a filled optional, so a value with no readable boolean is false, just like a
// missing one.
bool isTrue(const JSONValue *v)
{
    return v && v->boolValue() == std::optional<bool>(true);
}

// Accepts both spellings. A true turn_complete decides at once; a false or unreadable one falls
// through, so turn_complete false with turnComplete true gives true.
bool clientContentTurnComplete(const JSONValue &c)
{
    if (isTrue(c["turn_complete"]))
        return true;
    if (const JSONValue *v = c["turnComplete"]; v && v->boolValue())
        return *v->boolValue();
    return false;
}

const char *flag(bool b)
{
    return b ? "true" : "false";
}

// Goes through QString so that Unicode whitespace is removed at both ends too, not just ASCII.
std::string trimmed(const std::string &text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

// Unicode scalars of well-formed UTF-8; a malformed byte counts as one scalar.
template <typename F> void forEachScalar(std::string_view text, F &&f)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto c = uint8_t(text[i]);
        // The top bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110
        // four. Other bytes from 0x80 up get length 1 and are passed on with their own value, so
        // they count as non-ASCII.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is taken as a single byte, which keeps the
        // loop below from reading past the end.
        if (i + len > text.size())
            len = 1;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // Each further byte adds six bits. For C3 A9 the lead byte leaves 3, and 3 shifted by six
        // plus 0x29 gives 0xE9.
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (uint8_t(text[i + k]) & 0x3F);
        f(cp);
        i += len;
    }
}

}  // namespace

namespace LiveTraceSummaries {

// A string under "type" wins. Otherwise the first listed key that holds an object names the
// message, so the order matters: a message with both serverContent and toolCall is traced as
// serverContent. With no match there is no kind.
std::optional<std::string> messageTraceType(const JSONValue &message)
{
    if (const JSONValue *t = message["type"]; t && t->stringValue())
        return *t->stringValue();
    for (const char *k : {"setup", "clientContent", "client_content", "realtimeInput", "realtime_input", "toolResponse",
                          "tool_response", "serverContent", "toolCall", "goAway"})
        if (const JSONValue *v = message[k]; v && v->objectValue())
            return std::string(k);
    return std::nullopt;
}

bool shouldSkipTransportTrace(const JSONValue &message, const std::optional<std::string> &kind)
{
    if (message.isNull())
        return true;
    // Tested without looking at kind, so a message with audio is skipped even when a "type" string
    // gives it another name.
    if (const JSONValue *audio = at(message["realtime_input"], "audio"); audio && audio->objectValue())
        return true;
    if (kind == std::optional<std::string>("serverContent")) {
        const JSONValue *content = message["serverContent"];
        // Tests presence and not truth: "turnComplete": false is enough to keep the message. Only
        // content with none of these marks, and no usage beside it, is skipped.
        if (content && content->objectValue() && !(*content)["turnComplete"] && !(*content)["generationComplete"] &&
            !(*content)["interrupted"] && !message["usageMetadata"])
            return true;
    }
    return false;
}

// A message without a kind gives null. A kind without a branch below, such as goAway, gives an
// object with just its event.
JSONValue transportMessageSummary(const JSONValue &message, const std::optional<std::string> &kind)
{
    if (!kind)
        return JSONValue();
    JSONValue::Object out{{"event", *kind}};
    if (*kind == "setup") {
        const JSONValue &s = objectOrEmpty(message["setup"]);
        // Declarations are read from the first entry of tools; the count and the names both come
        // from that list.
        const JSONValue *declarations = at(index0(s["tools"]), "functionDeclarations");
        out.emplace("model", copyOrNull(s["model"]));
        out.emplace("tool_count", countOf(declarations));
        out.emplace("tool_names", nameList(declarations));
        out.emplace("response_modalities", copyOrNull(at(s["generationConfig"], "responseModalities")));
        // The key style changes along this path: speechConfig is camelCase and the three keys
        // below it are snake_case. If a step is missing, the voice is null.
        out.emplace(
            "voice",
            copyOrNull(at(at(at(at(s["generationConfig"], "speechConfig"), "voice_config"), "prebuilt_voice_config"),
                          "voice_name")));
    } else if (*kind == "realtime_input") {
        const JSONValue &r = objectOrEmpty(message["realtime_input"]);
        const JSONValue *text = r["text"];
        const bool hasText = text && text->stringValue();
        // The summary holds the length of the text, not the text. A text that is not a string
        // counts as absent, with length 0.
        out.emplace("has_text", hasText);
        out.emplace("text_chars", hasText ? int(graphemeCount(*text->stringValue())) : 0);
        // Presence is what counts here, so an empty object under activityStart gives true.
        out.emplace("activity_start", r["activityStart"] != nullptr);
        out.emplace("activity_end", r["activityEnd"] != nullptr);
        out.emplace("audio_stream_end", r["audioStreamEnd"] != nullptr);
    } else if (*kind == "client_content" || *kind == "clientContent") {
        // client_content is preferred when both keys exist, whichever of the two kinds led here.
        const JSONValue *cv = message["client_content"];
        if (!cv)
            cv = message["clientContent"];
        const JSONValue &c = objectOrEmpty(cv);
        const auto text = clientContentText(c);
        out.emplace("turn_count", countOf(c["turns"]));
        out.emplace("turn_complete", clientContentTurnComplete(c));
        // The text is already trimmed, so turns holding nothing but whitespace report false and 0
        // characters.
        out.emplace("has_text", text.has_value());
        out.emplace("text_chars", text ? int(graphemeCount(*text)) : 0);
    } else if (*kind == "tool_response") {
        const JSONValue *f = at(message["tool_response"], "functionResponses");
        out.emplace("response_count", countOf(f));
        out.emplace("names", nameList(f));
    } else if (*kind == "toolCall") {
        const JSONValue *f = at(message["toolCall"], "functionCalls");
        out.emplace("call_count", countOf(f));
        out.emplace("names", nameList(f));
    } else if (*kind == "serverContent") {
        const JSONValue &v = objectOrEmpty(message["serverContent"]);
        out.emplace("turn_complete", isTrue(v["turnComplete"]));
        out.emplace("generation_complete", isTrue(v["generationComplete"]));
        out.emplace("interrupted", isTrue(v["interrupted"]));
        // usageMetadata sits beside serverContent in the message, not inside it. When missing it
        // is passed as null, and the summary shows null.
        const JSONValue *usage = message["usageMetadata"];
        out.emplace("usage", usageTraceSummary(usage ? *usage : JSONValue()));
    }
    return JSONValue(std::move(out));
}

// Walks all turns and their parts in order, joins the string texts with line feeds and trims the
// result once at the end, so whitespace between parts stays. Parts without a string text are
// passed over. If nothing is left, it returns no value rather than an empty string.
std::optional<std::string> clientContentText(const JSONValue &content)
{
    std::string joined;
    bool first = true;
    if (const JSONValue *turns = content["turns"]; turns && turns->arrayValue())
        for (const auto &turn : *turns->arrayValue())
            if (const JSONValue *parts = turn["parts"]; parts && parts->arrayValue())
                for (const auto &part : *parts->arrayValue())
                    if (const JSONValue *t = part["text"]; t && t->stringValue()) {
                        if (!first)
                            joined += '\n';
                        joined += *t->stringValue();
                        first = false;
                    }
    std::string text = trimmed(joined);
    if (text.empty())
        return std::nullopt;
    return text;
}

// Looks up each count under two names, the camelCase one first, and copies the value unchanged. A
// count found under neither name is null, not 0: a usage with just promptTokenCount 12 gives
// prompt_tokens 12 and three nulls.
JSONValue usageTraceSummary(const JSONValue &usage)
{
    if (usage.isNull())
        return JSONValue();
    auto firstOf = [&usage](const char *a, const char *b) {
        if (const JSONValue *v = usage[a])
            return *v;
        if (const JSONValue *v = usage[b])
            return *v;
        return JSONValue();
    };
    return JSONValue::object({
        {"prompt_tokens", firstOf("promptTokenCount", "input_tokens")},
        {"response_tokens", firstOf("responseTokenCount", "output_tokens")},
        {"total_tokens", firstOf("totalTokenCount", "total_tokens")},
        {"thoughts_tokens", firstOf("thoughtsTokenCount", "reasoning_tokens")},
    });
}

// Compares whole names, so an event is not noisy merely because its name ends in ".delta"; each
// one to be left out must be listed.
bool isNoisyEventType(std::string_view name)
{
    for (std::string_view noisy : {"response.output_audio.delta", "response.audio.delta",
                                   "response.output_audio_transcript.delta", "response.audio_transcript.delta",
                                   "conversation.item.input_audio_transcription.delta", "session.resumption.updated"})
        if (name == noisy)
            return true;
    return false;
}

JSONValue eventTraceSummary(const LiveEvent &event)
{
    JSONValue::Object out{{"type", event.traceType()}};
    // The key is left out, not set to null, when the event has no response id.
    if (auto id = event.responseId())
        out.emplace("response_id", *id);
    // At most one branch applies. A ResponseDone without usage matches none of them and keeps just
    // its type and response id.
    if (const auto *e = event.as<LiveEvent::Error>()) {
        out.emplace("error", e->message);
    } else if (const auto *d = event.as<LiveEvent::ResponseDone>(); d && d->usage) {
        out.emplace("usage",
                    JSONValue::object({{"input_tokens", JSONValue(d->usage->inputTokens)},
                                       {"output_tokens", JSONValue(d->usage->outputTokens)},
                                       {"total_tokens", JSONValue(d->usage->totalTokens)},
                                       {"reasoning_tokens", JSONValue(d->usage->reasoningTokens)}}));
    } else if (const auto *i = event.as<LiveEvent::InputTranscriptDone>()) {
        out.emplace("text_chars", int(graphemeCount(i->text)));
    } else if (const auto *a = event.as<LiveEvent::AudioTranscriptDone>()) {
        out.emplace("text_chars", int(graphemeCount(a->text)));
    } else if (const auto *f = event.as<LiveEvent::FunctionCall>()) {
        // Name and call id go in whole, the arguments only as a length.
        out.emplace("function_call",
                    JSONValue::object({{"name", f->call.name},
                                       {"call_id", f->call.callId},
                                       {"arguments_chars", int(graphemeCount(f->call.arguments))}}));
    }
    return JSONValue(std::move(out));
}

// With neither key present, the empty object has no turns and the result is no value.
std::optional<std::string> outboundClientContentText(const JSONValue &message)
{
    const JSONValue *c = message["client_content"];
    if (!c)
        c = message["clientContent"];
    return clientContentText(objectOrEmpty(c));
}

// The first key found in the order below decides the event, whatever the type of its value; a
// "type" string is not consulted, unlike in messageTraceType. All values are strings, so flags
// read "true" or "false" and counts are decimal text.
TraceMetadata outboundMessageTraceMetadata(const JSONValue &message)
{
    TraceMetadata m;
    if (const JSONValue *s = message["setup"]) {
        m["event"] = "setup";
        const JSONValue *model = (*s)["model"];
        m["model"] = model && model->stringValue() ? *model->stringValue() : std::string();
        m["tool_count"] = std::to_string(countOf(at(index0((*s)["tools"]), "functionDeclarations")));
        const JSONValue *modalities = at((*s)["generationConfig"], "responseModalities");
        if (!modalities) {
            m["response_modalities"] = "";
        } else {
            // Encoding can throw. Catching it here keeps the other metadata, with "{}" for this
            // one field.
            try {
                m["response_modalities"] = modalities->jsonString(true);
            } catch (const JSONEncodingError &) {
                m["response_modalities"] = "{}";
            }
        }
    } else if (const JSONValue *r = message["realtime_input"]) {
        m["event"] = "realtime_input";
        m["activity_start"] = flag((*r)["activityStart"] != nullptr);
        m["activity_end"] = flag((*r)["activityEnd"] != nullptr);
        m["audio_stream_end"] = flag((*r)["audioStreamEnd"] != nullptr);
        m["has_audio"] = flag((*r)["audio"] != nullptr);
        const JSONValue *text = (*r)["text"];
        m["has_text"] = flag(text && text->stringValue());
        // The statistics keys all begin with "text_", so merging them overwrites none of the keys
        // set above.
        if (text && text->stringValue())
            for (auto &[k, v] : outboundTextStatistics(*text->stringValue()))
                m[k] = v;
        // Records the length of the data string and not the data.
        if (const JSONValue *data = at((*r)["audio"], "data"); data && data->stringValue())
            m["audio_base64_chars"] = std::to_string(graphemeCount(*data->stringValue()));
    } else if (const JSONValue *c = message["client_content"] ? message["client_content"] : message["clientContent"]) {
        // Repeats the choice made in the condition, so the event names the spelling that c was
        // read from.
        m["event"] = message["client_content"] ? "client_content" : "clientContent";
        m["turn_count"] = std::to_string(countOf((*c)["turns"]));
        m["turn_complete"] = flag(clientContentTurnComplete(*c));
        // Picks between the two spellings in the same order as c, so the text and the turn count
        // describe the same content.
        const auto text = outboundClientContentText(message);
        m["has_text"] = flag(text.has_value());
        if (text)
            for (auto &[k, v] : outboundTextStatistics(*text))
                m[k] = v;
    } else if (const JSONValue *t = message["tool_response"]) {
        m["event"] = "tool_response";
        m["response_count"] = std::to_string(countOf((*t)["functionResponses"]));
    } else {
        m["event"] = "unknown";
    }
    return m;
}

// Measures one text in several units. For "hé" followed by a line feed, with é as one scalar, that
// is 4 bytes, 3 scalars, 2 of them ASCII and 1 not, 66 percent ASCII and 1 newline.
TraceMetadata outboundTextStatistics(std::string_view text)
{
    size_t scalars = 0, ascii = 0, newlines = 0;
    forEachScalar(text, [&](uint32_t cp) {
        ++scalars;
        if (cp < 128)
            ++ascii;
        // Covers line feed, vertical tab, form feed and carriage return, then next line, line
        // separator and paragraph separator. Scalars are counted one by one, so a carriage return
        // with a line feed adds 2.
        if ((cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029)
            ++newlines;
    });
    // The fraction is cut off, not rounded: 199 of 200 gives 99, so 100 means that every scalar is
    // ASCII. Empty text gives 0 and avoids dividing by zero.
    const size_t percent = scalars == 0 ? 0 : size_t(double(ascii) / double(scalars) * 100.0);
    return {
        {"text_chars", std::to_string(graphemeCount(text))},
        {"text_utf8_bytes", std::to_string(text.size())},
        {"text_unicode_scalars", std::to_string(scalars)},
        {"text_ascii_scalars", std::to_string(ascii)},
        {"text_non_ascii_scalars", std::to_string(scalars > ascii ? scalars - ascii : 0)},
        {"text_ascii_percent", std::to_string(percent)},
        {"text_newline_count", std::to_string(newlines)},
    };
}

JSONValue toolResultTraceSummary(const std::string &callId, const std::string &name, const std::string &output)
{
    JSONValue::Object out{
        {"call_id", callId},
        {"name", name},
        {"output", output},
        {"output_bytes", JSONValue(int64_t(output.size()))},
    };
    // output_json is added only when the output parses as JSON. Plain text leaves the key out,
    // while the raw output and its byte count are kept.
    try {
        out.emplace("output_json", JSONValue::decode(output));
    } catch (const JSONDecodingError &) {
    }
    return JSONValue(std::move(out));
}

// Writes the shortest text that reads back as the same double and always marks a finite value as a
// floating-point number: 5 becomes 5.0, 0.25 stays as it is.
std::string decimalSeconds(double seconds)
{
    // Handled first, because "inf" and "nan" contain neither a dot nor an e and would get ".0"
    // appended below.
    if (!std::isfinite(seconds))
        return std::isnan(seconds) ? "nan" : (seconds > 0 ? "inf" : "-inf");
    char buf[64];
    // The shortest form of a double needs far fewer than 64 characters. to_chars writes no
    // terminating zero, so the string is built from the two pointers.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
    std::string text(buf, ec == std::errc() ? end : buf);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// Works out the kind once, so the skip test, the record and its summary agree on it. The skip test
// comes first, so a dropped message costs no summary.
void recordTransportMessage(const LiveTraceRecorder &trace, const JSONValue &message, std::string_view text,
                            LiveTraceDirection direction)
{
    const auto kind = messageTraceType(message);
    if (shouldSkipTransportTrace(message, kind))
        return;
    trace.record(LiveTraceLevel::debug, "transport", direction, text, kind, transportMessageSummary(message, kind), {});
}

void recordOutboundMessage(const LiveTraceRecorder &trace, const JSONValue &message, std::string_view text)
{
    recordTransportMessage(trace, message, text, LiveTraceDirection::outbound);
}

void recordInboundMessage(const LiveTraceRecorder &trace, const JSONValue &message, std::string_view text)
{
    recordTransportMessage(trace, message, text, LiveTraceDirection::inbound);
}

void recordEvent(const LiveTraceRecorder &trace, const LiveEvent &event, std::string_view text)
{
    // One name serves as both the filter key and the recorded kind, so the list in
    // isNoisyEventType must use the strings traceType gives.
    const std::string name = event.traceType();
    if (isNoisyEventType(name))
        return;
    trace.record(LiveTraceLevel::debug, "event", LiveTraceDirection::internalEvent, text, name,
                 eventTraceSummary(event), {});
}

}  // namespace LiveTraceSummaries
