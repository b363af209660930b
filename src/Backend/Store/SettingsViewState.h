// The user's settings as the windows show and edit them, and the audio device lists.
// Main thread only; every field notifies only when it really changes (lists compared
// element by element).
#pragma once

#include "Backend/Store/LanguageOption.h"
#include "Backend/Store/VoiceModeOption.h"
#include "Platform/AudioDevice.h"

#include <QObject>
#include <QString>

#include <string>
#include <vector>

// Setters only change memory and emit; saving to QSettings and moving capture to another device
// are left to other code.
class SettingsViewState : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kDefaultWakeWordPhrase = "Torvane";
    static constexpr const char *kDefaultModelName = "gemini-3.1-flash-live-preview";
    static constexpr const char *kDefaultVoiceName = "Puck";
    // Stands in the id fields in place of a real device id, and goes unchanged into the voice
    // calls.
    static constexpr const char *kSystemDefaultDeviceId = "__system_default__";

    explicit SettingsViewState(QObject *parent = nullptr) : QObject(parent) { }

    VoiceModeOption voiceMode() const { return m_voiceMode; }
    void setVoiceMode(VoiceModeOption mode);
    LanguageOption language() const { return m_language; }
    void setLanguage(LanguageOption language);
    // Only shown; detection always uses the phrase model among the resources.
    const std::string &wakeWordPhrase() const { return m_wakeWordPhrase; }
    void setWakeWordPhrase(std::string phrase);
    const std::string &modelName() const { return m_modelName; }
    void setModelName(std::string name);
    const std::string &voiceName() const { return m_voiceName; }
    void setVoiceName(std::string name);
    // The id is not checked against inputDevices(), so it may name a device that is not in the
    // list.
    const QString &inputDeviceId() const { return m_inputDeviceId; }
    void setInputDeviceId(QString id);
    const QString &outputDeviceId() const { return m_outputDeviceId; }
    void setOutputDeviceId(QString id);
    // A reference into this object: setting a different list invalidates it and its iterators, so
    // copy what must outlast a co_await.
    const std::vector<AudioDevice> &inputDevices() const { return m_inputDevices; }
    void setInputDevices(std::vector<AudioDevice> devices);
    const std::vector<AudioDevice> &outputDevices() const { return m_outputDevices; }
    void setOutputDevices(std::vector<AudioDevice> devices);

signals:
    void voiceModeChanged();
    void languageChanged();
    void wakeWordPhraseChanged();
    void modelNameChanged();
    void voiceNameChanged();
    void inputDeviceIdChanged();
    void outputDeviceIdChanged();
    void inputDevicesChanged();
    void outputDevicesChanged();

private:
    // Setting a field to its starting value emits nothing, so a window must read the values once
    // as well as listen to the signals.
    VoiceModeOption m_voiceMode = VoiceModeOption::alwaysOn;
    LanguageOption m_language = LanguageOption::zhCN;
    std::string m_wakeWordPhrase = kDefaultWakeWordPhrase;
    std::string m_modelName = kDefaultModelName;
    std::string m_voiceName = kDefaultVoiceName;
    QString m_inputDeviceId = QString::fromLatin1(kSystemDefaultDeviceId);
    QString m_outputDeviceId = QString::fromLatin1(kSystemDefaultDeviceId);
    // Empty until set. SettingsPersistence::load matches the saved devices against these two
    // lists, so they must be filled before it runs, or a saved device resolves to the system
    // default.
    std::vector<AudioDevice> m_inputDevices;
    std::vector<AudioDevice> m_outputDevices;
};
