// Server messages to events: keeps the draft of the response in progress, the
// resumption handle and the names of called tools, and answers a goAway with
// a reconnect. Nothing a server sends makes this fail.
#include "Live/GeminiLiveSession.h"

#include "Live/LiveBase64.h"
#include "Live/LiveProtocol.h"
#include "Live/LiveTraceSummaries.h"

#include <cmath>
#include <cstdlib>

namespace P = LiveProtocol;

namespace {

constexpr const char *kEmittedEvent = "Emitted normalized event";
// Names a draft started by the handlers below and also stands in when there is no draft, so events
// sent before and after such a draft begins carry the same id.
constexpr const char *kDraftlessResponseId = "gemini_response";

// Gives null for a missing value, a non-string and an empty string alike. The pointer refers into
// the JSON value, so it must not outlive the message.
const std::string *nonEmptyString(const JSONValue *v)
{
    if (!v)
        return nullptr;
    const std::string *s = v->stringValue();
    return s && !s->empty() ? s : nullptr;
}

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
    size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i, ++digits;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "-" do
    // not.
    if (digits == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        size_t expDigits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i, ++expDigits;
        if (expDigits == 0)
            return false;
    }
    return i == s.size();
}

// "timeLeft" as a number, or as a duration text such as "12.5s".
std::optional<double> parseTimeLeft(const JSONValue *value)
{
    if (!value)
        return std::nullopt;
    std::optional<double> t;
    // An integer or a double is taken as it is; only a string goes through the text parsing below.
    if (auto i = value->intCase())
        t = double(*i);
    else if (auto d = value->doubleCase())
        t = *d;
    else if (const std::string *s = value->stringValue()) {
        std::string_view text = *s;
        // Each "s" at either end is stripped, so "12.5s" becomes "12.5", while a bare "s" becomes
        // empty and is rejected as a number.
        while (!text.empty() && text.front() == 's')
            text.remove_prefix(1);
        while (!text.empty() && text.back() == 's')
            text.remove_suffix(1);
        // strtod alone would also take "inf", "nan", hexadecimal or just the leading digits of
        // "12abc", so the whole text is checked first.
        if (isDecimalNumber(text))
            t = std::strtod(std::string(text).c_str(), nullptr);
    }
    // A text such as "1e999" passes the syntax check but overflows to infinity in strtod, and is
    // treated as no time at all.
    if (t && !std::isfinite(*t))
        return std::nullopt;
    return t;
}

// A missing or non-numeric count gives 0, so one odd field does not cost the other counts.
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
        return int64_t(*d);
    }
    return 0;
}

// No value means that no usage was reported; a usage object lacking some counts still gives a
// result, with zeros in their place.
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

// The trace has to be written first, because yield takes the event by move. The handlers below
// call this without holding m_lock.
void GeminiLiveSession::emitEvent(LiveEvent event)
{
    if (m_trace)
        LiveTraceSummaries::recordEvent(*m_trace, event, kEmittedEvent);
    m_events.yield(std::move(event));
}

// The keys are tested independently, since one message may carry several of them. Anything but a
// JSON object is ignored.
void GeminiLiveSession::handleServerMessage(const JSONValue &message)
{
    if (!message.objectValue())
        return;
    if (message[P::kSetupComplete])
        emitEvent(LiveEvent::sessionCreated());
    // Usage is stored before the tool call and content handlers run, so a response that ends in
    // this same message is reported with it.
    if (const JSONValue *usage = message[P::kUsageMetadata])
        setPendingUsage(*usage);
    if (const JSONValue *update = message[P::kSessionResumptionUpdate])
        handleResumptionUpdate(*update);
    if (const JSONValue *goAway = message[P::kGoAway])
        handleGoAway(*goAway);
    if (const JSONValue *toolCall = message[P::kToolCall])
        handleToolCall(*toolCall);
    if (const JSONValue *content = message[P::kServerContent])
        handleServerContent(*content);
}

