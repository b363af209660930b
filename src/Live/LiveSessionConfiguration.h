// Which live session to open: model, instructions, modalities, tools and free
// settings. Plain values, copied freely between threads.
#pragma once

#include "JSON/JSONValue.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A new enumerator in any of these five needs its string in rawValue and its place in the list
// that parsing searches. Without the second, its string can be written but not read back.
enum class LiveOutputModality { text, audio };
enum class LiveAudioFormat { pcm16, g711Ulaw, g711Alaw };
enum class LiveVoice { puck, charon, kore, fenrir, aoede, leda, orus, zephyr };
enum class LiveNoiseReduction { nearField, farField };
enum class LiveReasoningEffort { low, medium, high };

// Raw values are the exact, case-sensitive wire and storage strings.
std::string_view rawValue(LiveOutputModality value);
std::string_view rawValue(LiveAudioFormat value);
std::string_view rawValue(LiveVoice value);
std::string_view rawValue(LiveNoiseReduction value);
std::string_view rawValue(LiveReasoningEffort value);

// The case whose raw value equals text exactly, or nothing.
template <typename E> std::optional<E> liveEnumFromRawValue(std::string_view text);

// JSON form: one string holding the raw value. Decoding throws JSONDecodingError otherwise.
template <typename E> JSONValue liveEnumToJSON(E value)
{
    return JSONValue(std::string(rawValue(value)));
}
template <typename E> E liveEnumFromJSON(const JSONValue &value);

// The size is written out: a ninth entry does not compile until 8 becomes 9, and with a larger
// size than entries the rest would be filled with puck, the zero value.
inline constexpr std::array<LiveVoice, 8> kAllLiveVoices{LiveVoice::puck,   LiveVoice::charon, LiveVoice::kore,
                                                         LiveVoice::fenrir, LiveVoice::aoede,  LiveVoice::leda,
                                                         LiveVoice::orus,   LiveVoice::zephyr};
inline constexpr std::array<LiveReasoningEffort, 3> kAllLiveReasoningEfforts{
    LiveReasoningEffort::low, LiveReasoningEffort::medium, LiveReasoningEffort::high};

// Holds exactly one of four alternatives, told apart by type. A default-built value is Auto, the
// first in the variant; the order of the variant also sets the index that liveHash uses.
struct LiveToolChoice {
    // Has no members, so two values are equal whenever both hold this alternative; the same goes
    // for None and Required.
    struct Auto {
        bool operator==(const Auto &) const = default;
    };
    struct None {
        bool operator==(const None &) const = default;
    };
    struct Required {
        bool operator==(const Required &) const = default;
    };
    // The name takes part in the comparison, so two Function values with different names are
    // different choices.
    struct Function {
        std::string name;
        bool operator==(const Function &) const = default;
    };
    std::variant<Auto, None, Required, Function> value;

    // auto is a C++ keyword and cannot name a function.
    static LiveToolChoice autoChoice() { return {Auto{}}; }
    static LiveToolChoice none() { return {None{}}; }
    static LiveToolChoice required() { return {Required{}}; }
    static LiveToolChoice function(std::string name) { return {Function{std::move(name)}}; }

    bool operator==(const LiveToolChoice &) const = default;
};

// A default-built value has pcm16 in both directions, the voice puck and the three optional
// settings unset.
struct LiveAudioConfiguration {
    LiveAudioFormat inputFormat = LiveAudioFormat::pcm16;
    LiveAudioFormat outputFormat = LiveAudioFormat::pcm16;
    LiveVoice voice = LiveVoice::puck;
    std::optional<LiveNoiseReduction> inputNoiseReduction;
    std::optional<std::string> inputTranscriptionModel;
    // Free-form JSON, compared as one value; its shape is not checked here.
    std::optional<JSONValue> turnDetection;

    // Compares member by member, so a new field joins the comparison by itself, while liveHash has
    // to be extended by hand.
    bool operator==(const LiveAudioConfiguration &) const = default;
};

// Two tools with the same name but different descriptions or parameters are unequal, and nothing
// here requires names to be unique.
struct LiveFunctionTool {
    std::string name;
    std::optional<std::string> description;
    // A JSON-schema object describing the tool's arguments.
    std::optional<JSONValue> parameters;

    bool operator==(const LiveFunctionTool &) const = default;
};

// Of these, the session reads model, instructions, outputModalities, tools, reasoningEffort and the
// metadata keys "gemini_voice_name", "gemini_response_language", "gemini_enable_proactive_audio" and
// "agent_reasoning"; audio, toolChoice, maxOutputTokens and tracing are carried, never sent.
struct LiveSessionConfiguration {
    std::string model;
    std::optional<std::string> instructions;
    // Order and duplicates count in the comparison: {text, audio} and {audio, text} are different
    // configurations.
    std::vector<LiveOutputModality> outputModalities;
    // Unset is not the same as a default-built LiveAudioConfiguration; the two compare unequal.
    std::optional<LiveAudioConfiguration> audio;
    std::vector<LiveFunctionTool> tools;
    std::optional<LiveToolChoice> toolChoice;
    std::optional<LiveReasoningEffort> reasoningEffort;
    std::optional<int64_t> maxOutputTokens;
    std::optional<JSONValue> tracing;
    // A sorted map, so equal maps are walked in the same key order however they were filled.
    std::map<std::string, std::string> metadata;

    bool operator==(const LiveSessionConfiguration &) const = default;
};

size_t liveHash(const LiveToolChoice &value);
size_t liveHash(const LiveAudioConfiguration &value);
size_t liveHash(const LiveFunctionTool &value);
size_t liveHash(const LiveSessionConfiguration &value);

// Lets the type be a key in unordered containers, together with its equality. Because of noexcept,
// an exception leaving liveHash would end the program through std::terminate.
template <> struct std::hash<LiveToolChoice> {
    size_t operator()(const LiveToolChoice &v) const noexcept { return liveHash(v); }
};
template <> struct std::hash<LiveAudioConfiguration> {
    size_t operator()(const LiveAudioConfiguration &v) const noexcept { return liveHash(v); }
};
template <> struct std::hash<LiveFunctionTool> {
    size_t operator()(const LiveFunctionTool &v) const noexcept { return liveHash(v); }
};
template <> struct std::hash<LiveSessionConfiguration> {
    size_t operator()(const LiveSessionConfiguration &v) const noexcept { return liveHash(v); }
};
