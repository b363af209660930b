/*
 * Turns one decoded server message into live events, keeping between messages the open response,
 * the latest resumption handle and the names of tool calls. Text and usage gather in a draft of
 * the response, while each fragment is also emitted at once as a delta. An interruption, a
 * completed turn or a tool call takes the draft away and closes the response with a done event.
 * Events come out in the order in which the message's kinds are handled, so that order is part of
 * the behaviour.
 */
#include "Live/LiveServerMessageParser.h"

#include "Live/LiveBase64.h"
#include "Live/LiveProtocol.h"
#include "Trace/LiveTrace.h"
#include "Live/LiveTraceSummaries.h"

#include <cmath>
#include <cstdlib>

namespace P = LiveProtocol;

namespace {

constexpr const char *kDraftlessResponseId = "gemini_response";

// Merges missing, non-string and empty into null, so callers need one test. The pointer refers
// into the JSON value and lives no longer than it.
const std::string *nonEmptyString(const JSONValue *v)
{
    if (!v)
        return nullptr;
    const std::string *s = v->stringValue();
    return s && !s->empty() ? s : nullptr;
}

// A missing flag counts as not set.
bool isTrue(const JSONValue *v)
{
    return v && v->boolValue() == std::optional<bool>(true);
}

// A complete decimal number: optional sign, digits with an optional fraction, optional exponent.
bool isDecimalNumber(std::string_view s)
{
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    // Counts digits on both sides of the point together, so "5." and ".5" pass but "." does not.
    size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        size_t expDigits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i, ++expDigits;
        // An exponent mark needs digits after it: "1e3" passes, "1e" does not.
        if (expDigits == 0)
            return false;
    }
    // Trailing characters make the text invalid, where strtod alone would accept the number in
    // front of them.
    return i == s.size();
}

// "timeLeft" as a number, or as a duration text such as "12.5s".
std::optional<double> parseTimeLeft(const JSONValue *value)
{
    if (!value)
        return std::nullopt;
    std::optional<double> t;
    if (auto i = value->intCase())
        t = double(*i);
    else if (auto d = value->doubleCase())
        t = *d;
    else if (const std::string *s = value->stringValue()) {
        // A view, so trimming the unit leaves the JSON text untouched: "12.5s" becomes "12.5" and
        // then 12.5.
        std::string_view text = *s;
        while (!text.empty() && text.front() == 's')
            text.remove_prefix(1);
        while (!text.empty() && text.back() == 's')
            text.remove_suffix(1);
        // Checked first because strtod also takes forms such as "inf", "nan" and hexadecimal.
        if (isDecimalNumber(text))
            t = std::strtod(std::string(text).c_str(), nullptr);
    }
    // A well-formed number can still overflow: "1e999" passes the syntax check, becomes infinity
    // and is dropped here.
    if (t && !std::isfinite(*t))
        return std::nullopt;
    return t;
}

int64_t tokenCount(const JSONValue *v)
{
    if (!v)
        return 0;
    if (auto i = v->intCase())
        return *i;
    if (auto d = v->doubleCase()) {
        // Truncated toward zero; nothing outside the signed 64-bit range.
        if (!std::isfinite(*d) || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0)
            return 0;
        // The range check above makes this conversion well defined; 41.9 becomes 41.
        return int64_t(*d);
    }
    return 0;
}

// No usage at all gives nothing, while usage with members missing gives zeros: a lone
// promptTokenCount of 12 yields 12, 0, 0, 0.
std::optional<LiveUsage> parseUsage(const std::optional<JSONValue> &value)
{
    if (!value)
        return std::nullopt;
    LiveUsage usage;
    usage.inputTokens = tokenCount((*value)[P::kPromptTokenCount]);
    usage.outputTokens = tokenCount((*value)[P::kResponseTokenCount]);
    usage.totalTokens = tokenCount((*value)[P::kTotalTokenCount]);
    usage.reasoningTokens = tokenCount((*value)[P::kThoughtsTokenCount]);
    return usage;
}

}  // namespace

