/*
 * Builds the fixed inputs that the live-session tests share and gathers what a session emits.
 * Small schema helpers feed one full session configuration, so tests open sessions with realistic
 * tools and audio settings. Events travel from a stream through a detached coroutine into a shared
 * log, which fills only while the event loop runs, so a test has to spin before reading it. Audio
 * bytes are derived from a seed and are the same on each run, while fixture text is read from a
 * directory fixed at build time.
 */
#include "Live/LiveTestSupport.h"

#include <fstream>
#include <sstream>

namespace live_test {

namespace {

// Wraps the properties in a JSON schema of type object. The "required" key is left out altogether
// when no names are given: objectSchema({}) yields only "type" and an empty "properties".
JSONValue objectSchema(JSONValue::Object properties, std::vector<std::string> required = {})
{
    JSONValue::Object schema{{"type", "object"}, {"properties", JSONValue(std::move(properties))}};
    if (!required.empty()) {
        JSONValue::Array names;
        for (auto &r : required)
            names.emplace_back(r);
        schema.emplace("required", JSONValue(std::move(names)));
    }
    return JSONValue(std::move(schema));
}

JSONValue typed(const char *type)
{
    return JSONValue::object({{"type", type}});
}

// A string schema limited to the listed values, such as "approve" or "reject" for a decision.
JSONValue enumerated(std::initializer_list<JSONValue> values)
{
    return JSONValue::object({{"type", "string"}, {"enum", JSONValue::array(values)}});
}

}  // namespace

LiveSessionConfiguration applicationConfiguration()
{
    LiveSessionConfiguration c;
    c.model = "gemini-3.1-flash-live-preview";
    c.instructions = "You are Torvane, a voice companion for Codex sessions.\n\nLanguage:\nRESPOND IN English. "
                     "YOU MUST RESPOND UNMISTAKABLY IN English.\n\nCurrent session: none\n";
    c.outputModalities = {LiveOutputModality::audio};
    c.audio = LiveAudioConfiguration{LiveAudioFormat::pcm16,        LiveAudioFormat::pcm16, LiveVoice::puck,
                                     LiveNoiseReduction::nearField, std::nullopt,           std::nullopt};
    c.toolChoice = LiveToolChoice::autoChoice();
    // This names a different voice from the puck value in the audio block above, so the
    // configuration carries both.
    c.metadata = {{"gemini_voice_name", "Kore"}};
    // Each entry is a name, a description and a parameter schema. The names in a required list
    // have to match property keys of the same schema; tools without such a list, such as
    // codex_get_history, accept a call with no arguments.
    c.tools = {
        {"codex_list_session", "List recent Codex sessions by folder.", objectSchema({})},
        {"codex_new_session", "Start a new Codex session in a folder with a first message.",
         objectSchema({{"path", typed("string")}, {"message", typed("string")}}, {"path", "message"})},
        {"codex_open_session", "Open an existing Codex session.",
         objectSchema({{"session_id", typed("string")}}, {"session_id"})},
        {"codex_send_message", "Send the user's task to the active Codex session.",
         objectSchema({{"message", typed("string")}, {"abort", typed("boolean")}}, {"message"})},
        {"codex_interrupt", "Interrupt the running Codex turn.", objectSchema({})},
        {"codex_get_history", "Read the newest history lines of the active session.",
         objectSchema({{"last", typed("integer")}, {"offset", typed("integer")}})},
        {"codex_respond_approval", "Approve or reject a pending Codex approval.",
         objectSchema({{"decision", enumerated({"approve", "reject"})}, {"approval_id", typed("string")}},
                      {"decision"})},
        {"codex_set_permission", "Change the Codex permission profile.",
         objectSchema({{"permission", enumerated({"default", "auto_review", "full_access"})}}, {"permission"})},
        {"codex_set_model", "List or change the Codex model and reasoning settings.",
         objectSchema({{"list", typed("boolean")},
                       {"include_hidden", typed("boolean")},
                       {"model", typed("string")},
                       {"reasoning", enumerated({"low", "medium", "high", "xhigh"})},
                       {"fast_mode", typed("boolean")},
                       {"clear", typed("boolean")}})},
    };
    return c;
}

namespace {
// Takes the stream and the log by value so that the coroutine frame keeps both alive after the
// caller has returned. The ended flag is set after a normal end and after an exception alike; only
// the stored error tells the two apart.
QCoro::Task<> drain(AsyncStream<LiveEvent> stream, std::shared_ptr<EventLog> log)
{
    try {
        // An empty optional from next() marks the normal end of the stream and leaves the loop.
        while (auto event = co_await stream.next())
            log->events.push_back(std::move(*event));
    } catch (...) {
        log->error = std::current_exception();
    }
    log->ended = true;
}
}  // namespace

// Returns at once with a log that is still being filled. The task is dropped on purpose:
// destroying a QCoro task does not stop its coroutine, which goes on appending through its own
// shared pointer.
std::shared_ptr<EventLog> collect(AsyncStream<LiveEvent> stream)
{
    auto log = std::make_shared<EventLog>();
    drain(std::move(stream), log);
    return log;
}

// Fills two bytes per sample, so 160 samples give 320 bytes, with pseudo-random values that repeat
// for the same seed and count.
QByteArray pcmFrame(int samples, int seed)
{
    QByteArray out(qsizetype(samples) * 2, Qt::Uninitialized);
    // The multiplier is odd, so different seeds give different starting states. A seed of -1 would
    // give state zero, which the shifts below cannot leave, and the frame would be all zeros.
    uint32_t x = 2654435761u * uint32_t(seed + 1);
    for (qsizetype i = 0; i < out.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x & 0xFF);
    }
    return out;
}

std::string fixtureText(const std::string &name)
{
    std::ifstream in(std::string(TORVANE_LIVE_FIXTURE_DIR) + "/" + name);
    std::stringstream s;
    // A file that cannot be opened yields an empty string and no error, so a mistyped name shows
    // up later, as a failure to parse or compare.
    s << in.rdbuf();
    return s.str();
}

}  // namespace live_test
