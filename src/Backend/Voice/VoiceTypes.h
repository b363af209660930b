// Value types shared by the voice pipeline, the audio engine and the store: modes,
// states, events, the tuning record with its defaults and the voice error.
// Plain values; safe to copy between threads.
#pragma once

#include "JSON/JSONValue.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// How speech is captured; the raw strings are also the stored voice-mode setting.
enum class RecordingMode { alwaysOn, wakeWord, pushToTalk };
inline constexpr std::array<RecordingMode, 3> allRecordingModes{RecordingMode::alwaysOn, RecordingMode::wakeWord,
                                                                RecordingMode::pushToTalk};

enum class VoiceState { stopped, listening, waitingForWakeWord, waitingForPushToTalk, recording };

enum class SpeechEndReason { completed, tooShort, timedOut, interrupted };

// The answer of a microphone-permission request (no raw value).
enum class MicrophoneAccess { granted, denied, restricted };

// raw: no voice processing (waiting for the wake word); voiceProcessingBypassed: the
// captured audio goes through echo cancellation (whenever speech may be sent).
enum class CaptureMode { raw, voiceProcessingBypassed };

// Raw strings "default", "min", "mid", "max"; numeric ducking value is index x 10.
enum class DuckingLevel { default_, min, mid, max };

// Raw strings are the case names; fromString gives nothing for any other text (case-sensitive).
std::string_view toString(RecordingMode mode);
std::string_view toString(VoiceState state);
std::string_view toString(SpeechEndReason reason);
std::string_view toString(CaptureMode mode);
std::string_view toString(DuckingLevel level);
std::optional<RecordingMode> recordingModeFromString(std::string_view text);
std::optional<VoiceState> voiceStateFromString(std::string_view text);
std::optional<SpeechEndReason> speechEndReasonFromString(std::string_view text);
std::optional<CaptureMode> captureModeFromString(std::string_view text);
std::optional<DuckingLevel> duckingLevelFromString(std::string_view text);
int duckingLevelValue(DuckingLevel level);

// Encoded form of the raw-string enumerations: the raw string. Decoding throws
// JSONDecodingError for anything that is not one of the case names.
template <typename E> JSONValue encodeVoiceEnum(E value)
{
    return JSONValue(toString(value));
}
RecordingMode decodeRecordingMode(const JSONValue &value);
VoiceState decodeVoiceState(const JSONValue &value);
SpeechEndReason decodeSpeechEndReason(const JSONValue &value);
CaptureMode decodeCaptureMode(const JSONValue &value);
DuckingLevel decodeDuckingLevel(const JSONValue &value);

struct DuckingConfiguration {
    bool enableAdvancedDucking = false;
    DuckingLevel level = DuckingLevel::default_;

    bool operator==(const DuckingConfiguration &) const = default;

    // Keys "enableAdvancedDucking" and "level", both required when decoding.
    JSONValue toJSON() const;
    static DuckingConfiguration fromJSON(const JSONValue &value);
};

// Tuning of the whole voice pipeline. Durations in seconds, probabilities in [0, 1].
struct VoiceConfiguration {
    float wakeThreshold = 0.5f;  // lowest wake-word score accepted
    double wakeDebounce = 2.0;  // least time between two accepted wake words
    double wakePredictInterval = 0.05;  // least time between two wake-word predictions
    float vadActivationThreshold = 0.5f;  // smoothed probability that counts as speech while waiting
    float vadDeactivationThreshold = 0.35f;  // smoothed probability that counts as voiced while recording
    float vadProbabilityEMAAlpha = 0.35f;  // weight of the newest probability in the smoothing
    double minSpeechToTrigger = 0.1;  // continuous speech that opens a segment
    double preSpeechPadding = 0.3;  // audio kept from before the trigger
    double endSilence = 0.8;  // silence after voiced audio that closes a segment
    double trailingSilence = 0.15;  // carried along; nothing in the pipeline reads it
    double minSpeech = 0.25;  // voiced audio below which a segment is tooShort
    double maxSpeech = 60.0;  // longest recording of one segment
    double noSpeechTimeout = 6.0;  // no voiced audio after a segment opens; waiting restart period
    DuckingConfiguration ducking;

    bool operator==(const VoiceConfiguration &) const = default;
};

// What the voice controller publishes. Audio is signed 16-bit little-endian PCM, 16 kHz mono.
struct VoiceEvent {
    struct StateChanged {
        VoiceState state;
    };
    struct WakeDetected {
        float confidence;
    };
    struct InferenceDone {
        QByteArray frame;
        float level;  // min(1, 4 x RMS) of the frame scaled by 1/32768
        float probability;  // the segmenter's smoothed probability after the frame
        bool speaking;  // whether a segment is open
    };
    struct CaptureLevels {
        float rawLevel;
        float processedLevel;
    };
    struct SpeechStarted {
        RecordingMode mode;
        QByteArray audio;  // the pre-roll (always-on), else empty
    };
    struct SpeechEnded {
        RecordingMode mode;
        QByteArray audio;
        SpeechEndReason reason;
    };
    struct Failed {
        std::string message;
    };

    using Value =
        std::variant<StateChanged, WakeDetected, InferenceDone, CaptureLevels, SpeechStarted, SpeechEnded, Failed>;
    Value value;
};

// The voice subsystem's error; what() is the fixed English description.
class AudioError : public std::exception {
public:
    enum class Kind { resourceMissing, audioEngine, model, invalidAudio, microphoneDenied };

    static AudioError resourceMissing(std::string text) { return AudioError(Kind::resourceMissing, std::move(text)); }
    static AudioError audioEngine(std::string text) { return AudioError(Kind::audioEngine, std::move(text)); }
    static AudioError model(std::string text) { return AudioError(Kind::model, std::move(text)); }
    static AudioError invalidAudio(std::string text) { return AudioError(Kind::invalidAudio, std::move(text)); }
    static AudioError microphoneDenied() { return AudioError(Kind::microphoneDenied, {}); }

    Kind kind() const { return m_kind; }
    // The payload text (empty for microphoneDenied).
    const std::string &text() const { return m_text; }
    const std::string &description() const { return m_description; }
    const char *what() const noexcept override { return m_description.c_str(); }

    bool operator==(const AudioError &other) const { return m_kind == other.m_kind && m_text == other.m_text; }

private:
    AudioError(Kind kind, std::string text);

    Kind m_kind;
    std::string m_text;
    std::string m_description;
};

// The mean square of 16-bit samples on a full scale of 1; 0 for none.
double meanSquare(std::span<const int16_t> samples);
// The meter level of 16-bit samples: RMS scaled by 4 and capped at 1, for the level bars.
float voiceMeterLevel(const std::vector<int16_t> &samples);
