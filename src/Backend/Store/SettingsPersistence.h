// The user's voice settings in QSettings under the "torvane." keys. Every value is stored as a
// text; a value of any other type (a settings file edited by hand) counts as absent, so loading
// never fails. A device is remembered by id and by name: the sound server may give a device a
// new id (another USB port), and the name still finds it. Main thread (the QSettings and the
// settings state belong to it).
#pragma once

#include "Backend/Store/LanguageOption.h"
#include "Backend/Store/VoiceModeOption.h"
#include "Platform/AudioDevice.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

class QSettings;
class SettingsViewState;

namespace SettingsPersistence {
inline constexpr const char *kVoiceModeKey = "torvane.voiceMode";
inline constexpr const char *kLanguageKey = "torvane.language";
inline constexpr const char *kWakeWordPhraseKey = "torvane.wakeWordPhrase";
inline constexpr const char *kModelKey = "torvane.model";
inline constexpr const char *kVoiceNameKey = "torvane.voiceName";
inline constexpr const char *kInputDeviceIdKey = "torvane.audio.inputDeviceID";
inline constexpr const char *kInputDeviceNameKey = "torvane.audio.inputDeviceName";
inline constexpr const char *kOutputDeviceIdKey = "torvane.audio.outputDeviceID";
inline constexpr const char *kOutputDeviceNameKey = "torvane.audio.outputDeviceName";

// The stored text under key; none when absent or not a text.
std::optional<QString> storedText(const QSettings &store, const char *key);

// A device present with that id; else the first present with that name; else the system default.
QString resolveAudioDeviceId(const std::optional<QString> &id, const std::optional<QString> &name,
                             const std::vector<AudioDevice> &devices);

// Reads every key into the settings; the saved devices are matched against the device lists the
// settings already hold. Writes nothing back: a device that is not attached stays stored.
void load(const QSettings &store, SettingsViewState &settings);

void storeVoiceMode(QSettings &store, VoiceModeOption mode);
void storeLanguage(QSettings &store, LanguageOption language);
void storeWakeWordPhrase(QSettings &store, const std::string &phrase);
// Stores the resolved id and the name of that device (no name for the system default).
void storeInputDevice(QSettings &store, const QString &id, const std::vector<AudioDevice> &devices);
void storeOutputDevice(QSettings &store, const QString &id, const std::vector<AudioDevice> &devices);
}  // namespace SettingsPersistence
