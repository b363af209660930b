/*
 * Each setter passes its argument to one shared helper, which compares it with the held value,
 * moves it in only when the two differ and reports whether it did; the setter emits its signal on
 * that report alone. A directly connected slot therefore reads the new value, and one that sets
 * the same value again causes no further signal, so two-way bindings come to rest.
 */
#include "Backend/Store/SettingsViewState.h"

namespace {

// The write rule: store and notify only when the value really changes.
template <typename T> bool assign(T &field, T value)
{
    if (field == value)
        return false;
    field = std::move(value);
    return true;
}

}  // namespace

void SettingsViewState::setVoiceMode(VoiceModeOption mode)
{
    if (assign(m_voiceMode, std::move(mode)))
        emit voiceModeChanged();
}

void SettingsViewState::setLanguage(LanguageOption language)
{
    if (assign(m_language, std::move(language)))
        emit languageChanged();
}

void SettingsViewState::setWakeWordPhrase(std::string phrase)
{
    if (assign(m_wakeWordPhrase, std::move(phrase)))
        emit wakeWordPhraseChanged();
}

void SettingsViewState::setModelName(std::string name)
{
    if (assign(m_modelName, std::move(name)))
        emit modelNameChanged();
}

void SettingsViewState::setVoiceName(std::string name)
{
    if (assign(m_voiceName, std::move(name)))
        emit voiceNameChanged();
}

void SettingsViewState::setInputDeviceId(QString id)
{
    if (assign(m_inputDeviceId, std::move(id)))
        emit inputDeviceIdChanged();
}

void SettingsViewState::setOutputDeviceId(QString id)
{
    if (assign(m_outputDeviceId, std::move(id)))
        emit outputDeviceIdChanged();
}

// Order counts in the comparison: the same devices listed in another order are a change and
// notify.
void SettingsViewState::setInputDevices(std::vector<AudioDevice> devices)
{
    if (assign(m_inputDevices, std::move(devices)))
        emit inputDevicesChanged();
}

void SettingsViewState::setOutputDevices(std::vector<AudioDevice> devices)
{
    if (assign(m_outputDevices, std::move(devices)))
        emit outputDevicesChanged();
}
