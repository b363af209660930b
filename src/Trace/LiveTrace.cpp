/*
 * Builds trace records, redacts their payloads and hands them to a sink. AppTrace::shared()
 * creates the root recorder once, after starting the file logger, and AppTrace::recorder() derives
 * children that keep its sink and session id. A record() call merges metadata, stamps an id and a
 * time, sanitizes the payload and writes synchronously on the calling thread. Recorders do not
 * change after construction, so threads can share them without a lock.
 */
#include "Trace/LiveTrace.h"

#include "Platform/FileLogger.h"
#include "Trace/FileLogTraceSink.h"
#include "Trace/GraphemeText.h"
#include "JSON/SnakeCaseJSONEncoder.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>
#include <sstream>

// These names are what toJSON() writes and fromJSON() accepts, so changing one makes older records
// unreadable. The switch has no default, which lets the compiler warn about an enumerator without
// a name; the last return covers values outside the enum.
std::string_view toString(LiveTraceLevel level)
{
    switch (level) {
    case LiveTraceLevel::debug:
        return "debug";
    case LiveTraceLevel::info:
        return "info";
    case LiveTraceLevel::warning:
        return "warning";
    case LiveTraceLevel::error:
        return "error";
    }
    return "info";
}

std::string_view toString(LiveTraceDirection direction)
{
    switch (direction) {
    case LiveTraceDirection::inbound:
        return "inbound";
    case LiveTraceDirection::outbound:
        return "outbound";
    case LiveTraceDirection::internalEvent:
        return "internal";
    }
    return "internal";
}

// Searches the names toString() gives, so the two directions cannot drift apart. A new level must
// also join this list, or its records will not read back. The match is exact: "Error" gives
// nullopt.
std::optional<LiveTraceLevel> liveTraceLevelFromString(std::string_view t)
{
    for (auto l : {LiveTraceLevel::debug, LiveTraceLevel::info, LiveTraceLevel::warning, LiveTraceLevel::error})
        if (toString(l) == t)
            return l;
    return std::nullopt;
}

std::optional<LiveTraceDirection> liveTraceDirectionFromString(std::string_view t)
{
    for (auto d : {LiveTraceDirection::inbound, LiveTraceDirection::outbound, LiveTraceDirection::internalEvent})
        if (toString(d) == t)
            return d;
    return std::nullopt;
}

// Metadata is written even when empty, because fromJSON() requires the key.
JSONValue LiveTraceEntry::toJSON() const
{
    JSONValue::Object meta;
    for (const auto &[k, v] : metadata)
        meta.emplace(k, JSONValue(v));
    JSONValue::Object o{
        {"id", id},
        {"timestamp", timestamp},
        {"level", std::string(toString(level))},
        {"component", component},
        {"category", category},
        {"direction", std::string(toString(direction))},
        {"message", message},
        {"metadata", JSONValue(std::move(meta))},
    };
    if (eventType)
        o.emplace("eventType", *eventType);
    if (payload)
        o.emplace("payload", *payload);
    return JSONValue(std::move(o));
}

// Accepts what toJSON() writes. Of the keys, only "eventType" and "payload" may be absent, and an
// "eventType" that is present must still be a string. The id and timestamp are taken as plain
// text, without a check of their format.
LiveTraceEntry LiveTraceEntry::fromJSON(const JSONValue &value)
{
    auto text = [&](const char *key) -> std::string {
        const JSONValue *v = value[key];
        if (!v || !v->stringValue())
            throw JSONDecodingError(std::string("Missing or invalid key ") + key);
        return *v->stringValue();
    };
    LiveTraceEntry e;
    e.id = text("id");
    e.timestamp = text("timestamp");
    auto level = liveTraceLevelFromString(text("level"));
    auto direction = liveTraceDirectionFromString(text("direction"));
    if (!level || !direction)
        throw JSONDecodingError("Invalid level or direction");
    e.level = *level;
    e.direction = *direction;
    e.component = text("component");
    e.category = text("category");
    e.message = text("message");
    if (const JSONValue *t = value["eventType"]) {
        if (!t->stringValue())
            throw JSONDecodingError("Invalid key eventType");
        e.eventType = *t->stringValue();
    }
    if (const JSONValue *p = value["payload"])
        e.payload = *p;
    const JSONValue *m = value["metadata"];
    if (!m || !m->objectValue())
        throw JSONDecodingError("Missing or invalid key metadata");
    for (const auto &[k, v] : *m->objectValue()) {
        if (!v.stringValue())
            throw JSONDecodingError("Invalid metadata value");
        e.metadata.emplace(k, *v.stringValue());
    }
    return e;
}

