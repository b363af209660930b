// The values a connect and the voice loop take from the settings: the response
// language's English name, the voice name, the playback rate and the capture mode.
// A plain value.
#pragma once

#include "Backend/Voice/VoiceTypes.h"

#include <string>

struct AppConfiguration {
    std::string languageName = "Simplified Chinese";
    std::string voiceName = "Puck";
    double playbackRate = 1.0;
    RecordingMode recordingMode = RecordingMode::wakeWord;

    bool operator==(const AppConfiguration &) const = default;
};
