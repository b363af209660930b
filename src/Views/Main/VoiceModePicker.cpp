/*
 * Builds one checkable button per voice mode and keeps the checked button, the description and the
 * tooltip equal to the mode held in the settings state. A click goes out through the setVoiceMode
 * action and is followed at once by refresh(), which reads the settings again; voiceModeChanged
 * leads to the same refresh(). The picker keeps no mode of its own, and it holds the settings by
 * reference, so they must outlive it.
 */
#include "Views/Main/VoiceModePicker.h"

#include "Backend/Store/SettingsViewState.h"
#include "Views/Settings/VoiceSettingsPane.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

VoiceModePicker::VoiceModePicker(SettingsViewState &settings, MainWindowActions actions, QWidget *parent)
    : QWidget(parent), m_settings(settings), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("voiceModePicker"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    m_buttons = new QButtonGroup(this);
    // Checking one button unchecks the others, so refresh() only has to check the current one.
    m_buttons->setExclusive(true);
    for (VoiceModeOption mode : allVoiceModeOptions) {
        auto *button = new QPushButton(VoiceSettingsPane::modeTitle(mode), this);
        button->setObjectName(QStringLiteral("picker-") + QString::fromUtf8(VoiceModeOptions::rawValue(mode)));
        button->setCheckable(true);
        button->setMinimumHeight(52);
        button->setFocusPolicy(Qt::NoFocus);  // space belongs to push-to-talk
        button->setToolTip(VoiceSettingsPane::modeDescription(mode));
        button->setStyleSheet(QStringLiteral(
            "QPushButton { border: 1px solid rgba(0,0,0,20); border-radius: 14px; background: rgba(0,0,0,6); "
            "font-size: 13pt; font-weight: 500; } QPushButton:checked { border: 2px solid palette(highlight); "
            "background: rgba(0,122,255,26); }"));
        // The enum value is the button's id: the click handler casts it back and refresh() looks
        // it up. Qt treats id -1 as "assign one", so no mode may have that value.
        m_buttons->addButton(button, int(mode));
        row->addWidget(button, 1);
    }
    column->addLayout(row);
    m_description = new QLabel(this);
    m_description->setObjectName(QStringLiteral("modeDescription"));
    m_description->setTextFormat(Qt::PlainText);
    m_description->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(m_description);

    // idClicked fires for user clicks but not for setChecked(), so refresh() cannot loop back into
    // the action.
    connect(m_buttons, &QButtonGroup::idClicked, this, [this](int id) {
        if (m_actions.setVoiceMode) {
            m_actions.setVoiceMode(VoiceModeOption(id));
        }
        refresh();  // an unhandled choice snaps back to the stored mode
    });
    connect(&m_settings, &SettingsViewState::voiceModeChanged, this, &VoiceModePicker::refresh);
    refresh();
}

void VoiceModePicker::refresh()
{
    const VoiceModeOption mode = m_settings.voiceMode();
    // button() gives null for a mode without a button; the old check then stays while the text
    // below still changes.
    if (QAbstractButton *button = m_buttons->button(int(mode))) {
        button->setChecked(true);
    }
    m_description->setText(VoiceSettingsPane::modeDescription(mode));
    setToolTip(VoiceSettingsPane::modeDescription(mode));
}