std::string makeUUIDString()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// --- redaction ---------------------------------------------------------------

namespace LiveTraceRedaction {

namespace {
// Lets one spelling in the lists below match several: "X-Goog-Api-Key" becomes "x_goog_api_key".
// Camel case is not split, so "apiKey" becomes "apikey", which is why isSecretKey() lists that
// form beside "api_key".
std::string normalisedKey(std::string_view key)
{
    std::string k(key);
    for (char &c : k)
        c = c == '-' ? '_' : char(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

// Checks the alphabet only, not padding or length. A space or a full stop is enough to fail, which
// tells ordinary prose from encoded data.
bool isBase64Text(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == '\n' ||
            c == '\r';
    });
}

std::string lowerCased(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

bool isSecretKey(std::string_view key)
{
    const std::string k = normalisedKey(key);
    if (k == "authorization" || k == "x_goog_api_key")
        return true;
    for (const char *needle : {"api_key", "apikey", "access_token", "refresh_token", "secret", "password"})
        if (k.find(needle) != std::string::npos)
            return true;
    // Wider than the classic list: the login token and the proxy's Authorization header travel
    // under keys such as "token", "proxyToken" and "proxy_authorization".
    if (k.find("authorization") != std::string::npos)
        return true;
    // Matches at the end only: "proxyToken" is secret, while a counter such as "max_tokens" ends
    // in "s" and keeps its value.
    if (k.size() >= 5 && k.compare(k.size() - 5, 5, "token") == 0)
        return true;
    return false;
}

// Applies the rules in order: bearer credentials, then media, then plain length. Lengths are in
// grapheme clusters, not bytes. The key is only lower-cased here, so "image-url" does not count as
// "image_url".
std::string sanitizeString(std::string_view text, std::optional<std::string_view> key)
{
    const std::string k = key ? lowerCased(*key) : std::string();
    // A credential can hide in any text that quotes a header value.
    if (text.size() > 7 && lowerCased(text.substr(0, 7)) == "bearer ")
        return "Bearer <redacted>";
    const size_t length = graphemeCount(text);
    // "delta" can carry either streamed prose or encoded audio, so it counts as media only when it
    // is long and looks like Base64.
    const bool media =
        k == "audio" || k == "data" || k == "image_url" || (k == "delta" && length > 256 && isBase64Text(text));
    // Media is replaced whole, since a piece of it tells a reader nothing; 120 characters or fewer
    // stay as they are. This branch returns in both cases, so media never reaches the truncation
    // below.
    if (media) {
        if (length > 120)
            return "<redacted " + k + ": " + std::to_string(length) + " chars>";
        return std::string(text);
    }
    // A text of 600 characters keeps its first 256 and ends with "<truncated 344 chars>"; one of
    // exactly 512 is kept whole.
    if (length > 512)
        return std::string(graphemePrefix(text, 256)) + "\n<truncated " + std::to_string(length - 256) + " chars>";
    return std::string(text);
}

// Rebuilds the value recursively and leaves the input untouched. Each object member is judged by
// its own key, not by the keys above it; numbers, booleans and null pass through unless their key
// is secret.
JSONValue sanitize(const JSONValue &value, std::optional<std::string_view> key)
{
    // Tested before the kind, so a whole object or array under a secret key is replaced without
    // being walked.
    if (key && isSecretKey(*key))
        return JSONValue("<redacted>");
    switch (value.kind()) {
    case JSONValue::Kind::String:
        return JSONValue(sanitizeString(*value.stringValue(), key));
    case JSONValue::Kind::Array: {
        JSONValue::Array out;
        out.reserve(value.arrayValue()->size());
        // Elements have no key of their own and take the array's, so the strings in an "audio"
        // array are still treated as media.
        for (const auto &e : *value.arrayValue())
            out.push_back(sanitize(e, key));
        return JSONValue(std::move(out));
    }
    case JSONValue::Kind::Object: {
        JSONValue::Object out;
        for (const auto &[k, v] : *value.objectValue())
            out.emplace(k, sanitize(v, std::string_view(k)));
        return JSONValue(std::move(out));
    }
    default:
        return value;
    }
}

// Copies the text and swaps out each value on the way. For "a?key=abc&x=1" the match is at 2, the
// value runs from 6 to 9, and the copy resumes at "&", giving "a?key=<redacted>&x=1". The search
// ignores what stands before "key=", so "apikey=" matches as well.
std::string redactKeyParameters(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t pos = text.find("key=", i);
        if (pos == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, pos + 4 - i));
        size_t end = pos + 4;
        while (end < text.size() && text[end] != '&' && !std::isspace(static_cast<unsigned char>(text[end])) &&
               text[end] != '}' && text[end] != '"' && text[end] != '\'')
            ++end;
        // An empty value, as in "key=&", gets no marker.
        if (end > pos + 4)
            out.append("<redacted>");
        i = end;
    }
    return out;
}

}  // namespace LiveTraceRedaction

