// The row of three capture-mode buttons under the voice status card, with the chosen mode's
// description below. Follows SettingsViewState.voiceMode. Main thread.
#pragma once

#include "Views/Main/MainWindowActions.h"

#include <QWidget>

class QButtonGroup;
class QLabel;
class SettingsViewState;

class VoiceModePicker : public QWidget {
    Q_OBJECT

public:
    VoiceModePicker(SettingsViewState &settings, MainWindowActions actions, QWidget *parent = nullptr);

private:
    void refresh();

    SettingsViewState &m_settings;
    MainWindowActions m_actions;
    QButtonGroup *m_buttons = nullptr;
    QLabel *m_description = nullptr;
};
