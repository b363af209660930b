/*
 * Maps the voice enums to names and back, converts the ducking settings to and from JSON, words
 * the audio errors and measures loudness. The name tables are the shared base: toString picks an
 * entry by enum value, the FromString functions search for one, and the decode functions throw for
 * anything that is not a known name.
 */
#include "Backend/Voice/VoiceTypes.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// The match is exact and case-sensitive, and its index becomes the enum value: "pushToTalk" is
// found at 2 and gives E(2).
template <typename E, size_t N>
std::optional<E> fromNames(const std::array<std::string_view, N> &names, std::string_view text)
{
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == text)
            return E(i);
    }
    return std::nullopt;
}

// In these tables each name must stand at the position of its enumerator's value. Reordering one
// side alone still compiles but makes toString and the parsers disagree with the enum.
constexpr std::array<std::string_view, 3> kRecordingModes{"alwaysOn", "wakeWord", "pushToTalk"};
constexpr std::array<std::string_view, 5> kVoiceStates{"stopped", "listening", "waitingForWakeWord",
                                                       "waitingForPushToTalk", "recording"};
constexpr std::array<std::string_view, 4> kSpeechEndReasons{"completed", "tooShort", "timedOut", "interrupted"};
constexpr std::array<std::string_view, 2> kCaptureModes{"raw", "voiceProcessingBypassed"};
constexpr std::array<std::string_view, 4> kDuckingLevels{"default", "min", "mid", "max"};

// Throws in two cases: the value is not a string, or the name is unknown. "loud" for DuckingLevel
// gives "Cannot initialize DuckingLevel from invalid String value loud".
template <typename E>
E decodeEnum(const JSONValue &value, std::optional<E> (*parse)(std::string_view), const char *typeName)
{
    const std::string *text = value.stringValue();
    if (!text)
        throw JSONDecodingError(std::string("Expected a string for ") + typeName);
    if (auto parsed = parse(*text))
        return *parsed;
    throw JSONDecodingError(std::string("Cannot initialize ") + typeName + " from invalid String value " + *text);
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view toString(RecordingMode mode)
{
    return kRecordingModes[size_t(mode)];
}
std::string_view toString(VoiceState state)
{
    return kVoiceStates[size_t(state)];
}
std::string_view toString(SpeechEndReason reason)
{
    return kSpeechEndReasons[size_t(reason)];
}
std::string_view toString(CaptureMode mode)
{
    return kCaptureModes[size_t(mode)];
}
std::string_view toString(DuckingLevel level)
{
    return kDuckingLevels[size_t(level)];
}

std::optional<RecordingMode> recordingModeFromString(std::string_view text)
{
    return fromNames<RecordingMode>(kRecordingModes, text);
}
std::optional<VoiceState> voiceStateFromString(std::string_view text)
{
    return fromNames<VoiceState>(kVoiceStates, text);
}
std::optional<SpeechEndReason> speechEndReasonFromString(std::string_view text)
{
    return fromNames<SpeechEndReason>(kSpeechEndReasons, text);
}
std::optional<CaptureMode> captureModeFromString(std::string_view text)
{
    return fromNames<CaptureMode>(kCaptureModes, text);
}
std::optional<DuckingLevel> duckingLevelFromString(std::string_view text)
{
    return fromNames<DuckingLevel>(kDuckingLevels, text);
}

// Scales the enum value by ten: mid is at index 2 of its table, so it gives 20.
int duckingLevelValue(DuckingLevel level)
{
    return int(level) * 10;
}

RecordingMode decodeRecordingMode(const JSONValue &value)
{
    return decodeEnum<RecordingMode>(value, recordingModeFromString, "RecordingMode");
}
VoiceState decodeVoiceState(const JSONValue &value)
{
    return decodeEnum<VoiceState>(value, voiceStateFromString, "VoiceState");
}
SpeechEndReason decodeSpeechEndReason(const JSONValue &value)
{
    return decodeEnum<SpeechEndReason>(value, speechEndReasonFromString, "SpeechEndReason");
}
CaptureMode decodeCaptureMode(const JSONValue &value)
{
    return decodeEnum<CaptureMode>(value, captureModeFromString, "CaptureMode");
}
DuckingLevel decodeDuckingLevel(const JSONValue &value)
{
    return decodeEnum<DuckingLevel>(value, duckingLevelFromString, "DuckingLevel");
}

JSONValue DuckingConfiguration::toJSON() const
{
    return JSONValue::object({{"enableAdvancedDucking", enableAdvancedDucking}, {"level", encodeVoiceEnum(level)}});
}

// Both keys are required, and a missing key gets a different message from a value of the wrong
// type. Other keys are ignored; errors in the level itself come from decodeDuckingLevel.
DuckingConfiguration DuckingConfiguration::fromJSON(const JSONValue &value)
{
    if (!value.objectValue())
        throw JSONDecodingError("Expected an object for DuckingConfiguration");
    const JSONValue *enable = value["enableAdvancedDucking"];
    if (!enable)
        throw JSONDecodingError("No value associated with key \"enableAdvancedDucking\"");
    const auto flag = enable->boolValue();
    if (!flag)
        throw JSONDecodingError("Expected a Bool for \"enableAdvancedDucking\"");
    const JSONValue *level = value["level"];
    if (!level)
        throw JSONDecodingError("No value associated with key \"level\"");
    return DuckingConfiguration{*flag, decodeDuckingLevel(*level)};
}

// The description is built from m_text because text has already been moved from when the body
// runs. microphoneDenied has a fixed sentence and leaves the text out.
AudioError::AudioError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text))
{
    switch (m_kind) {
    case Kind::resourceMissing:
        m_description = "Missing bundled resource: " + m_text;
        break;
    case Kind::audioEngine:
        m_description = "Audio engine error: " + m_text;
        break;
    case Kind::model:
        m_description = "Model error: " + m_text;
        break;
    case Kind::invalidAudio:
        m_description = "Invalid audio: " + m_text;
        break;
    case Kind::microphoneDenied:
        m_description = "Microphone permission was not granted.";
        break;
    }
}

double meanSquare(std::span<const int16_t> samples)
{
    if (samples.empty())
        return 0.0;
    double sum = 0.0;
    for (int16_t s : samples) {
        const double v = double(s) / 32768.0;
        sum += v * v;
    }
    return sum / double(samples.size());
}

// Four times the RMS, capped at 1: a constant 4096 has an RMS of 0.125 and gives 0.5, and an RMS
// of 0.25 or more gives the full 1.
float voiceMeterLevel(const std::vector<int16_t> &samples)
{
    return std::min(1.0f, 4.0f * float(std::sqrt(meanSquare(samples))));
}