// --- recorder ------------------------------------------------------------------

LiveTraceRecorder::LiveTraceRecorder(std::shared_ptr<LiveTraceSink> sink, std::string component, std::string sessionId,
                                     TraceMetadata baseMetadata)
    : m_sink(std::move(sink)), m_component(std::move(component)), m_sessionId(std::move(sessionId)),
      m_baseMetadata(std::move(baseMetadata))
{
}

LiveTraceRecorderPtr LiveTraceRecorder::make(std::shared_ptr<LiveTraceSink> sink, std::string component,
                                             std::string sessionId, TraceMetadata baseMetadata)
{
    return std::make_shared<const LiveTraceRecorder>(std::move(sink), std::move(component), std::move(sessionId),
                                                     std::move(baseMetadata));
}

// Does nothing when the recorder has no sink. The entry is complete before write() sees it, and
// the call returns only after the sink has finished.
void LiveTraceRecorder::record(LiveTraceLevel level, std::string_view category, LiveTraceDirection direction,
                               std::string_view message, std::optional<std::string> eventType,
                               std::optional<JSONValue> payload, TraceMetadata metadata) const
{
    if (!m_sink)
        return;
    // Later entries win: the recorder's base metadata, then the call's own, then the session id,
    // which a caller therefore cannot override.
    TraceMetadata merged = m_baseMetadata;
    for (auto &[k, v] : metadata)
        merged.insert_or_assign(k, std::move(v));
    merged.insert_or_assign("trace_session_id", m_sessionId);

    LiveTraceEntry entry;
    entry.id = makeUUIDString();
    entry.timestamp = LiveTraceClock::timestamp();
    entry.level = level;
    entry.component = m_component;
    entry.category = std::string(category);
    entry.direction = direction;
    entry.message = std::string(message);
    entry.eventType = std::move(eventType);
    // Starts without a key, so a payload that is a bare string is still checked for a bearer
    // prefix and for length.
    if (payload)
        entry.payload = LiveTraceRedaction::sanitize(*payload);
    entry.metadata = std::move(merged);
    m_sink->write(entry);
}

