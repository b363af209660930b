/*
 * Translates a voice mode to and from its stored text and RecordingMode, falling back to always-on
 * for enum values outside the known three, while unknown text gives nullopt.
 */
#include "Backend/Store/VoiceModeOption.h"

namespace VoiceModeOptions {

std::string_view rawValue(VoiceModeOption mode)
{
    switch (mode) {
    case VoiceModeOption::alwaysOn:
        return "alwaysOn";
    case VoiceModeOption::wakeWord:
        return "wakeWord";
    case VoiceModeOption::pushToTalk:
        return "pushToTalk";
    }
    // Reached only by a value cast from outside the enum. With no default in the switch, a
    // compiler can warn when a new mode lacks a case.
    return "alwaysOn";
}

std::optional<VoiceModeOption> fromRawValue(std::string_view text)
{
    // Compares with rawValue() so that reading and writing share one spelling.
    for (VoiceModeOption mode : allVoiceModeOptions)
        if (rawValue(mode) == text)
            return mode;
    return std::nullopt;
}

RecordingMode recordingMode(VoiceModeOption mode)
{
    switch (mode) {
    case VoiceModeOption::alwaysOn:
        return RecordingMode::alwaysOn;
    case VoiceModeOption::wakeWord:
        return RecordingMode::wakeWord;
    case VoiceModeOption::pushToTalk:
        return RecordingMode::pushToTalk;
    }
    return RecordingMode::alwaysOn;
}

VoiceModeOption fromRecordingMode(RecordingMode mode)
{
    switch (mode) {
    case RecordingMode::alwaysOn:
        return VoiceModeOption::alwaysOn;
    case RecordingMode::wakeWord:
        return VoiceModeOption::wakeWord;
    case RecordingMode::pushToTalk:
        return VoiceModeOption::pushToTalk;
    }
    return VoiceModeOption::alwaysOn;
}

}  // namespace VoiceModeOptions
