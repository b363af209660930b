// The store operations the main window starts. The application fills them in from the store;
// a test records the calls. Main thread.
#pragma once

#include "Backend/Store/VoiceModeOption.h"

#include <QCoro/QCoroTask>

#include <functional>

struct MainWindowActions {
    std::function<QCoro::Task<>()> connect;
    std::function<QCoro::Task<>()> disconnect;  // marks the session ended
    std::function<void()> toggleVoiceMute;
    std::function<void(VoiceModeOption)> setVoiceMode;
    std::function<void()> pushToTalkPressed;
    std::function<void()> pushToTalkReleased;
    std::function<void()> scheduleLaunchAutoConnect;
    std::function<void()> openSettings;
    std::function<void()> openSoundSettings;
};
