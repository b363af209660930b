/*
 * Restores the user's choices from QSettings into the settings state and writes single choices
 * back under the same keys. Loading is tolerant: missing, mistyped or unusable text leaves the
 * present value in place, except that devices are always resolved again. A device is stored as id
 * and name, so that it can be found by name once its id has changed.
 */
#include "Backend/Store/SettingsPersistence.h"

#include "Backend/Store/SettingsViewState.h"

#include <QSettings>
#include <QVariant>

namespace {

QString systemDefault()
{
    return QString::fromLatin1(SettingsViewState::kSystemDefaultDeviceId);
}

// Treats an empty string like a missing key, so load keeps the current value instead of blanking
// it.
std::optional<std::string> nonEmptyText(const QSettings &store, const char *key)
{
    std::optional<QString> text = SettingsPersistence::storedText(store, key);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text->toStdString();
}

void storeDevice(QSettings &store, const char *idKey, const char *nameKey, const QString &id,
                 const std::vector<AudioDevice> &devices)
{
    store.setValue(QLatin1String(idKey), id);
    for (const AudioDevice &device : devices) {
        if (device.id == id) {
            store.setValue(QLatin1String(nameKey), device.name);
            return;
        }
    }
    // The id is not in the list, so a name left from an earlier device is removed. Kept, it could
    // make resolveAudioDeviceId pick that earlier device.
    store.remove(QLatin1String(nameKey));
}

}  // namespace

// Tests the stored type before converting, because QVariant::toString would also turn a number
// such as 5 into text.
std::optional<QString> SettingsPersistence::storedText(const QSettings &store, const char *key)
{
    const QVariant value = store.value(QLatin1String(key));
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

// The id wins over the name, and the first device with a matching name is taken. With stored id
// "a1" and name "Mic", a list holding only id "b2" named "Mic" gives "b2"; if neither matches, the
// system default is returned.
QString SettingsPersistence::resolveAudioDeviceId(const std::optional<QString> &id, const std::optional<QString> &name,
                                                  const std::vector<AudioDevice> &devices)
{
    if (!id || *id == systemDefault())
        return systemDefault();
    for (const AudioDevice &device : devices) {
        if (device.id == *id)
            return device.id;
    }
    if (name && !name->isEmpty()) {
        for (const AudioDevice &device : devices) {
            if (device.name == *name)
                return device.id;
        }
    }
    return systemDefault();
}

// The device lists in settings must be filled before this call, or each stored device resolves to
// the system default. The store is const here, so a fallback changes only the state in memory and
// the saved choice can match again at a later load.
void SettingsPersistence::load(const QSettings &store, SettingsViewState &settings)
{
    if (std::optional<QString> mode = storedText(store, kVoiceModeKey)) {
        // An unknown mode is ignored, whereas any stored language text goes through the lenient
        // parser and is applied.
        if (std::optional<VoiceModeOption> option = VoiceModeOptions::fromRawValue(mode->toStdString()))
            settings.setVoiceMode(*option);
    }
    if (std::optional<QString> language = storedText(store, kLanguageKey))
        settings.setLanguage(LanguageOptions::parseLenient(language->toStdString()));
    if (std::optional<std::string> phrase = nonEmptyText(store, kWakeWordPhraseKey))
        settings.setWakeWordPhrase(std::move(*phrase));
    if (std::optional<std::string> model = nonEmptyText(store, kModelKey))
        settings.setModelName(std::move(*model));
    if (std::optional<std::string> voice = nonEmptyText(store, kVoiceNameKey))
        settings.setVoiceName(std::move(*voice));
    settings.setInputDeviceId(resolveAudioDeviceId(storedText(store, kInputDeviceIdKey),
                                                   storedText(store, kInputDeviceNameKey), settings.inputDevices()));
    settings.setOutputDeviceId(resolveAudioDeviceId(storedText(store, kOutputDeviceIdKey),
                                                    storedText(store, kOutputDeviceNameKey), settings.outputDevices()));
}

void SettingsPersistence::storeVoiceMode(QSettings &store, VoiceModeOption mode)
{
    store.setValue(QLatin1String(kVoiceModeKey), QString::fromUtf8(VoiceModeOptions::rawValue(mode)));
}

void SettingsPersistence::storeLanguage(QSettings &store, LanguageOption language)
{
    store.setValue(QLatin1String(kLanguageKey), QString::fromUtf8(LanguageOptions::rawValue(language)));
}

// An empty phrase is written as it is, but load skips it and keeps the phrase already set.
void SettingsPersistence::storeWakeWordPhrase(QSettings &store, const std::string &phrase)
{
    store.setValue(QLatin1String(kWakeWordPhraseKey), QString::fromStdString(phrase));
}

// The list should be the one the id was chosen from, since the name saved for later matching is
// looked up in it.
void SettingsPersistence::storeInputDevice(QSettings &store, const QString &id, const std::vector<AudioDevice> &devices)
{
    storeDevice(store, kInputDeviceIdKey, kInputDeviceNameKey, id, devices);
}

void SettingsPersistence::storeOutputDevice(QSettings &store, const QString &id,
                                            const std::vector<AudioDevice> &devices)
{
    storeDevice(store, kOutputDeviceIdKey, kOutputDeviceNameKey, id, devices);
}
