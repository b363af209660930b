// What a live session reports on its event stream. Plain values, copied freely
// between threads.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <variant>

// Token counts of one response. A count the parser does not find stays 0, so 0 can also mean that
// the service did not report it.
struct LiveUsage {
    int64_t inputTokens = 0;
    int64_t outputTokens = 0;
    int64_t totalTokens = 0;
    // Filled from the service's thoughts count, separately from outputTokens.
    int64_t reasoningTokens = 0;

    bool operator==(const LiveUsage &) const = default;
};

// One call the model asks for. The parser gives every call of one message the same responseId, and
// uses the call's id for both itemId and callId.
struct LiveFunctionCall {
    std::optional<std::string> responseId;
    std::optional<std::string> itemId;
    // The id the tool response must carry back.
    std::string callId;
    // The parser puts "function" here when the service sends no name as a string.
    std::string name;
    // JSON text of the arguments object.
    std::string arguments;

    bool operator==(const LiveFunctionCall &) const = default;
};

// Holds exactly one case at a time in a variant. Code builds an event from a case or through the
// named factories, then reads it with as<T>() or by visiting value(). A new case needs an entry in
// Value, a name at the same position in traceType(), and a look at the branches of responseId()
// and liveHash(), whose visitors compile without one.
class LiveEvent {
public:
    // Alternatives in declaration order; the index is the case's position.
    struct SessionCreated {
        bool operator==(const SessionCreated &) const = default;
    };
    struct SessionResumptionUpdated {
        // The handle the service issued last; the parser emits this event only for a resumable
        // session with a non-empty handle.
        std::string handle;
        bool operator==(const SessionResumptionUpdated &) const = default;
    };
    struct GoAway {
        // Empty when the service gave no time or one that could not be read, which differs from 0.
        std::optional<double> timeLeft;  // seconds
        bool operator==(const GoAway &) const = default;
    };
    struct Error {
        std::string message;
        bool operator==(const Error &) const = default;
    };
    struct ResponseStarted {
        std::string id;
        bool operator==(const ResponseStarted &) const = default;
    };
    struct ResponseInterrupted {
        // The parser follows this event with a ResponseDone of the same id and status "cancelled".
        std::string responseId;
        bool operator==(const ResponseInterrupted &) const = default;
    };
    struct ResponseDone {
        std::string responseId;
        std::string status;  // "completed" or "cancelled"
        // Empty when no usage was received for the response, and also when the response was
        // interrupted.
        std::optional<LiveUsage> usage;
        bool operator==(const ResponseDone &) const = default;
    };
    struct InputTranscriptDelta {
        // Just the new fragment; the parser joins the fragments for InputTranscriptDone.
        std::string text;
        bool operator==(const InputTranscriptDelta &) const = default;
    };
    struct InputTranscriptDone {
        // All fragments of the turn, joined without separators.
        std::string text;
        bool operator==(const InputTranscriptDone &) const = default;
    };
    struct OutputTextDelta {
        std::string responseId;
        std::string delta;
        bool operator==(const OutputTextDelta &) const = default;
    };
    struct OutputAudioDelta {
        std::string responseId;
        // Decoded bytes, not the base64 text of the wire format.
        QByteArray data;  // 16-bit little-endian PCM, 24 kHz mono
        bool operator==(const OutputAudioDelta &) const = default;
    };
    struct AudioTranscriptDelta {
        std::string responseId;
        std::string delta;
        bool operator==(const AudioTranscriptDelta &) const = default;
    };
    struct AudioTranscriptDone {
        std::string responseId;
        // The joined output of the turn. The parser collects both spoken transcript and text parts
        // in it, so it can hold text that was announced as OutputTextDelta.
        std::string text;
        bool operator==(const AudioTranscriptDone &) const = default;
    };
    struct FunctionCall {
        LiveFunctionCall call;
        bool operator==(const FunctionCall &) const = default;
    };

