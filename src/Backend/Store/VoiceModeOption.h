// How speech is captured, as the settings and the mode picker offer it. The cases and
// raw values are those of RecordingMode; the raw value is the stored setting.
#pragma once

#include "Backend/Voice/VoiceTypes.h"

#include <array>
#include <optional>
#include <string_view>

enum class VoiceModeOption { alwaysOn, wakeWord, pushToTalk };

inline constexpr std::array<VoiceModeOption, 3> allVoiceModeOptions{
    VoiceModeOption::alwaysOn, VoiceModeOption::wakeWord, VoiceModeOption::pushToTalk};

namespace VoiceModeOptions {
// "alwaysOn", "wakeWord", "pushToTalk".
std::string_view rawValue(VoiceModeOption mode);
// Exact, case-sensitive match; "AlwaysOn" or "always_on" give none.
std::optional<VoiceModeOption> fromRawValue(std::string_view text);
RecordingMode recordingMode(VoiceModeOption mode);
VoiceModeOption fromRecordingMode(RecordingMode mode);
}  // namespace VoiceModeOptions
