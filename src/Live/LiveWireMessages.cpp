/*
 * Builds what the client sends over a Gemini Live WebSocket: the address and headers, the setup
 * message, then text, audio, activity marks and tool results as JSON. The configuration's model
 * name and metadata steer the API version, the thinking setting and proactive audio. No session
 * state is held; the one thing kept between calls is the constant text around an audio chunk,
 * which lets the audio writer fill a caller's buffer without building a JSONValue.
 */
#include "Live/LiveWireMessages.h"

#include "Live/LiveBase64.h"
#include "Live/LiveProtocol.h"
#include "Live/LiveSessionError.h"

#include <QString>
#include <QUrlQuery>

#include <cstring>
#include <set>

namespace P = LiveProtocol;

namespace {

std::string key(std::string_view k)
{
    return std::string(k);
}

bool contains(const std::string &text, std::string_view needle)
{
    return text.find(needle) != std::string::npos;
}

std::string trimmedWhitespaceAndNewlines(const std::string &text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

// An entry with an empty value counts as present, so fallbacks apply only when the name is absent.
std::optional<std::string> metadataValue(const LiveSessionConfiguration &c, std::string_view name)
{
    if (auto it = c.metadata.find(std::string(name)); it != c.metadata.end())
        return it->second;
    return std::nullopt;
}

QString baseText(const QUrl &base)
{
    return base.toString(QUrl::FullyEncoded);
}

// Checks the finished address, since setting a path can leave a URL invalid, but names the base in
// the error.
QUrl checkedURL(const QUrl &url, const QUrl &base)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw LiveSessionError::invalidBaseURL(baseText(base).toStdString());
    return url;
}

// The base's own path without a trailing slash, so joining never doubles it.
QString basePath(const QUrl &base)
{
    // Decoded here and set again in DecodedMode, so an escape in the base is not encoded twice.
    // "/api//" becomes "/api" and "/" becomes empty.
    QString path = base.path(QUrl::FullyDecoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// Sets audioOnly for buildSetupBody: true unless the requested modalities are exactly text. The
// set drops duplicates and order, so text listed twice is still text only, while an empty list or
// text with audio asks for audio.
JSONValue::Object generationConfig(const LiveSessionConfiguration &c, bool &audioOnly)
{
    const std::set<LiveOutputModality> modalities(c.outputModalities.begin(), c.outputModalities.end());
    const bool textOnly = modalities == std::set<LiveOutputModality>{LiveOutputModality::text};
    audioOnly = !textOnly;

    JSONValue::Object config;
    config.emplace(key(P::kResponseModalities),
                   JSONValue::array({JSONValue(std::string(textOnly ? P::kModalityText : P::kModalityAudio))}));
    if (!textOnly) {
        const std::string voice = metadataValue(c, "gemini_voice_name").value_or(std::string(P::kDefaultVoiceName));
        config.emplace(key(P::kSpeechConfig),
                       JSONValue::object({{key(P::kVoiceConfig),
                                           JSONValue::object({{key(P::kPrebuiltVoiceConfig),
                                                               JSONValue::object({{key(P::kVoiceName), voice}})}})}}));
    }

    // Metadata wins; reasoningEffort is read only when the metadata entry is absent.
    std::string reasoning = "medium";
    if (auto r = metadataValue(c, "agent_reasoning"))
        reasoning = *r;
    else if (c.reasoningEffort == LiveReasoningEffort::low)
        reasoning = "low";
    else if (c.reasoningEffort == LiveReasoningEffort::high)
        reasoning = "high";

    // An unlisted word keeps the medium pair. "xhigh" yields a budget of 16384 but the same level
    // as "high", so only the budget tells those two apart.
    std::string level = "medium";
    int budget = 4096;
    if (reasoning == "off")
        level = "minimal", budget = 0;
    else if (reasoning == "low")
        level = "low", budget = 1024;
    else if (reasoning == "high")
        level = "high", budget = 8192;
    else if (reasoning == "xhigh")
        level = "high", budget = 16384;

    // Only one of the two is sent: a model name containing "2.5" gets the token budget, any other
    // the named level.
    if (contains(c.model, "2.5"))
        config.emplace(key(P::kThinkingConfig), JSONValue::object({{key(P::kThinkingBudget), budget}}));
    else
        config.emplace(key(P::kThinkingConfig), JSONValue::object({{key(P::kThinkingLevel), level}}));
    return config;
}

// Puts the language block after the trimmed instructions, separated by a blank line. A blank
// language counts as none, and with neither part the setup leaves the key out.
std::optional<std::string> systemInstructionText(const LiveSessionConfiguration &c)
{
    const std::string instructions = trimmedWhitespaceAndNewlines(c.instructions.value_or(std::string()));
    const auto language = metadataValue(c, "gemini_response_language");
    if (language && !trimmedWhitespaceAndNewlines(*language).empty()) {
        const std::string block =
            "Language:\nRESPOND IN " + *language + ". YOU MUST RESPOND UNMISTAKABLY IN " + *language + ".";
        return instructions.empty() ? block : instructions + "\n\n" + block;
    }
    if (!instructions.empty())
        return instructions;
    return std::nullopt;
}

}  // namespace

namespace LiveWireMessages {

QUrl makeWebSocketURL(const LiveEndpoint &endpoint, const LiveSessionConfiguration &configuration,
                      const QUrl &directBaseURL)
{
    const QString model = QString::fromStdString(configuration.model);
    if (const auto *proxy = endpoint.asProxy()) {
        const QUrl &base = proxy->baseURL;
        if (!base.isValid() || base.isRelative())
            throw LiveSessionError::invalidBaseURL(baseText(base).toStdString());
        QUrl url = base;
        url.setPath(basePath(base) +
                        QString::fromLatin1(P::kProxyPathPrefix.data(), qsizetype(P::kProxyPathPrefix.size())) + model,
                    QUrl::DecodedMode);
        // Replaces any query of the base. The model is already percent-encoded here ("a/b" becomes
        // "a%2Fb"), hence StrictMode, whereas the path above takes it decoded.
        url.setQuery(QString::fromLatin1(P::kProxyQueryKey.data(), qsizetype(P::kProxyQueryKey.size())) +
                         QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(model)),
                     QUrl::StrictMode);
        url.setFragment(QString());
        return checkedURL(url, base);
    }
    const QUrl &base = directBaseURL;
    if (!base.isValid() || base.isRelative())
        throw LiveSessionError::invalidBaseURL(baseText(base).toStdString());
    // The direct address carries only the API version; the model itself travels in the setup body.
    const QString version = contains(configuration.model, "2.5") ? QStringLiteral("v1alpha") : QStringLiteral("v1beta");
    QUrl url = base;
    url.setPath(basePath(base) +
                    QString::fromLatin1(P::kDirectPathPrefix.data(), qsizetype(P::kDirectPathPrefix.size())) + version +
                    QString::fromLatin1(P::kDirectPathSuffix.data(), qsizetype(P::kDirectPathSuffix.size())),
                QUrl::DecodedMode);
    return checkedURL(url, base);
}

std::string redactedURLString(const LiveEndpoint &endpoint, const LiveSessionConfiguration &configuration,
                              const QUrl &directBaseURL)
{
    const QUrl url = makeWebSocketURL(endpoint, configuration, directBaseURL);
    if (!url.hasQuery())
        return url.toString(QUrl::FullyEncoded).toStdString();
    const QStringList items = url.query(QUrl::FullyEncoded).split(QLatin1Char('&'));
    QStringList redacted;
    for (const QString &item : items) {
        // Cuts at the first "=", so a value that holds more of them is still replaced whole.
        const QString name = item.section(QLatin1Char('='), 0, 0);
        if (name == QString::fromLatin1(P::kRedactedQueryKey.data(), qsizetype(P::kRedactedQueryKey.size())))
            redacted << name + QStringLiteral("=<redacted>");
        else
            redacted << item;
    }
    // Joined by hand because QUrl would percent-encode the angle brackets of the placeholder.
    return (url.toString(QUrl::FullyEncoded | QUrl::RemoveQuery | QUrl::RemoveFragment) + QLatin1Char('?') +
            redacted.join(QLatin1Char('&')))
        .toStdString();
}

std::string credentialHeaderName(const LiveEndpoint &endpoint)
{
    return std::string(endpoint.asProxy() ? P::kAuthorizationHeader : P::kAPIKeyHeader);
}

LiveHeaders connectionHeaders(const LiveEndpoint &endpoint, const LiveHeaders &additionalHeaders)
{
    LiveHeaders headers = additionalHeaders;
    // Assignment overwrites a caller's entry of the same name, where emplace would keep it.
    // credentialHeaderName must make the same choice of header.
    if (const auto *proxy = endpoint.asProxy())
        headers[key(P::kAuthorizationHeader)] = std::string(P::kBearerPrefix) + proxy->token;
    else
        headers[key(P::kAPIKeyHeader)] = endpoint.asDirect()->apiKey;
    return headers;
}

// With the server's own speech detection off, the client has to mark each turn itself with
// activityStart and activityEnd.
JSONValue realtimeInputConfig()
{
    return JSONValue::object({
        {key(P::kAutomaticActivityDetection), JSONValue::object({{key(P::kDisabled), true}})},
        {key(P::kActivityHandling), std::string(P::kStartOfActivityInterrupts)},
        {key(P::kTurnCoverage), std::string(P::kTurnIncludesOnlyActivity)},
    });
}

JSONValue buildSetupBody(const LiveSessionConfiguration &c, const std::optional<std::string> &handle)
{
    JSONValue::Object body;
    const std::string prefix(P::kModelPrefix);
    // rfind at position 0 is a starts-with test, so a model that already has the prefix does not
    // get it twice.
    body.emplace(key(P::kModel), c.model.rfind(prefix, 0) == 0 ? c.model : prefix + c.model);

    bool audioOnly = false;
    // Must run before the proactivity test below, which reads audioOnly.
    body.emplace(key(P::kGenerationConfig), JSONValue(generationConfig(c, audioOnly)));
    body.emplace(key(P::kInputAudioTranscription), JSONValue(JSONValue::Object{}));
    body.emplace(key(P::kOutputAudioTranscription), JSONValue(JSONValue::Object{}));
    body.emplace(key(P::kContextWindowCompression),
                 JSONValue::object({{key(P::kTriggerTokens), P::kContextTriggerTokens},
                                    {key(P::kSlidingWindow),
                                     JSONValue::object({{key(P::kTargetTokens), P::kContextTargetTokens}})}}));
    // Without a handle the empty object still asks the server for resumption updates, so a later
    // connection can resume.
    body.emplace(key(P::kSessionResumption),
                 handle ? JSONValue::object({{key(P::kHandle), *handle}}) : JSONValue(JSONValue::Object{}));
    body.emplace(key(P::kRealtimeInputConfig), realtimeInputConfig());

    // A missing entry also differs from "false", so proactive audio is on by default for these
    // models and only that exact text turns it off.
    const auto proactive = metadataValue(c, "gemini_enable_proactive_audio");
    if (contains(c.model, "2.5") && audioOnly && proactive != std::optional<std::string>("false"))
        body.emplace(key(P::kProactivity), JSONValue::object({{key(P::kProactiveAudio), true}}));

    // All functions go into one tool object; with no tools the key is left out.
    if (!c.tools.empty()) {
        JSONValue::Array declarations;
        declarations.reserve(c.tools.size());
        for (const auto &tool : c.tools) {
            JSONValue::Object d;
            d.emplace(key(P::kName), tool.name);
            if (tool.description && !tool.description->empty())
                d.emplace(key(P::kDescription), *tool.description);
            if (tool.parameters)
                d.emplace(key(P::kParameters), *tool.parameters);
            declarations.emplace_back(std::move(d));
        }
        body.emplace(key(P::kTools),
                     JSONValue::array(
                         {JSONValue::object({{key(P::kFunctionDeclarations), JSONValue(std::move(declarations))}})}));
    }

    if (auto text = systemInstructionText(c))
        body.emplace(
            key(P::kSystemInstruction),
            JSONValue::object({{key(P::kParts), JSONValue::array({JSONValue::object({{key(P::kText), *text}})})}}));
    return JSONValue(std::move(body));
}

JSONValue setupMessage(JSONValue body)
{
    return JSONValue(JSONValue::Object{{key(P::kSetup), std::move(body)}});
}

// One user turn, marked complete so that the model answers without waiting for more.
JSONValue clientContent(const std::string &text)
{
    return JSONValue::object(
        {{key(P::kClientContent),
          JSONValue::object({
              {key(P::kTurns),
               JSONValue::array({JSONValue::object({
                   {key(P::kRole), std::string(P::kRoleUser)},
                   {key(P::kParts), JSONValue::array({JSONValue::object({{key(P::kText), text}})})},
               })})},
              {key(P::kTurnCompleteSnake), true},
          })}});
}

// Empty input gives an empty data string, which AudioChunkFrame uses to find where the data goes.
JSONValue audioChunk(const QByteArray &pcm)
{
    std::string data;
    LiveBase64::encodeAppend(data, pcm.constData(), size_t(pcm.size()));
    return JSONValue::object(
        {{key(P::kRealtimeInput),
          JSONValue::object({{key(P::kAudio),
                              JSONValue::object({{key(P::kMimeType), std::string(P::kInputAudioMimeType)},
                                                 {key(P::kData), JSONValue(std::move(data))}})}})}});
}

namespace {

// The audio chunk's text around its data: taken once from the general encoder, so the two agree
// byte for byte.
struct AudioChunkFrame {
    QString prefix;
    QString suffix;

    AudioChunkFrame()
    {
        const std::string empty = audioChunk(QByteArray()).jsonData(false);
        // The prefix ends just after the quote that opens the data, and the suffix starts with the
        // quote that closes it. The marker has no space after the colon, so the encoder must write
        // none there either.
        const std::string marker = "\"" + std::string(P::kData) + "\":\"";
        const size_t at = empty.find(marker);
        Q_ASSERT(at != std::string::npos);
        prefix = QString::fromLatin1(empty.data(), qsizetype(at + marker.size()));
        suffix = QString::fromLatin1(empty.data() + at + marker.size(), qsizetype(empty.size() - at - marker.size()));
    }
};

}  // namespace

void writeAudioChunkText(QString &out, const QByteArray &pcm)
{
    static const AudioChunkFrame frame;
    // Two units per base64 character leave space for escapes: 3 bytes give 4 characters and so 8
    // units, plus the frame. The real length is set at the end.
    const qsizetype room =
        frame.prefix.size() + 2 * qsizetype(LiveBase64::encodedSize(size_t(pcm.size()))) + frame.suffix.size();
    // A buffer shared with another string, such as a frame queued until the socket opens, is
    // replaced: calling data() on it would first copy the old text for nothing.
    if (!out.isDetached() || out.capacity() < room)
        out = QString(room, Qt::Uninitialized);
    else
        out.resize(room);
    char16_t *o = reinterpret_cast<char16_t *>(out.data());
    std::memcpy(o, frame.prefix.constData(), size_t(frame.prefix.size()) * sizeof(char16_t));
    o += frame.prefix.size();
    o = LiveBase64::encodeJSONStringUTF16(o, pcm.constData(), size_t(pcm.size()));
    std::memcpy(o, frame.suffix.constData(), size_t(frame.suffix.size()) * sizeof(char16_t));
    o += frame.suffix.size();
    // The length is computed before resize runs. Shrinking keeps the capacity, so a next chunk of
    // similar size can reuse the buffer.
    out.resize(qsizetype(o - reinterpret_cast<char16_t *>(out.data())));
}

JSONValue activityStart()
{
    return JSONValue::object(
        {{key(P::kRealtimeInput), JSONValue::object({{key(P::kActivityStart), JSONValue(JSONValue::Object{})}})}});
}

JSONValue activityEnd()
{
    return JSONValue::object(
        {{key(P::kRealtimeInput), JSONValue::object({{key(P::kActivityEnd), JSONValue(JSONValue::Object{})}})}});
}

// callId ties the result to the call it answers. The output goes out as one string even when it
// holds JSON text, which is then escaped, not nested.
JSONValue toolResponse(const std::string &callId, const std::string &name, const std::string &output)
{
    return JSONValue::object(
        {{key(P::kToolResponse),
          JSONValue::object({{key(P::kFunctionResponses),
                              JSONValue::array({JSONValue::object({
                                  {key(P::kId), callId},
                                  {key(P::kName), name},
                                  {key(P::kResponse), JSONValue::object({{key(P::kOutput), output}})},
                              })})}})}});
}

}  // namespace LiveWireMessages