LiveServerMessageParser::Result LiveServerMessageParser::parse(const JSONValue &message)
{
    Result out;
    // Anything but a JSON object yields an empty result and leaves the state as it was.
    if (!message.objectValue())
        return out;
    if (message[P::kSetupComplete]) {
        out.setupComplete = true;
        out.events.push_back(LiveEvent::sessionCreated());
    }
    // Kept as raw JSON until the response finishes. A later report replaces an earlier one; they
    // are not added up.
    if (const JSONValue *usage = message[P::kUsageMetadata])
        draft().pendingUsage = *usage;
    if (const JSONValue *update = message[P::kSessionResumptionUpdate])
        handleResumptionUpdate(*update, out);
    if (const JSONValue *goAway = message[P::kGoAway]) {
        GoAway g;
        g.timeLeft = parseTimeLeft((*goAway)[P::kTimeLeft]);
        // Leaves a margin of 5 seconds before the announced end: 12.5 gives 7.5, while 5, less or
        // an unknown time gives 0.
        g.reconnectDelaySeconds = g.timeLeft && *g.timeLeft > 5 ? *g.timeLeft - 5 : 0;
        // Number of events emitted before the notice, which marks its place among them: 2 if this
        // message already produced a session created and a resumption event.
        g.afterEvents = out.events.size();
        out.goAway = g;
    }
    if (const JSONValue *toolCall = message[P::kToolCall])
        handleToolCall(*toolCall, out);
    if (const JSONValue *content = message[P::kServerContent])
        handleServerContent(*content, out);
    return out;
}

std::string LiveServerMessageParser::beginResponse()
{
    std::string id = "gemini_" + makeUUIDString();
    // Replaces any draft still open, along with its collected text and usage, without emitting
    // events for it.
    m_response = ResponseDraft{id, {}, {}, std::nullopt};
    return id;
}

std::optional<std::string> LiveServerMessageParser::toolCallName(const std::string &callId) const
{
    // Finishing a response does not clear the names, so a call can still be looked up after the
    // done event that follows it.
    if (auto it = m_toolCallNames.find(callId); it != m_toolCallNames.end())
        return it->second;
    return std::nullopt;
}

void LiveServerMessageParser::handleResumptionUpdate(const JSONValue &update, Result &out)
{
    // An update that is not resumable leaves the previous handle in place.
    if (!isTrue(update[P::kResumable]))
        return;
    const std::string *handle = nonEmptyString(update[P::kNewHandle]);
    if (!handle)
        return;
    m_resumptionHandle = *handle;
    out.events.push_back(LiveEvent::sessionResumptionUpdated(*handle));
}

void LiveServerMessageParser::handleToolCall(const JSONValue &toolCall, Result &out)
{
    const JSONValue *calls = toolCall[P::kFunctionCalls];
    // An empty list returns before the response is finished, so the draft stays open.
    if (!calls || !calls->arrayValue() || calls->arrayValue()->empty())
        return;
    // Read once, before finishResponse() clears the draft, so all calls and the closing done event
    // carry the same id.
    const std::string responseId = currentResponseId();
    for (const JSONValue &call : *calls->arrayValue()) {
        // A call without a string id gets a generated one, so that its name can still be stored
        // and its answer matched.
        const JSONValue *idValue = call[P::kId];
        const std::string id =
            idValue && idValue->stringValue() ? *idValue->stringValue() : "gemini_call_" + makeUUIDString();
        const JSONValue *nameValue = call[P::kName];
        const std::string name = nameValue && nameValue->stringValue() ? *nameValue->stringValue() : "function";
        const JSONValue *args = call[P::kArgs];
        if (!args)
            args = call[P::kArguments];
        // Stays an empty object when the call has no arguments or they cannot be encoded, so
        // consumers get JSON text either way.
        std::string arguments = "{}";
        if (args) {
            try {
                arguments = args->jsonString(true);
            } catch (const JSONEncodingError &) {
                arguments = "{}";
            }
        }
        // A repeated id overwrites the earlier name.
        m_toolCallNames[id] = name;
        out.events.push_back(LiveEvent::functionCall(LiveFunctionCall{responseId, id, id, name, std::move(arguments)}));
    }
    // The call ends the model's turn; its transcripts are dropped without done events.
    CompletedResponse done = finishResponse();
    out.events.push_back(LiveEvent::responseDone(responseId, "completed", done.usage));
}

