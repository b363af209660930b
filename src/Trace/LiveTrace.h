// Trace records and recorders: structured, redacted log records written by
// every component. Recorders are immutable and used from any thread at once.
#pragma once

#include "JSON/JSONValue.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

enum class LiveTraceLevel { debug, info, warning, error };
enum class LiveTraceDirection { inbound, outbound, internalEvent };

std::string_view toString(LiveTraceLevel level);
std::string_view toString(LiveTraceDirection direction);
std::optional<LiveTraceLevel> liveTraceLevelFromString(std::string_view text);
std::optional<LiveTraceDirection> liveTraceDirectionFromString(std::string_view text);

using TraceMetadata = std::map<std::string, std::string>;

struct LiveTraceEntry {
    std::string id;
    std::string timestamp;
    LiveTraceLevel level = LiveTraceLevel::info;
    std::string component;
    std::string category;
    LiveTraceDirection direction = LiveTraceDirection::internalEvent;
    std::string message;
    std::optional<std::string> eventType;
    std::optional<JSONValue> payload;
    TraceMetadata metadata;

    // The record's JSON object; "eventType" and "payload" only when present.
    JSONValue toJSON() const;
    // Throws JSONDecodingError when a required key is missing or of the wrong case.
    static LiveTraceEntry fromJSON(const JSONValue &value);

    bool operator==(const LiveTraceEntry &) const = default;
};

// A record's destination. write() is called synchronously on the recording thread,
// often from several threads at once.
class LiveTraceSink {
public:
    virtual ~LiveTraceSink() = default;
    virtual void write(const LiveTraceEntry &entry) = 0;
};

class LiveTraceRecorder;
using LiveTraceRecorderPtr = std::shared_ptr<const LiveTraceRecorder>;

class LiveTraceRecorder : public std::enable_shared_from_this<LiveTraceRecorder> {
public:
    LiveTraceRecorder(std::shared_ptr<LiveTraceSink> sink, std::string component, std::string sessionId,
                      TraceMetadata baseMetadata);

    static LiveTraceRecorderPtr make(std::shared_ptr<LiveTraceSink> sink, std::string component, std::string sessionId,
                                     TraceMetadata baseMetadata = {});

    void record(LiveTraceLevel level, std::string_view category, LiveTraceDirection direction, std::string_view message,
                std::optional<std::string> eventType = std::nullopt, std::optional<JSONValue> payload = std::nullopt,
                TraceMetadata metadata = {}) const;

    // As record(), adding "thread_main", "thread_name" and "thread_desc" to the metadata.
    void recordWithThread(LiveTraceLevel level, std::string_view category, LiveTraceDirection direction,
                          std::string_view message, std::optional<std::string> eventType = std::nullopt,
                          std::optional<JSONValue> payload = std::nullopt, TraceMetadata metadata = {}) const;

    LiveTraceRecorderPtr child(std::string component, const TraceMetadata &metadata = {}) const;

    const std::shared_ptr<LiveTraceSink> &sink() const { return m_sink; }
    const std::string &component() const { return m_component; }
    const std::string &sessionId() const { return m_sessionId; }
    const TraceMetadata &baseMetadata() const { return m_baseMetadata; }

private:
    std::shared_ptr<LiveTraceSink> m_sink;
    std::string m_component;
    std::string m_sessionId;
    TraceMetadata m_baseMetadata;
};

namespace AppTrace {
// The process-wide recorder (component "app"); the first use sets up the log directory.
LiveTraceRecorderPtr shared();
LiveTraceRecorderPtr recorder(std::string component, const TraceMetadata &metadata = {});
}  // namespace AppTrace

namespace LiveTraceClock {
std::string timestamp();
std::string fileSafeTimestamp();
}  // namespace LiveTraceClock

namespace AppLogging {
// Torvane under the user's data folder (~/.local/share/Torvane), else under the temp directory.
std::filesystem::path logDirectory();
// Creates the log directory and starts the shared file logger there.
std::filesystem::path bootstrap();
}  // namespace AppLogging

// Upper-case 8-4-4-4-12 UUID text.
std::string makeUUIDString();

namespace LiveTraceRedaction {
bool isSecretKey(std::string_view key);
// The payload sanitizer: secret keys, long media strings, very long strings.
JSONValue sanitize(const JSONValue &value, std::optional<std::string_view> key = std::nullopt);
std::string sanitizeString(std::string_view text, std::optional<std::string_view> key);
// Replaces every "key=<value>" (value up to "&", space, "}" or a quote) with "key=<redacted>".
std::string redactKeyParameters(std::string_view text);
}  // namespace LiveTraceRedaction
