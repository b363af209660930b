/*
 * Gives activity phases and events the names that trace records carry, and formats an Activity as
 * text. The switches have no default label, so a compiler can warn about an enumerator without a
 * name; the returns after them serve only values outside the enum.
 */
#include "Backend/Store/Activity.h"

#include <charconv>

std::string_view caseName(ActivityPhase phase)
{
    switch (phase) {
    case ActivityPhase::idle:
        return "idle";
    case ActivityPhase::userSpeaking:
        return "userSpeaking";
    case ActivityPhase::thinking:
        return "thinking";
    case ActivityPhase::responding:
        return "responding";
    case ActivityPhase::playingAudio:
        return "playingAudio";
    case ActivityPhase::usingTool:
        return "usingTool";
    case ActivityPhase::error:
        return "error";
    }
    return "idle";
}

std::string Activity::text() const
{
    if (phase != ActivityPhase::userSpeaking)
        return std::string(caseName(phase));
    // Shortest round-trip digits, always with a fraction part ("0.0", "0.42").
    char buffer[32];
    // level is passed as a float on purpose: 0.42f gives "0.42", while the same value widened to
    // double would give "0.41999998688697815".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, level);
    std::string number(buffer, ec == std::errc() ? end : buffer);
    // A whole number has none of these characters: "1" becomes "1.0". "1e-05", "nan" and "inf"
    // stay as they are.
    if (number.find_first_of(".eni") == std::string::npos)
        number += ".0";
    return "userSpeaking(level: " + number + ")";
}

std::string_view ActivityEvent::name() const
{
    switch (kind) {
    case Kind::userSpeaking:
        return "userSpeaking";
    case Kind::userSpeakingEnd:
        return "userSpeakingEnd";
    case Kind::thinking:
        return "thinking";
    case Kind::responding:
        return "responding";
    case Kind::responseDone:
        return "responseDone";
    case Kind::responseInterrupted:
        return "responseInterrupted";
    case Kind::playbackStarted:
        return "playbackStarted";
    case Kind::playbackStopped:
        return "playbackStopped";
    case Kind::toolStarted:
        return "toolStarted";
    case Kind::toolFinished:
        return "toolFinished";
    case Kind::error:
        return "error";
    }
    return "error";
}
