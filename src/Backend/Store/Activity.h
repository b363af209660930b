// What the voice conversation is doing now (the activity state machine's value),
// the phase the windows show, and the events that move the machine. Plain values.
#pragma once

#include <string>
#include <string_view>

enum class ActivityPhase { idle, userSpeaking, thinking, responding, playingAudio, usingTool, error };

// "idle", "userSpeaking", ..., "error".
std::string_view caseName(ActivityPhase phase);

struct Activity {
    ActivityPhase phase = ActivityPhase::idle;
    // The microphone level of the current frame, 0 to 1; meaningful only for userSpeaking.
    float level = 0.0f;

    static Activity idle() { return {ActivityPhase::idle, 0.0f}; }
    static Activity userSpeaking(float level) { return {ActivityPhase::userSpeaking, level}; }
    static Activity thinking() { return {ActivityPhase::thinking, 0.0f}; }
    static Activity responding() { return {ActivityPhase::responding, 0.0f}; }
    static Activity playingAudio() { return {ActivityPhase::playingAudio, 0.0f}; }
    static Activity usingTool() { return {ActivityPhase::usingTool, 0.0f}; }
    static Activity error() { return {ActivityPhase::error, 0.0f}; }

    // The level counts only for userSpeaking.
    bool operator==(const Activity &other) const
    {
        return phase == other.phase && (phase != ActivityPhase::userSpeaking || level == other.level);
    }

    // The full text form for traces: "thinking", "userSpeaking(level: 0.42)".
    std::string text() const;
};

struct ActivityEvent {
    enum class Kind {
        userSpeaking,
        userSpeakingEnd,
        thinking,
        responding,
        responseDone,
        responseInterrupted,
        playbackStarted,
        playbackStopped,
        toolStarted,
        toolFinished,
        error
    };
    Kind kind = Kind::thinking;
    float level = 0.0f;  // userSpeaking only

    static ActivityEvent userSpeaking(float level) { return {Kind::userSpeaking, level}; }
    static ActivityEvent of(Kind kind) { return {kind, 0.0f}; }

    // The event's name in trace records: "userSpeaking", "responseDone", ...
    std::string_view name() const;
};