    using Value =
        std::variant<SessionCreated, SessionResumptionUpdated, GoAway, Error, ResponseStarted, ResponseInterrupted,
                     ResponseDone, InputTranscriptDelta, InputTranscriptDone, OutputTextDelta, OutputAudioDelta,
                     AudioTranscriptDelta, AudioTranscriptDone, FunctionCall>;

    // From any one case, e.g. LiveEvent(LiveEvent::ResponseStarted{"id"}).
    template <typename Case>
    requires std::is_constructible_v<Value, Case &&> LiveEvent(Case &&value) : m_value(std::forward<Case>(value)) { }

    // The factories return a bare case and rely on the converting constructor above, which is not
    // explicit, to wrap it.
    static LiveEvent sessionCreated() { return SessionCreated{}; }
    static LiveEvent sessionResumptionUpdated(std::string handle)
    {
        return SessionResumptionUpdated{std::move(handle)};
    }
    static LiveEvent goAway(std::optional<double> timeLeft) { return GoAway{timeLeft}; }
    static LiveEvent error(std::string message) { return Error{std::move(message)}; }
    static LiveEvent responseStarted(std::string id) { return ResponseStarted{std::move(id)}; }
    static LiveEvent responseInterrupted(std::string id) { return ResponseInterrupted{std::move(id)}; }
    static LiveEvent responseDone(std::string id, std::string status, std::optional<LiveUsage> usage)
    {
        // Usage is only a few integers, so it is copied where the strings are moved.
        return ResponseDone{std::move(id), std::move(status), usage};
    }
    static LiveEvent inputTranscriptDelta(std::string text) { return InputTranscriptDelta{std::move(text)}; }
    static LiveEvent inputTranscriptDone(std::string text) { return InputTranscriptDone{std::move(text)}; }
    static LiveEvent outputTextDelta(std::string id, std::string delta)
    {
        return OutputTextDelta{std::move(id), std::move(delta)};
    }
    static LiveEvent outputAudioDelta(std::string id, QByteArray data)
    {
        return OutputAudioDelta{std::move(id), std::move(data)};
    }
    static LiveEvent audioTranscriptDelta(std::string id, std::string delta)
    {
        return AudioTranscriptDelta{std::move(id), std::move(delta)};
    }
    static LiveEvent audioTranscriptDone(std::string id, std::string text)
    {
        return AudioTranscriptDone{std::move(id), std::move(text)};
    }
    static LiveEvent functionCall(LiveFunctionCall call) { return FunctionCall{std::move(call)}; }

    // A reference into the event, valid only as long as the event lives.
    const Value &value() const { return m_value; }
    // Position in Value, from 0 for SessionCreated to 13 for FunctionCall. Reordering the
    // alternatives changes it, along with hashes and trace names.
    size_t caseIndex() const { return m_value.index(); }
    // Null when the event holds another case, so the result doubles as the test: if (auto *e =
    // event.as<LiveEvent::Error>()). The pointer refers into the event and must not outlive it.
    template <typename T> const T *as() const { return std::get_if<T>(&m_value); }

    // The trace name of the case, e.g. "response.done".
    std::string traceType() const;
    // The response id the event carries, if any.
    std::optional<std::string> responseId() const;

    // Variants compare the case first and the members after, so events of different cases are
    // unequal even with the same text.
    bool operator==(const LiveEvent &) const = default;

private:
    Value m_value;
};

size_t liveHash(const LiveUsage &value);
size_t liveHash(const LiveFunctionCall &value);
size_t liveHash(const LiveEvent &value);

// These specialisations let the types serve as keys of unordered containers, and let
// LiveHashing::combineValue and combineOptional accept them. They are noexcept, so an exception
// from liveHash would end the program.
template <> struct std::hash<LiveUsage> {
    size_t operator()(const LiveUsage &v) const noexcept { return liveHash(v); }
};
template <> struct std::hash<LiveFunctionCall> {
    size_t operator()(const LiveFunctionCall &v) const noexcept { return liveHash(v); }
};
template <> struct std::hash<LiveEvent> {
    size_t operator()(const LiveEvent &v) const noexcept { return liveHash(v); }
};
