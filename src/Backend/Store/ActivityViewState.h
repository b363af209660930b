// The observable activity: the phase the windows show, the microphone level that
// comes with userSpeaking, and the user's mute switch. Main thread only; each field
// notifies only when it really changes.
#pragma once

#include "Backend/Store/Activity.h"

#include <QObject>

#include <optional>

class ActivityViewState : public QObject {
    Q_OBJECT

public:
    explicit ActivityViewState(QObject *parent = nullptr) : QObject(parent) { }

    ActivityPhase phase() const { return m_phase; }
    std::optional<float> micLevel() const { return m_micLevel; }
    bool voiceMuted() const { return m_voiceMuted; }
    void setVoiceMuted(bool muted);

    // userSpeaking carries micLevel (0 when none); every other phase maps to its activity.
    Activity activity() const;
    // Writes the phase and the level (none outside userSpeaking), each only when it differs.
    void setActivity(const Activity &activity);

signals:
    void phaseChanged();
    void micLevelChanged();
    void voiceMutedChanged();

private:
    ActivityPhase m_phase = ActivityPhase::idle;
    std::optional<float> m_micLevel;
    bool m_voiceMuted = false;
};
