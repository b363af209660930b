/*
 * Pins down the text forms, defaults and error messages of the voice types, so that a rename or a
 * changed default shows up here. Values are turned into text or JSON and back, and spellings that
 * must not be accepted are tried as well. The tests share no state and need no audio device.
 */
#include "Backend/Voice/VoiceTypes.h"

#include <gtest/gtest.h>

#include <vector>

TEST(VoiceTypes, RawStringsRoundTripAndAreCaseSensitive)
{
    for (RecordingMode mode : allRecordingModes)
        EXPECT_EQ(recordingModeFromString(toString(mode)), mode);
    // The round trip above would pass for an empty or reordered list, so the modes and their order
    // are checked by themselves.
    EXPECT_EQ(
        std::vector<RecordingMode>(allRecordingModes.begin(), allRecordingModes.end()),
        (std::vector<RecordingMode>{RecordingMode::alwaysOn, RecordingMode::wakeWord, RecordingMode::pushToTalk}));
    EXPECT_EQ(toString(RecordingMode::pushToTalk), "pushToTalk");
    // An unknown mode name gives an empty result, whereas the JSON decoders below throw.
    EXPECT_FALSE(recordingModeFromString("AlwaysOn"));
    EXPECT_FALSE(recordingModeFromString("WakeWord"));
    EXPECT_FALSE(recordingModeFromString("PushToTalk"));

    EXPECT_EQ(toString(DuckingLevel::default_), "default");
    EXPECT_EQ(duckingLevelFromString("max"), DuckingLevel::max);
    EXPECT_EQ(duckingLevelValue(DuckingLevel::mid), 20);
    EXPECT_EQ(toString(VoiceState::waitingForPushToTalk), "waitingForPushToTalk");
    EXPECT_EQ(toString(CaptureMode::voiceProcessingBypassed), "voiceProcessingBypassed");
    EXPECT_EQ(speechEndReasonFromString("tooShort"), SpeechEndReason::tooShort);
    EXPECT_THROW(decodeVoiceState(JSONValue("Recording")), JSONDecodingError);
    // A value of the wrong JSON type is refused in the same way as an unknown name.
    EXPECT_THROW(decodeCaptureMode(JSONValue(1)), JSONDecodingError);
}

TEST(VoiceTypes, DuckingConfigurationNeedsBothKeys)
{
    EXPECT_THROW(DuckingConfiguration::fromJSON(JSONValue::decode(R"({"level":"mid"})")), JSONDecodingError);
    // Both keys are present here, so it is the unknown level that must be refused and not replaced
    // by a default.
    EXPECT_THROW(DuckingConfiguration::fromJSON(JSONValue::decode(R"({"enableAdvancedDucking":true,"level":"loud"})")),
                 JSONDecodingError);
    const auto decoded =
        DuckingConfiguration::fromJSON(JSONValue::decode(R"({"enableAdvancedDucking":true,"level":"mid"})"));
    EXPECT_EQ(decoded, (DuckingConfiguration{true, DuckingLevel::mid}));
    EXPECT_EQ(DuckingConfiguration::fromJSON(decoded.toJSON()), decoded);
}

TEST(VoiceTypes, ConfigurationDefaultsAndEquality)
{
    const VoiceConfiguration config;
    EXPECT_EQ(config.wakeThreshold, 0.5f);
    EXPECT_EQ(config.vadDeactivationThreshold, 0.35f);
    EXPECT_EQ(config.vadProbabilityEMAAlpha, 0.35f);
    EXPECT_EQ(config.noSpeechTimeout, 6.0);
    EXPECT_EQ(config.maxSpeech, 60.0);
    EXPECT_EQ(config.ducking, (DuckingConfiguration{false, DuckingLevel::default_}));

    VoiceConfiguration other = config;
    EXPECT_EQ(other, config);
    // Changing one field must be enough to make two configurations unequal.
    other.trailingSilence = 0.2;
    EXPECT_NE(other, config);
}

TEST(VoiceTypes, AudioErrorDescriptions)
{
    struct Case {
        AudioError error;
        const char *description;
    };
    const Case cases[] = {
        {AudioError::resourceMissing("x.onnx"), "Missing bundled resource: x.onnx"},
        {AudioError::audioEngine("boom"), "Audio engine error: boom"},
        {AudioError::model("bad tensor"), "Model error: bad tensor"},
        {AudioError::invalidAudio("short"), "Invalid audio: short"},
        {AudioError::microphoneDenied(), "Microphone permission was not granted."},
    };
    for (const auto &c : cases) {
        // what() and description() must agree for each kind of error.
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.description(), c.description);
    }
}
