// The store's settings operations: loading the saved voice settings at start-up, re-reading
// the audio devices, the setters the windows call, and copying the settings into the
// configuration that connect and the voice loop use. The wake phrase the voice pane writes
// into the settings state is stored here as well. Main thread only.
#pragma once

#include "Backend/Store/LanguageOption.h"
#include "Backend/Store/VoiceModeOption.h"
#include "Platform/AudioDevice.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QSettings;
class SettingsViewState;
struct AppConfiguration;

// Where the device lists come from; an empty function means the desktop's (AudioDeviceCatalog).
struct AudioDeviceSource {
    std::function<std::vector<AudioDevice>()> inputDevices;
    std::function<std::vector<AudioDevice>()> outputDevices;
};

class AppSettings : public QObject {
    Q_OBJECT

public:
    struct Parts {
        SettingsViewState &settings;
        AppConfiguration &configuration;
        std::shared_ptr<QSettings> store;
        AudioDeviceSource devices;
        // Hands both chosen devices to the voice controller.
        std::function<void()> applyAudioDevices;
        // Restarts capture when connected and not muted.
        std::function<void()> restartVoiceInputIfNeeded;
    };

    explicit AppSettings(Parts parts, QObject *parent = nullptr);

    // Once, at start-up: device lists, the saved values, then the configuration. Never fails and
    // writes nothing back (a saved device that is not attached stays saved).
    void loadSettings();
    // New device lists; the chosen devices are matched again (by id, then by the name saved with
    // that id), else the system default. Tells the voice controller nothing.
    void refreshAudioDevices();
    void applySettingsToConfiguration();

    // The same mode again does nothing at all.
    void setVoiceMode(VoiceModeOption mode);
    // Stored even when unchanged; reaches the model at the next connect.
    void setLanguage(LanguageOption language);
    // An id that matches no device becomes the system default, in the settings and in the store.
    void setInputDevice(const QString &id);
    void setOutputDevice(const QString &id);

private:
    std::vector<AudioDevice> inputDeviceList() const;
    std::vector<AudioDevice> outputDeviceList() const;
    void sync();

    Parts m_parts;
};
