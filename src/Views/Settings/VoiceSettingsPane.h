// The Voice category: default capture mode, the wake-word phrase shown in the windows, and the
// audio devices. Shows SettingsViewState and follows its changes; every change but the phrase
// goes through the store's settings operations. Main thread.
#pragma once

#include "Views/Settings/SettingsActions.h"

#include <QWidget>

#include <memory>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QSettings;
class SettingsViewState;

class VoiceSettingsPane : public QWidget {
    Q_OBJECT

public:
    static constexpr const char *kWakeWordPhraseKey = "torvane.wakeWordPhrase";

    // settings: where the wake-word phrase is saved (nullptr: the application's settings).
    VoiceSettingsPane(SettingsViewState &state, SettingsActions actions, std::shared_ptr<QSettings> settings = nullptr,
                      QWidget *parent = nullptr);

    static QString modeTitle(VoiceModeOption mode);
    static QString modeDescription(VoiceModeOption mode);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refreshDevices();
    void showMode();
    void showDevices(QComboBox *picker, bool input);
    void setWakeWordPhrase(const QString &text);

    SettingsViewState &m_state;
    SettingsActions m_actions;
    std::shared_ptr<QSettings> m_settings;
    QButtonGroup *m_modes = nullptr;
    QLabel *m_modeNote = nullptr;
    QLineEdit *m_wakeWordField = nullptr;
    QComboBox *m_inputPicker = nullptr;
    QComboBox *m_outputPicker = nullptr;
};
