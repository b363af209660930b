/*
 * Splits an Activity into a phase and an optional microphone level, signals each half separately
 * and joins them again on reading.
 */
#include "Backend/Store/ActivityViewState.h"

void ActivityViewState::setVoiceMuted(bool muted)
{
    if (muted == m_voiceMuted)
        return;
    m_voiceMuted = muted;
    emit voiceMutedChanged();
}

Activity ActivityViewState::activity() const
{
    if (m_phase == ActivityPhase::userSpeaking)
        return Activity::userSpeaking(m_micLevel.value_or(0.0f));
    return Activity{m_phase, 0.0f};
}

void ActivityViewState::setActivity(const Activity &activity)
{
    const std::optional<float> level =
        activity.phase == ActivityPhase::userSpeaking ? std::optional(activity.level) : std::nullopt;
    // The phase is signalled before the level is written, so a phaseChanged slot still reads the
    // old micLevel.
    if (activity.phase != m_phase) {
        m_phase = activity.phase;
        emit phaseChanged();
    }
    if (level != m_micLevel) {
        m_micLevel = level;
        emit micLevelChanged();
    }
}