void LiveServerMessageParser::handleServerContent(const JSONValue &content, Result &out)
{
    // The delta carries the fragment alone, while the draft appends it as it comes: "Hel" and "lo"
    // end up as "Hello".
    if (const JSONValue *input = content[P::kInputTranscription]) {
        if (const std::string *text = nonEmptyString((*input)[P::kText])) {
            draft().inputTranscript += *text;
            out.events.push_back(LiveEvent::inputTranscriptDelta(*text));
        }
    }
    if (const JSONValue *output = content[P::kOutputTranscription]) {
        if (const std::string *text = nonEmptyString((*output)[P::kText])) {
            // The reference is used at once; it would dangle after the draft is finished or
            // replaced.
            ResponseDraft &d = draft();
            d.outputText += *text;
            out.events.push_back(LiveEvent::audioTranscriptDelta(d.id, *text));
        }
    }
    if (const JSONValue *turn = content[P::kModelTurn]) {
        if (const JSONValue *parts = (*turn)[P::kParts]; parts && parts->arrayValue()) {
            for (const JSONValue &part : *parts->arrayValue()) {
                // A part may hold both text and inline data, so the text branch does not skip the
                // checks below.
                if (const std::string *text = nonEmptyString(part[P::kText])) {
                    ResponseDraft &d = draft();
                    // Shares the buffer with the spoken transcript, so the final audio transcript
                    // event includes this text too.
                    d.outputText += *text;
                    out.events.push_back(LiveEvent::outputTextDelta(d.id, *text));
                }
                const JSONValue *inlineData = part[P::kInlineData];
                if (!inlineData)
                    continue;
                const JSONValue *mime = (*inlineData)[P::kMimeType];
                const JSONValue *data = (*inlineData)[P::kData];
                // Searching backwards from position 0 can match only at the start, which makes
                // this a prefix test.
                if (!mime || !mime->stringValue() || mime->stringValue()->rfind(P::kAudioMimePrefix, 0) != 0)
                    continue;
                if (!data || !data->stringValue())
                    continue;
                // Data that does not decode is skipped without an event. Asking only for the id
                // opens no draft, so an audio-only turn may end without one.
                if (auto bytes = LiveBase64::decode(*data->stringValue()))
                    out.events.push_back(LiveEvent::outputAudioDelta(currentResponseId(), std::move(*bytes)));
            }
        }
    }
    // Comes after the content above, so output in the same message is still delivered. The
    // collected transcripts and usage are discarded, and the early return keeps a turnComplete
    // flag from closing the response twice.
    if (isTrue(content[P::kInterrupted])) {
        CompletedResponse done = finishResponse();
        out.events.push_back(LiveEvent::responseInterrupted(done.id));
        out.events.push_back(LiveEvent::responseDone(done.id, "cancelled", std::nullopt));
        return;
    }
    // Final transcripts go out before the done event, and empty ones are left out. A turn with no
    // draft still produces a done event, under the fixed id.
    if (isTrue(content[P::kTurnComplete])) {
        CompletedResponse done = finishResponse();
        if (!done.inputTranscript.empty())
            out.events.push_back(LiveEvent::inputTranscriptDone(done.inputTranscript));
        if (!done.outputText.empty())
            out.events.push_back(LiveEvent::audioTranscriptDone(done.id, done.outputText));
        out.events.push_back(LiveEvent::responseDone(done.id, "completed", done.usage));
    }
}

LiveServerMessageParser::ResponseDraft &LiveServerMessageParser::draft()
{
    // Server content without a client-begun response collects under one fixed id.
    if (!m_response)
        m_response = ResponseDraft{kDraftlessResponseId, {}, {}, std::nullopt};
    return *m_response;
}

// Unlike draft(), does not open a response, yet returns the id that draft() would use.
std::string LiveServerMessageParser::currentResponseId() const
{
    return m_response ? m_response->id : std::string(kDraftlessResponseId);
}

LiveServerMessageParser::CompletedResponse LiveServerMessageParser::finishResponse()
{
    // Moving from an optional leaves it engaged with an emptied value, so the reset is what makes
    // the next content start a new draft.
    std::optional<ResponseDraft> finished = std::move(m_response);
    m_response.reset();
    // With nothing collected the fixed id is still returned, which matches the id that audio
    // events of such a turn were given.
    if (!finished)
        return CompletedResponse{kDraftlessResponseId, {}, {}, std::nullopt};
    return CompletedResponse{std::move(finished->id), std::move(finished->inputTranscript),
                             std::move(finished->outputText), parseUsage(finished->pendingUsage)};
}
