/*
 * Maps each live enum to and from its exact raw string, and hashes the configuration structs.
 * rawValue is the one table per enum: parsing compares the text with the raw string of each listed
 * case, and hashing hashes that same string. The liveHash functions fold the fields into a running
 * seed in a fixed order, and the session's hash calls those of its audio, tools and tool choice.
 * The templates have their bodies here and are instantiated for the five enums.
 */
#include "Live/LiveSessionConfiguration.h"

#include "Live/LiveHashing.h"

std::string_view rawValue(LiveOutputModality value)
{
    switch (value) {
    case LiveOutputModality::text:
        return "text";
    case LiveOutputModality::audio:
        return "audio";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast. With no default
    // in the switch, a compiler that checks switches can report a case left out.
    return "audio";
}

std::string_view rawValue(LiveAudioFormat value)
{
    switch (value) {
    case LiveAudioFormat::pcm16:
        return "pcm16";
    case LiveAudioFormat::g711Ulaw:
        return "g711_ulaw";
    case LiveAudioFormat::g711Alaw:
        return "g711_alaw";
    }
    return "pcm16";
}

std::string_view rawValue(LiveVoice value)
{
    switch (value) {
    case LiveVoice::puck:
        return "Puck";
    case LiveVoice::charon:
        return "Charon";
    case LiveVoice::kore:
        return "Kore";
    case LiveVoice::fenrir:
        return "Fenrir";
    case LiveVoice::aoede:
        return "Aoede";
    case LiveVoice::leda:
        return "Leda";
    case LiveVoice::orus:
        return "Orus";
    case LiveVoice::zephyr:
        return "Zephyr";
    }
    return "Puck";
}

std::string_view rawValue(LiveNoiseReduction value)
{
    switch (value) {
    case LiveNoiseReduction::nearField:
        return "near_field";
    case LiveNoiseReduction::farField:
        return "far_field";
    }
    return "near_field";
}

std::string_view rawValue(LiveReasoningEffort value)
{
    switch (value) {
    case LiveReasoningEffort::low:
        return "low";
    case LiveReasoningEffort::medium:
        return "medium";
    case LiveReasoningEffort::high:
        return "high";
    }
    return "medium";
}

namespace {

// Linear search over the raw strings. The comparison is exact, so "puck" does not find the voice
// "Puck".
template <typename E, size_t N> std::optional<E> findRaw(const std::array<E, N> &cases, std::string_view text)
{
    for (E e : cases)
        if (rawValue(e) == text)
            return e;
    return std::nullopt;
}

// The list findRaw searches, chosen at compile time. The last branch takes every other type: a
// sixth enum without its own branch would get the reasoning efforts and fail to compile, because
// the result would have the wrong type.
template <typename E> constexpr auto allCases()
{
    if constexpr (std::is_same_v<E, LiveOutputModality>)
        return std::array{LiveOutputModality::text, LiveOutputModality::audio};
    else if constexpr (std::is_same_v<E, LiveAudioFormat>)
        return std::array{LiveAudioFormat::pcm16, LiveAudioFormat::g711Ulaw, LiveAudioFormat::g711Alaw};
    else if constexpr (std::is_same_v<E, LiveVoice>)
        return kAllLiveVoices;
    else if constexpr (std::is_same_v<E, LiveNoiseReduction>)
        return std::array{LiveNoiseReduction::nearField, LiveNoiseReduction::farField};
    else
        return kAllLiveReasoningEfforts;
}

// Hashes the raw string and not the number, so reordering the enumerators does not change the
// result.
template <typename E> size_t hashEnum(E value)
{
    return std::hash<std::string_view>{}(rawValue(value));
}

}  // namespace

template <typename E> std::optional<E> liveEnumFromRawValue(std::string_view text)
{
    return findRaw(allCases<E>(), text);
}

// A value that is not a string and a string that matches no case throw the same exception type;
// only the second message holds the rejected text.
template <typename E> E liveEnumFromJSON(const JSONValue &value)
{
    const std::string *s = value.stringValue();
    if (!s)
        throw JSONDecodingError("Expected a string holding a raw value");
    if (auto e = liveEnumFromRawValue<E>(*s))
        return *e;
    throw JSONDecodingError("Cannot initialize from invalid raw value " + *s);
}

// The bodies are visible only here, so an enum parsed from another source file needs its
// instantiation in this list. One left out still compiles at the caller and fails at link time.
#define TORVANE_LIVE_ENUM(E)                                                                                           \
    template std::optional<E> liveEnumFromRawValue<E>(std::string_view text);                                          \
    template E liveEnumFromJSON<E>(const JSONValue &value);
TORVANE_LIVE_ENUM(LiveOutputModality)
TORVANE_LIVE_ENUM(LiveAudioFormat)
TORVANE_LIVE_ENUM(LiveVoice)
TORVANE_LIVE_ENUM(LiveNoiseReduction)
TORVANE_LIVE_ENUM(LiveReasoningEffort)
#undef TORVANE_LIVE_ENUM

size_t liveHash(const LiveToolChoice &value)
{
    size_t seed = 0;
    // The index tells apart the alternatives that have no payload: Auto is 0, None 1, Required 2.
    // Function is 3 and adds its name.
    LiveHashing::combine(seed, value.value.index());
    if (const auto *f = std::get_if<LiveToolChoice::Function>(&value.value))
        LiveHashing::combineValue(seed, f->name);
    return seed;
}

size_t liveHash(const LiveAudioConfiguration &value)
{
    size_t seed = 0;
    LiveHashing::combine(seed, hashEnum(value.inputFormat));
    LiveHashing::combine(seed, hashEnum(value.outputFormat));
    LiveHashing::combine(seed, hashEnum(value.voice));
    // Unset adds 0 and a set value its hash plus 1, so unset differs from a value that hashes to
    // 0. A hash of the largest size_t wraps to 0, which costs a collision and nothing more.
    LiveHashing::combine(seed, value.inputNoiseReduction ? hashEnum(*value.inputNoiseReduction) + 1 : 0);
    LiveHashing::combineOptional(seed, value.inputTranscriptionModel);
    LiveHashing::combineOptional(seed, value.turnDetection);
    return seed;
}

size_t liveHash(const LiveFunctionTool &value)
{
    size_t seed = 0;
    LiveHashing::combineValue(seed, value.name);
    LiveHashing::combineOptional(seed, value.description);
    LiveHashing::combineOptional(seed, value.parameters);
    return seed;
}

// Folds in each field that the defaulted equality compares. A new field left out here would only
// cause more collisions; a field hashed but not compared would break lookups.
size_t liveHash(const LiveSessionConfiguration &value)
{
    size_t seed = 0;
    LiveHashing::combineValue(seed, value.model);
    LiveHashing::combineOptional(seed, value.instructions);
    // The length goes in before the elements, so it is part of the hash where this list ends and
    // the next field begins.
    LiveHashing::combine(seed, value.outputModalities.size());
    for (auto m : value.outputModalities)
        LiveHashing::combine(seed, hashEnum(m));
    LiveHashing::combine(seed, value.audio ? liveHash(*value.audio) + 1 : 0);
    LiveHashing::combine(seed, value.tools.size());
    for (const auto &t : value.tools)
        LiveHashing::combine(seed, liveHash(t));
    LiveHashing::combine(seed, value.toolChoice ? liveHash(*value.toolChoice) + 1 : 0);
    LiveHashing::combine(seed, value.reasoningEffort ? hashEnum(*value.reasoningEffort) + 1 : 0);
    LiveHashing::combineOptional(seed, value.maxOutputTokens);
    LiveHashing::combineOptional(seed, value.tracing);
    LiveHashing::combineMap(seed, value.metadata);
    return seed;
}
