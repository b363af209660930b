// The client's wire messages, addresses and headers, built from configurations.
#include "Live/LiveSessionError.h"
#include "Live/LiveWireMessages.h"

#include <gtest/gtest.h>

namespace {

// Checks the JSON bodies, addresses and headers that LiveWireMessages builds, without opening a
// connection. The setup and address tests are tables: a case alters a plain configuration or names
// an endpoint, and a loop builds the result and compares it with what the case expects. The
// remaining tests cover single messages and the faster audio writer, whose text must equal that of
// the general encoder. This constant stands in as the base address for direct endpoints; proxy
// endpoints bring their own.
const QUrl kDirectBase("wss://live.example.test");

// The starting point for the cases: audio output and a model that is not a 2.5 one, so thinking
// goes by level and proactivity is absent unless a case changes that.
LiveSessionConfiguration base(std::string model = "gemini-3.1-flash-live-preview")
{
    LiveSessionConfiguration c;
    c.model = std::move(model);
    c.outputModalities = {LiveOutputModality::audio};
    return c;
}

// Without a handle this is the setup of a fresh session; with one, the setup of a resumed session.
JSONValue setupOf(const LiveSessionConfiguration &c, std::optional<std::string> handle = std::nullopt)
{
    return LiveWireMessages::buildSetupBody(c, handle);
}

// Follows the keys one level at a time and gives nullptr at the first one that is missing, so a
// case can ask for a deep path whose parents do not exist. No keys gives v itself. Use the result
// only while v is alive.
const JSONValue *path(const JSONValue &v, const std::vector<const char *> &keys)
{
    const JSONValue *at = &v;
    for (const char *k : keys) {
        at = (*at)[k];
        if (!at)
            return nullptr;
    }
    return at;
}

TEST(LiveWireMessages, SetupFollowsTheConfiguration)
{
    struct Case {
        const char *name;
        std::function<void(LiveSessionConfiguration &)> change;
        // Pairs of a key path and the value expected there. A case lists just the paths it cares
        // about; other differences in the setup go unnoticed.
        std::vector<std::pair<std::vector<const char *>, std::optional<JSONValue>>> expect;  // nullopt: absent
    };
    const std::vector<Case> cases = {
        {"model gets the models/ prefix once", [](auto &c) { c.model = "x"; }, {{{"model"}, JSONValue("models/x")}}},
        {"model already prefixed", [](auto &c) { c.model = "models/x"; }, {{{"model"}, JSONValue("models/x")}}},
        {"a 2.5 model thinks by budget and speaks proactively", [](auto &c) { c.model = "gemini-2.5-flash"; }, {{{"generationConfig", "thinkingConfig"}, JSONValue::object({{"thinkingBudget", 4096}})}, {{"proactivity"}, JSONValue::object({{"proactiveAudio", true}})}}},
        {"proactive audio switched off only by exactly false",
         [](auto &c) {
             // The 2.5 model is needed here: with the default model proactivity is absent anyway,
             // and the case would prove nothing about the metadata switch.
             c.model = "gemini-2.5-flash";
             c.metadata["gemini_enable_proactive_audio"] = "false";
         },
         {{{"proactivity"}, std::nullopt}}},
        {"False leaves proactive audio on",
         [](auto &c) {
             c.model = "gemini-2.5-flash";
             c.metadata["gemini_enable_proactive_audio"] = "False";
         },
         {{{"proactivity", "proactiveAudio"}, JSONValue(true)}}},
        {"other models think by level, no proactivity", [](auto &) {}, {{{"generationConfig", "thinkingConfig"}, JSONValue::object({{"thinkingLevel", "medium"}})}, {{"proactivity"}, std::nullopt}}},
        {"text only: TEXT, no speech config", [](auto &c) { c.outputModalities = {LiveOutputModality::text, LiveOutputModality::text}; }, {{{"generationConfig", "responseModalities"}, JSONValue::array({"TEXT"})}, {{"generationConfig", "speechConfig"}, std::nullopt}}},
        {"no modality at all means audio", [](auto &c) { c.outputModalities.clear(); }, {{{"generationConfig", "responseModalities"}, JSONValue::array({"AUDIO"})}, {{"generationConfig", "speechConfig", "voice_config", "prebuilt_voice_config", "voice_name"}, JSONValue("Puck")}}},
        {"an empty voice name is sent as it is", [](auto &c) { c.metadata["gemini_voice_name"] = ""; }, {{{"generationConfig", "speechConfig", "voice_config", "prebuilt_voice_config", "voice_name"}, JSONValue("")}}},
        {"agent_reasoning in capitals is unknown", [](auto &c) { c.metadata["agent_reasoning"] = "HIGH"; }, {{{"generationConfig", "thinkingConfig", "thinkingLevel"}, JSONValue("medium")}}},
        {"xhigh thinks high", [](auto &c) { c.metadata["agent_reasoning"] = "xhigh"; }, {{{"generationConfig", "thinkingConfig", "thinkingLevel"}, JSONValue("high")}}},
        {"off on a 2.5 model is a zero budget",
         [](auto &c) {
             // With this model the default budget is 4096, so a 0 shows that "off" was understood
             // and not merely ignored.
             c.model = "gemini-2.5-flash";
             c.metadata["agent_reasoning"] = "off";
         },
         {{{"generationConfig", "thinkingConfig", "thinkingBudget"}, JSONValue(0)}}},
        {"reasoning effort low", [](auto &c) { c.reasoningEffort = LiveReasoningEffort::low; }, {{{"generationConfig", "thinkingConfig", "thinkingLevel"}, JSONValue("low")}}},
        {"blank instructions give no system instruction", [](auto &c) { c.instructions = " \n\t "; }, {{{"systemInstruction"}, std::nullopt}}},
        {"a language alone gives the block, blanks kept",
         [](auto &c) {
             // Blank instructions vanish completely, so the text starts at "Language:" with no
             // empty lines before it. The language itself is not trimmed, hence the two spaces in
             // "IN  French .".
             c.instructions = " \n";
             c.metadata["gemini_response_language"] = " French ";
         },
         {{{"systemInstruction", "parts"},
           JSONValue::array({JSONValue::object(
               {{"text", "Language:\nRESPOND IN  French . YOU MUST RESPOND UNMISTAKABLY IN  French ."}})})}}},
        {"instructions are trimmed and joined with the language block",
         [](auto &c) {
             // Only the outer whitespace goes: "\n  Be brief.  \n" becomes "Be brief.", then one
             // empty line, then the language block.
             c.instructions = "\n  Be brief.  \n";
             c.metadata["gemini_response_language"] = "German";
         },
         {{{"systemInstruction", "parts"},
           JSONValue::array({JSONValue::object(
               {{"text", "Be brief.\n\nLanguage:\nRESPOND IN German. YOU MUST RESPOND UNMISTAKABLY IN German."}})})}}},
        {"tools: empty description and absent parameters are left out",
         [](auto &c) {
             // Both tools land in one functionDeclarations array inside a single tools entry. Tool
             // "a" shrinks to its name, because an empty description counts as none.
             c.tools = {{"a", std::string(), std::nullopt}, {"b", "does b", JSONValue::object({{"type", "object"}})}};
         },
         {{{"tools"}, JSONValue::array({JSONValue::object({{"functionDeclarations", JSONValue::array({JSONValue::object({{"name", "a"}}), JSONValue::object({{"name", "b"}, {"description", "does b"}, {"parameters", JSONValue::object({{"type", "object"}})}})})}})})}}},
        {"no tools, no tools key", [](auto &) {}, {{{"tools"}, std::nullopt}}},
        {"carried fields never reach the wire",
         [](auto &c) {
             c.maxOutputTokens = 5;
             c.toolChoice = LiveToolChoice::required();
             c.tracing = JSONValue::object({{"x", 1}});
             c.metadata["other"] = "ignored";
         },
         {{{"maxOutputTokens"}, std::nullopt}, {{"tracing"}, std::nullopt}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh configuration for each case, so one case's change cannot leak into the next.
        LiveSessionConfiguration config = base();
        c.change(config);
        // Kept in a local because the pointers from path() are followed further down.
        const JSONValue setup = setupOf(config);
        for (const auto &[keys, value] : c.expect) {
            const JSONValue *found = path(setup, keys);
            // A missing key fails the first check through the && before anything is dereferenced.
            // In the other branch the key must be absent altogether; one holding null would still
            // be found and fail.
            if (value)
                EXPECT_TRUE(found && *found == *value) << keys.back() << " in " << setup.jsonString(true);
            else
                EXPECT_FALSE(found) << keys.back() << " in " << setup.jsonString(true);
        }
        // The fixed parts never change.
        EXPECT_EQ(*setup["realtimeInputConfig"], LiveWireMessages::realtimeInputConfig());
        // No handle was given, so the key is present with an empty object rather than left out.
        EXPECT_EQ(*setup["sessionResumption"], JSONValue(JSONValue::Object{}));
        const std::string text = setup.jsonString(true);
        // Searches the whole text because the field could also turn up nested, say under
        // generationConfig, where the case's top-level path would not see it.
        EXPECT_EQ(text.find("maxOutputTokens"), std::string::npos);
    }
}

TEST(LiveWireMessages, TheSetupCarriesTheLatestResumptionHandle)
{
    // Compare with the empty object above: the handle is the one entry added when there is
    // something to resume.
    EXPECT_EQ(*setupOf(base(), std::string("h-9"))["sessionResumption"], JSONValue::object({{"handle", "h-9"}}));
}

TEST(LiveWireMessages, Addresses)
{
    struct Case {
        const char *name;
        LiveEndpoint endpoint;
        std::string model;
        std::string expected;
    };
    // In the second case "/base/" loses its trailing slash before "/v1" is joined on, and "?a=1"
    // gives way to "?model=m". A proxy address names the model twice, in path and query. A direct
    // address names it nowhere; the model only picks v1alpha for a 2.5 model and v1beta for the
    // other.
    const std::vector<Case> cases = {
        {"proxy", LiveEndpoint::proxy(QUrl("wss://proxy.example.test"), "t"), "gemini-3.1-flash-live-preview",
         "wss://proxy.example.test/v1/live/google/gemini-3.1-flash-live-preview?model=gemini-3.1-flash-live-preview"},
        {"proxy base query is replaced and its path kept",
         LiveEndpoint::proxy(QUrl("wss://p.example.test/base/?a=1"), "t"), "m",
         "wss://p.example.test/base/v1/live/google/m?model=m"},
        {"model names are encoded", LiveEndpoint::proxy(QUrl("wss://p.example.test"), "t"), "a b",
         "wss://p.example.test/v1/live/google/a%20b?model=a%20b"},
        {"direct, 2.5 model", LiveEndpoint::directGemini("k"), "gemini-2.5-flash",
         "wss://live.example.test/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContent"},
        {"direct, other model", LiveEndpoint::directGemini("k"), "models/gemini-3",
         "wss://live.example.test/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto config = base(c.model);
        // Fully encoded, since QUrl's default text form could show the space in "a b" decoded and
        // hide a missing %20.
        EXPECT_EQ(LiveWireMessages::makeWebSocketURL(c.endpoint, config, kDirectBase)
                      .toString(QUrl::FullyEncoded)
                      .toStdString(),
                  c.expected);
        // The redacted form equals the real address in these cases: neither the proxy's token "t"
        // nor the key "k" is part of the URL, as they travel in headers.
        EXPECT_EQ(LiveWireMessages::redactedURLString(c.endpoint, config, kDirectBase), c.expected);
    }
    try {
        // A base without a scheme must throw rather than yield a URL that fails later on
        // connecting. The error carries the offending text unchanged.
        LiveWireMessages::makeWebSocketURL(LiveEndpoint::proxy(QUrl("no-scheme"), "t"), base(), kDirectBase);
        FAIL() << "no error";
    } catch (const LiveSessionError &e) {
        EXPECT_EQ(e, LiveSessionError::invalidBaseURL("no-scheme"));
        EXPECT_STREQ(e.what(), "invalid Gemini Live base URL: no-scheme");
    }
}

TEST(LiveWireMessages, TheCredentialHeaderIsSetLast)
{
    // The caller's own Authorization is replaced while X-A survives. The token is not trimmed: a
    // single blank gives "Bearer" followed by two spaces.
    auto proxy = LiveWireMessages::connectionHeaders(LiveEndpoint::proxy(QUrl("wss://p.example.test"), " "),
                                                     {{"Authorization", "mine"}, {"X-A", "1"}});
    EXPECT_EQ(proxy, (LiveHeaders{{"Authorization", "Bearer  "}, {"X-A", "1"}}));
    auto direct = LiveWireMessages::connectionHeaders(LiveEndpoint::directGemini("k"), {{"x-goog-api-key", "mine"}});
    EXPECT_EQ(direct, (LiveHeaders{{"x-goog-api-key", "k"}}));
}

TEST(LiveWireMessages, ClientMessages)
{
    // Empty text still makes a complete user turn; it is neither dropped nor refused.
    EXPECT_EQ(LiveWireMessages::clientContent(""),
              JSONValue::decode(
                  R"({"client_content":{"turns":[{"role":"user","parts":[{"text":""}]}],"turn_complete":true}})"));
    // Five bytes, so the last group is short: 01 02 03 gives "AQID", and 04 ff gives "BP8=" with
    // one padding sign.
    EXPECT_EQ(
        LiveWireMessages::audioChunk(QByteArray("\x01\x02\x03\x04\xff", 5)),
        JSONValue::decode(R"({"realtime_input":{"audio":{"mimeType":"audio/pcm;rate=16000","data":"AQIDBP8="}}})"));
    // The tool's result is passed on as a string under "output", not parsed into JSON, which is
    // why its quotes come out escaped.
    EXPECT_EQ(
        LiveWireMessages::toolResponse("c", "n", R"({"a":1})"),
        JSONValue::decode(
            R"({"tool_response":{"functionResponses":[{"id":"c","name":"n","response":{"output":"{\"a\":1}"}}]}})"));
}

// The audio chunk's text written straight from the bytes is the general encoder's text, byte for
// byte: sizes around the groups of three, and bytes whose Base64 is all "/" (escaped on the wire).
TEST(LiveWireMessages, AudioChunkTextIsTheEncodersText)
{
    // Fixed arithmetic instead of a random source, so a failure repeats. The odd multiplier runs
    // through all 256 byte values before repeating.
    QByteArray noise(640, Qt::Uninitialized);
    for (qsizetype i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919 + 13) & 0xFF);
    // 256 leaves 1 when divided by 3, so each round shifts a value by one place: 5 stands at index
    // 5, 261 and 517, which are places 2, 0 and 1. The one extra byte leaves a last group of a
    // single byte.
    QByteArray everyByte(3 * 256 + 1, Qt::Uninitialized);  // each value at each place of a group of three
    for (qsizetype i = 0; i < everyByte.size(); ++i)
        everyByte[i] = char(i & 0xFF);
    // The lengths cover all three remainders by three: 639 leaves 0, 640 leaves 1, 638 and 320
    // leave 2. The longest comes first and the empty one right after it.
    const std::vector<QByteArray> cases = {everyByte,
        QByteArray(), QByteArray(1, '\xff'), QByteArray(2, '\xff'), QByteArray(3, '\xff'), QByteArray(4, '\xfc'),
        QByteArray(5, '\x00'), QByteArray(639, '\xff'), noise, noise.left(641 - 3), noise.left(320),
    };
    // One text is reused for all cases, so characters left over from a longer chunk would show up
    // in the next, shorter one.
    QString text;
    for (const QByteArray &pcm : cases) {
        LiveWireMessages::writeAudioChunkText(text, pcm);
        EXPECT_EQ(text.toStdString(), LiveWireMessages::audioChunk(pcm).jsonData(false)) << pcm.size();
    }
    // A text still referenced elsewhere (a frame waiting for the socket) is never written over.
    LiveWireMessages::writeAudioChunkText(text, noise);
    // Copying a QString shares its buffer, so from here on both names refer to the same characters
    // until one of them is written.
    const QString kept = text;
    // A std::string has bytes of its own, so it still holds the old text even if the shared buffer
    // were overwritten.
    const std::string keptBytes = kept.toStdString();
    // Much shorter than the noise before it, so a buffer reused in place would visibly damage the
    // kept text.
    LiveWireMessages::writeAudioChunkText(text, QByteArray(9, '\x01'));
    EXPECT_EQ(kept.toStdString(), keptBytes);
    EXPECT_EQ(text.toStdString(), LiveWireMessages::audioChunk(QByteArray(9, '\x01')).jsonData(false));
}

}  // namespace
