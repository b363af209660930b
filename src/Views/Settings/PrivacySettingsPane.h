// The Privacy category: the microphone permission (re-read once a second while shown) and what
// holds for accessibility on Linux. Main thread.
#pragma once

#include "Platform/MicrophonePermission.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class PrivacyRow;

class PrivacySettingsPane : public QWidget {
    Q_OBJECT

public:
    // openSoundSettings: shows the desktop's sound settings (empty: the default opener).
    PrivacySettingsPane(std::shared_ptr<MicrophonePermission> permission, std::function<void()> openSoundSettings = {},
                        QWidget *parent = nullptr);

    RecordPermission microphone() const { return m_microphone; }
    PrivacyRow &microphoneRow() { return *m_microphoneRow; }
    PrivacyRow &accessibilityRow() { return *m_accessibilityRow; }
    bool isPolling() const { return m_poll.isActive(); }

    // GNOME's or KDE's sound settings, else pavucontrol; false when none is installed.
    static bool openDesktopSoundSettings();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void poll();
    void setMicrophone(RecordPermission permission);
    void microphoneAction();

    std::shared_ptr<MicrophonePermission> m_permission;
    std::function<void()> m_openSoundSettings;
    RecordPermission m_microphone;
    PrivacyRow *m_microphoneRow = nullptr;
    PrivacyRow *m_accessibilityRow = nullptr;
    QTimer m_poll;
};
