/*
 * Keeps three copies of the user's choices in step: the settings state the windows show, the
 * QSettings store and the AppConfiguration. A setter writes the settings state first, stores the
 * value and syncs, and only then refreshes the configuration or calls the hooks, so whatever runs
 * last finds the new values in place. Device ids are matched against the lists held in the
 * settings state, so those lists have to be filled before an id is resolved.
 */
#include "Backend/Store/AppSettings.h"

#include "Backend/Store/AppConfiguration.h"
#include "Backend/Store/SettingsPersistence.h"
#include "Backend/Store/SettingsViewState.h"
#include "Platform/AudioDeviceCatalog.h"

#include <QSettings>

namespace {

// The device chosen now, matched against a new list; the name saved with the same id finds a
// device that came back under another id (another USB port).
QString rematch(const QSettings &store, const char *idKey, const char *nameKey, const QString &current,
                const std::vector<AudioDevice> &devices)
{
    std::optional<QString> name;
    // The stored name belongs to the stored id. If another device is current, it is matched by id
    // alone, since the name would point to the wrong device.
    if (SettingsPersistence::storedText(store, idKey) == current)
        name = SettingsPersistence::storedText(store, nameKey);
    return SettingsPersistence::resolveAudioDeviceId(current, name, devices);
}

}  // namespace

AppSettings::AppSettings(Parts parts, QObject *parent) : QObject(parent), m_parts(std::move(parts))
{
    if (!m_parts.store)
        m_parts.store = std::make_shared<QSettings>();
}

std::vector<AudioDevice> AppSettings::inputDeviceList() const
{
    return m_parts.devices.inputDevices ? m_parts.devices.inputDevices() : AudioDeviceCatalog::inputDevices();
}

std::vector<AudioDevice> AppSettings::outputDeviceList() const
{
    return m_parts.devices.outputDevices ? m_parts.devices.outputDevices() : AudioDeviceCatalog::outputDevices();
}

void AppSettings::loadSettings()
{
    // Lists first, then the saved values, then the configuration, which copies what load() has put
    // into the settings state.
    refreshAudioDevices();
    SettingsPersistence::load(*m_parts.store, m_parts.settings);
    applySettingsToConfiguration();
    // Connected only now, so that loading writes nothing back.
    QObject::connect(&m_parts.settings, &SettingsViewState::wakeWordPhraseChanged, this, [this] {
        SettingsPersistence::storeWakeWordPhrase(*m_parts.store, m_parts.settings.wakeWordPhrase());
        sync();
    });
}

void AppSettings::refreshAudioDevices()
{
    SettingsViewState &s = m_parts.settings;
    s.setInputDevices(inputDeviceList());
    s.setOutputDevices(outputDeviceList());
    // Matched against the lists set just above. Only the settings state changes; the stored id and
    // name stay as they were.
    s.setInputDeviceId(rematch(*m_parts.store, SettingsPersistence::kInputDeviceIdKey,
                               SettingsPersistence::kInputDeviceNameKey, s.inputDeviceId(), s.inputDevices()));
    s.setOutputDeviceId(rematch(*m_parts.store, SettingsPersistence::kOutputDeviceIdKey,
                                SettingsPersistence::kOutputDeviceNameKey, s.outputDeviceId(), s.outputDevices()));
}

void AppSettings::applySettingsToConfiguration()
{
    const SettingsViewState &s = m_parts.settings;
    m_parts.configuration.languageName = std::string(LanguageOptions::englishName(s.language()));
    m_parts.configuration.voiceName = s.voiceName();
    m_parts.configuration.recordingMode = VoiceModeOptions::recordingMode(s.voiceMode());
}

void AppSettings::setVoiceMode(VoiceModeOption mode)
{
    if (m_parts.settings.voiceMode() == mode)
        return;
    m_parts.settings.setVoiceMode(mode);
    SettingsPersistence::storeVoiceMode(*m_parts.store, mode);
    sync();
    // The configuration has to hold the new mode before the restart hook runs, since the voice
    // loop takes its mode from there.
    applySettingsToConfiguration();
    if (m_parts.restartVoiceInputIfNeeded)
        m_parts.restartVoiceInputIfNeeded();
}

void AppSettings::setLanguage(LanguageOption language)
{
    m_parts.settings.setLanguage(language);
    SettingsPersistence::storeLanguage(*m_parts.store, language);
    sync();
    applySettingsToConfiguration();
}

void AppSettings::setInputDevice(const QString &id)
{
    SettingsViewState &s = m_parts.settings;
    // No name is passed, so an unknown id cannot be rescued by the stored name. The resolved id is
    // read back for storing, which keeps the settings state and the store equal.
    s.setInputDeviceId(SettingsPersistence::resolveAudioDeviceId(id, std::nullopt, s.inputDevices()));
    SettingsPersistence::storeInputDevice(*m_parts.store, s.inputDeviceId(), s.inputDevices());
    sync();
    if (m_parts.applyAudioDevices)
        m_parts.applyAudioDevices();
    if (m_parts.restartVoiceInputIfNeeded)
        m_parts.restartVoiceInputIfNeeded();
}

void AppSettings::setOutputDevice(const QString &id)
{
    SettingsViewState &s = m_parts.settings;
    s.setOutputDeviceId(SettingsPersistence::resolveAudioDeviceId(id, std::nullopt, s.outputDevices()));
    SettingsPersistence::storeOutputDevice(*m_parts.store, s.outputDeviceId(), s.outputDevices());
    sync();
    if (m_parts.applyAudioDevices)
        m_parts.applyAudioDevices();
    if (m_parts.restartVoiceInputIfNeeded)
        m_parts.restartVoiceInputIfNeeded();
}

void AppSettings::sync()
{
    // Written through at once: a crash must not lose a choice the user just made.
    m_parts.store->sync();
}