void GeminiLiveSession::handleResumptionUpdate(const JSONValue &update)
{
    // An update that is not resumable, or has no usable handle, leaves the previously stored
    // handle in place.
    if (!isTrue(update[P::kResumable]))
        return;
    const std::string *handle = nonEmptyString(update[P::kNewHandle]);
    if (!handle)
        return;
    {
        std::lock_guard lock(m_lock);
        m_sessionResumptionHandle = *handle;
    }
    emitEvent(LiveEvent::sessionResumptionUpdated(*handle));
}

void GeminiLiveSession::handleGoAway(const JSONValue &goAway)
{
    // "12.5s" gives a delay of 7.5 s; a time of 5 s or less, or one that can't be read, gives an
    // immediate reconnect.
    const std::optional<double> timeLeft = parseTimeLeft(goAway[P::kTimeLeft]);
    // Reconnect 5 s before the announced end, so the new socket is up before the old one goes.
    const double delay = timeLeft && *timeLeft > 5 ? *timeLeft - 5 : 0;
    TraceMetadata metadata;
    if (timeLeft)
        metadata["time_left_s"] = LiveTraceSummaries::decimalSeconds(*timeLeft);
    recordConnection(LiveTraceLevel::info, "Gemini Live server requested reconnect", std::move(metadata));
    scheduleReconnect("server goAway", delay);
}

void GeminiLiveSession::handleToolCall(const JSONValue &toolCall)
{
    const JSONValue *calls = toolCall[P::kFunctionCalls];
    // Without any call the handler returns here, so the response in progress stays open.
    if (!calls || !calls->arrayValue() || calls->arrayValue()->empty())
        return;
    // Read once, before finishResponse() clears the draft, so that the calls and the closing done
    // event share one id.
    const std::string responseId = currentResponseId();
    for (const JSONValue &call : *calls->arrayValue()) {
        const JSONValue *idValue = call[P::kId];
        // An id is generated only when it is missing or not a string; an empty string is kept as
        // sent.
        const std::string id =
            idValue && idValue->stringValue() ? *idValue->stringValue() : "gemini_call_" + makeUUIDString();
        const JSONValue *nameValue = call[P::kName];
        const std::string name = nameValue && nameValue->stringValue() ? *nameValue->stringValue() : "function";
        const JSONValue *args = call[P::kArgs];
        if (!args)
            args = call[P::kArguments];
        std::string arguments = "{}";
        if (args) {
            // Arguments that can't be encoded fall back to an empty object, so the call is still
            // delivered and the loop goes on.
            try {
                arguments = args->jsonString(true);
            } catch (const JSONEncodingError &) {
                arguments = "{}";
            }
        }
        {
            // The name is stored before the event goes out, so it can already be looked up by id
            // when a consumer sees the call. A repeated id overwrites the earlier name.
            std::lock_guard lock(m_lock);
            m_toolCallNames[id] = name;
        }
        emitEvent(LiveEvent::functionCall(LiveFunctionCall{responseId, id, id, name, std::move(arguments)}));
    }
    // The call ends the model's turn; its transcripts are dropped without done events.
    CompletedResponse done = finishResponse();
    emitEvent(LiveEvent::responseDone(responseId, "completed", done.usage));
}

