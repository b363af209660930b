// The store's settings operations as the settings panes call them. The application fills these
// in from the store; a test records the calls. Main thread.
#pragma once

#include "Backend/Store/LanguageOption.h"
#include "Backend/Store/VoiceModeOption.h"

#include <QString>

#include <functional>

struct SettingsActions {
    std::function<void(VoiceModeOption)> setVoiceMode;
    std::function<void(LanguageOption)> setLanguage;
    std::function<void(QString deviceId)> setInputDevice;
    std::function<void(QString deviceId)> setOutputDevice;
    // Re-reads the device lists, then hands the chosen devices to the voice controller.
    std::function<void()> refreshAudioDevices;
};
