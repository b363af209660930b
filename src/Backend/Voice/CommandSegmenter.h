// Turns fixed-size frames with their voice-activity probabilities into speech segments:
// smooths the probabilities, waits for enough speech, records until enough silence.
// Keeps no clock (durations are counted in samples). One owner, one thread at a time.
#pragma once

#include "Backend/Voice/VoiceTypes.h"

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

struct CommandSegmenterEvent {
    // A segment opened; the pre-roll is the audio kept from before the triggering frame.
    struct SpeechStarted {
        std::vector<int16_t> preroll;
        bool operator==(const SpeechStarted &) const = default;
    };
    // A segment closed; the audio is the pre-roll, the triggering frame and every later frame.
    struct SpeechEnded {
        std::vector<int16_t> audio;
        SpeechEndReason reason;
        bool operator==(const SpeechEnded &) const = default;
    };

    std::variant<SpeechStarted, SpeechEnded> value;

    bool operator==(const CommandSegmenterEvent &) const = default;
};

class CommandSegmenter {
public:
    enum class SegmentState { waiting, recording };

    CommandSegmenter(VoiceConfiguration configuration, int sampleRate, int frameSamples);

    // One frame (frameSamples samples) with its probability; returns no event or one.
    std::vector<CommandSegmenterEvent> process(std::span<const int16_t> frame, float probability);
    // Opens a segment without waiting for speech; nothing when already recording.
    std::vector<CommandSegmenterEvent> trigger();
    void reset();

    const VoiceConfiguration &configuration() const { return m_configuration; }
    int sampleRate() const { return m_sampleRate; }
    int frameSamples() const { return m_frameSamples; }
    SegmentState segmentState() const { return m_segmentState; }
    const std::vector<int16_t> &recordedSamples() const { return m_recordedSamples; }
    float smoothedProbability() const { return m_smoothedProbability; }
    int64_t voicedSamples() const { return m_voicedSamples; }
    int64_t trailingSilenceSamples() const { return m_trailingSilenceSamples; }
    int64_t samplesSinceTrigger() const { return m_samplesSinceTrigger; }
    size_t preRollFrameCount() const { return m_preRollCount; }
    size_t preRollCapacity() const { return m_preRollFrames.size(); }

    // Seconds to samples at this rate, halves away from zero.
    int64_t samples(double seconds) const;

private:
    void appendPreRoll(std::span<const int16_t> frame);
    std::vector<int16_t> concatenatedPreRoll() const;
    std::vector<CommandSegmenterEvent> close(SpeechEndReason reason);

    VoiceConfiguration m_configuration;
    int m_sampleRate;
    int m_frameSamples;

    // Ring of the newest waiting frames; its slots keep their storage across resets.
    std::vector<std::vector<int16_t>> m_preRollFrames;
    size_t m_preRollHead = 0;  // slot of the oldest frame
    size_t m_preRollCount = 0;

    int64_t m_waitingSamples = 0;
    int64_t m_pendingSpeechSamples = 0;
    SegmentState m_segmentState = SegmentState::waiting;
    std::vector<int16_t> m_recordedSamples;
    int64_t m_samplesSinceTrigger = 0;
    int64_t m_voicedSamples = 0;
    int64_t m_trailingSilenceSamples = 0;
    float m_smoothedProbability = 0.0f;

    // Durations as sample counts, fixed by the configuration.
    int64_t m_minSpeechToTriggerSamples;
    int64_t m_endSilenceSamples;
    int64_t m_minSpeechSamples;
    int64_t m_maxSpeechSamples;
    int64_t m_noSpeechTimeoutSamples;
    float m_alpha;
};