void LiveTraceRecorder::recordWithThread(LiveTraceLevel level, std::string_view category, LiveTraceDirection direction,
                                         std::string_view message, std::optional<std::string> eventType,
                                         std::optional<JSONValue> payload, TraceMetadata metadata) const
{
    // Without a Qt application the Linux rule serves instead: the main thread's id equals the
    // process id.
    const bool isMain = QCoreApplication::instance()
        ? QThread::currentThread() == QCoreApplication::instance()->thread()
        : ::getpid() == pid_t(::syscall(SYS_gettid));
    std::string name;
    // The name comes from the QThread object if it has one, else from the system, else it is
    // "unnamed".
    if (QThread *t = QThread::currentThread(); t && !t->objectName().isEmpty())
        name = t->objectName().toStdString();
    if (name.empty()) {
        char buf[32] = {};
        if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0)
            name = buf;
    }
    if (name.empty())
        name = "unnamed";
    std::ostringstream desc;
    desc << "Thread{name = " << name << ", tid = " << ::syscall(SYS_gettid) << ", main = " << (isMain ? "yes" : "no")
         << "}";
    // Set after the caller's metadata arrives, so these three keys replace any of the same name.
    metadata.insert_or_assign("thread_main", isMain ? "true" : "false");
    metadata.insert_or_assign("thread_name", name);
    metadata.insert_or_assign("thread_desc", desc.str());
    record(level, category, direction, message, std::move(eventType), std::move(payload), std::move(metadata));
}

// The child shares the sink and session id, so its records can be matched with the parent's by
// "trace_session_id". Given metadata overrides inherited keys; the component is replaced, not
// appended.
LiveTraceRecorderPtr LiveTraceRecorder::child(std::string component, const TraceMetadata &metadata) const
{
    TraceMetadata merged = m_baseMetadata;
    for (const auto &[k, v] : metadata)
        merged.insert_or_assign(k, v);
    return make(m_sink, std::move(component), m_sessionId, std::move(merged));
}

// --- clock, process recorder, log directory -------------------------------------

namespace LiveTraceClock {
std::string timestamp()
{
    return iso8601WithFractionalSeconds(std::chrono::system_clock::now());
}

// Replaces the characters that are awkward in file names: a time part of 12:30:05.123 becomes
// 12-30-05-123.
std::string fileSafeTimestamp()
{
    std::string s = timestamp();
    std::replace(s.begin(), s.end(), ':', '-');
    std::replace(s.begin(), s.end(), '.', '-');
    return s;
}
}  // namespace LiveTraceClock

namespace AppLogging {
std::filesystem::path logDirectory()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const std::filesystem::path base =
        data.isEmpty() ? std::filesystem::temp_directory_path() : std::filesystem::path(data.toStdString());
    return base / "Torvane";
}

// Logging problems do not stop the application: the error_code overload reports a failed directory
// creation without throwing, and an error from start() goes to the system log. The path is
// returned either way.
std::filesystem::path bootstrap()
{
    const auto dir = logDirectory();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (auto error = FileLogger::shared().start(dir))
        writeSystemLog(std::string("Torvane: failed to initialize ") + FileLogger::kName + " logging at " +
                           dir.string() + ": " + *error,
                       true);
    return dir;
}
}  // namespace AppLogging

namespace AppTrace {
LiveTraceRecorderPtr shared()
{
    // A static local is initialised once even when several threads arrive together; the others
    // wait. Nothing called from bootstrap() may use AppTrace, because entering this initialisation
    // again from inside it is undefined.
    static const LiveTraceRecorderPtr recorder = [] {
        AppLogging::bootstrap();
        return LiveTraceRecorder::make(std::make_shared<FileLogTraceSink>(), "app", makeUUIDString());
    }();
    return recorder;
}

LiveTraceRecorderPtr recorder(std::string component, const TraceMetadata &metadata)
{
    return shared()->child(std::move(component), metadata);
}
}  // namespace AppTrace