// Deltas are handled before the interrupted and turnComplete flags, so text arriving in the final
// message still counts towards the response it ends.
void GeminiLiveSession::handleServerContent(const JSONValue &content)
{
    if (const JSONValue *input = content[P::kInputTranscription]) {
        if (const std::string *text = nonEmptyString((*input)[P::kText])) {
            addInputTranscript(*text);
            emitEvent(LiveEvent::inputTranscriptDelta(*text));
        }
    }
    if (const JSONValue *output = content[P::kOutputTranscription]) {
        if (const std::string *text = nonEmptyString((*output)[P::kText])) {
            // Output transcription and the model's text parts are appended to the same outputText,
            // in order of arrival.
            const std::string id = addOutputText(*text);
            emitEvent(LiveEvent::audioTranscriptDelta(id, *text));
        }
    }
    if (const JSONValue *turn = content[P::kModelTurn]) {
        if (const JSONValue *parts = (*turn)[P::kParts]; parts && parts->arrayValue()) {
            for (const JSONValue &part : *parts->arrayValue()) {
                if (const std::string *text = nonEmptyString(part[P::kText])) {
                    const std::string id = addOutputText(*text);
                    emitEvent(LiveEvent::outputTextDelta(id, *text));
                }
                // Checked even after text was found, because a single part may hold both text and
                // audio.
                const JSONValue *inlineData = part[P::kInlineData];
                if (!inlineData)
                    continue;
                const JSONValue *mime = (*inlineData)[P::kMimeType];
                const JSONValue *data = (*inlineData)[P::kData];
                // rfind with position 0 can match only at the start, which makes this a prefix
                // test.
                if (!mime || !mime->stringValue() || mime->stringValue()->rfind(P::kAudioMimePrefix, 0) != 0)
                    continue;
                if (!data || !data->stringValue())
                    continue;
                // A chunk that fails to decode is skipped and the remaining parts go on. Audio
                // alone starts no draft, so its id may be the fallback one.
                if (auto bytes = LiveBase64::decode(*data->stringValue()))
                    emitEvent(LiveEvent::outputAudioDelta(currentResponseId(), std::move(*bytes)));
            }
        }
    }
    // Interruption takes precedence over turnComplete: the return prevents a second done event,
    // and the collected transcripts and usage are discarded.
    if (isTrue(content[P::kInterrupted])) {
        CompletedResponse done = finishResponse();
        emitEvent(LiveEvent::responseInterrupted(done.id));
        emitEvent(LiveEvent::responseDone(done.id, "cancelled", std::nullopt));
        return;
    }
    if (isTrue(content[P::kTurnComplete])) {
        CompletedResponse done = finishResponse();
        // Transcript done events are sent only for text that was collected, and before
        // responseDone, which closes the response even if there was no draft.
        if (!done.inputTranscript.empty())
            emitEvent(LiveEvent::inputTranscriptDone(done.inputTranscript));
        if (!done.outputText.empty())
            emitEvent(LiveEvent::audioTranscriptDone(done.id, done.outputText));
        emitEvent(LiveEvent::responseDone(done.id, "completed", done.usage));
    }
}

void GeminiLiveSession::addInputTranscript(const std::string &text)
{
    std::lock_guard lock(m_lock);
    if (!m_responseState)
        m_responseState = ResponseDraft{kDraftlessResponseId, {}, {}, std::nullopt};
    m_responseState->inputTranscript += text;
}

std::string GeminiLiveSession::addOutputText(const std::string &text)
{
    std::lock_guard lock(m_lock);
    if (!m_responseState)
        m_responseState = ResponseDraft{kDraftlessResponseId, {}, {}, std::nullopt};
    m_responseState->outputText += text;
    // Returned under the same lock as the append, so the delta carries the id of the draft that
    // received the text.
    return m_responseState->id;
}

void GeminiLiveSession::setPendingUsage(const JSONValue &usage)
{
    std::lock_guard lock(m_lock);
    if (!m_responseState)
        m_responseState = ResponseDraft{kDraftlessResponseId, {}, {}, std::nullopt};
    // Replaces earlier usage rather than adding to it, so the last report before the response ends
    // is the one that counts. It is kept as JSON until finishResponse() parses it.
    m_responseState->pendingUsage = usage;
}

// Returns a copy, since the draft may be finished as soon as the lock is released. Unlike the add
// methods, it never starts a draft.
std::string GeminiLiveSession::currentResponseId() const
{
    std::lock_guard lock(m_lock);
    return m_responseState ? m_responseState->id : std::string(kDraftlessResponseId);
}

// Takes the draft and clears it in one locked step, so a draft is handed out only once; a call
// without one gets empty texts, no usage and the fallback id.
GeminiLiveSession::CompletedResponse GeminiLiveSession::finishResponse()
{
    std::optional<ResponseDraft> draft;
    {
        std::lock_guard lock(m_lock);
        draft = std::move(m_responseState);
        // A moved-from optional still holds a value, so without the reset the next text would be
        // added to the emptied draft.
        m_responseState.reset();
    }
    if (!draft)
        return CompletedResponse{kDraftlessResponseId, {}, {}, std::nullopt};
    return CompletedResponse{std::move(draft->id), std::move(draft->inputTranscript), std::move(draft->outputText),
                             parseUsage(draft->pendingUsage)};
}
