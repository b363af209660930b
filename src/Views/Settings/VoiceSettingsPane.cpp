/*
 * Shows the voice settings held in the shared state and sends the user's changes out. Mode and
 * device choices go to the action callbacks, after which the widgets are redrawn from the state,
 * so they show what was stored and not merely what was clicked. The wake-word phrase takes another
 * path: each edit is written straight to the state and to QSettings. Signals from the state redraw
 * the same widgets when a value changes elsewhere.
 */
#include "Views/Settings/VoiceSettingsPane.h"

#include "Backend/Store/SettingsViewState.h"
#include "Views/Settings/SettingsForm.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QVBoxLayout>

// The state is held by reference and must outlive the pane. The callbacks may be empty, and each
// is tested before it is called.
VoiceSettingsPane::VoiceSettingsPane(SettingsViewState &state, SettingsActions actions,
                                     std::shared_ptr<QSettings> settings, QWidget *parent)
    : QWidget(parent), m_state(state), m_actions(std::move(actions)), m_settings(std::move(settings))
{
    setObjectName(QStringLiteral("voicePane"));
    auto *pane = new QVBoxLayout(this);

    QFormLayout *modeSection = SettingsForm::addSection(pane, tr("Default Mode"));
    auto *modeRows = new QWidget(this);
    auto *modeLayout = new QVBoxLayout(modeRows);
    modeLayout->setContentsMargins(0, 0, 0, 0);
    m_modes = new QButtonGroup(this);
    for (VoiceModeOption mode : allVoiceModeOptions) {
        auto *row = new QRadioButton(modeTitle(mode), modeRows);
        row->setObjectName(QStringLiteral("mode-") + QString::fromUtf8(VoiceModeOptions::rawValue(mode)));
        // The enum value serves as the button id, which lets a click be cast back to a mode and
        // showMode find the button. Values must not be -1, which tells QButtonGroup to choose an
        // id itself.
        m_modes->addButton(row, int(mode));
        modeLayout->addWidget(row);
    }
    modeSection->addRow(tr("Current Mode"), modeRows);
    m_modeNote = SettingsForm::note(QString(), this);
    m_modeNote->setObjectName(QStringLiteral("modeNote"));
    modeSection->addRow(m_modeNote);

    QFormLayout *wakeSection = SettingsForm::addSection(pane, tr("Wake Word"));
    m_wakeWordField = new QLineEdit(this);
    m_wakeWordField->setObjectName(QStringLiteral("wakeWordField"));
    m_wakeWordField->setText(QString::fromStdString(m_state.wakeWordPhrase()));
    wakeSection->addRow(tr("Wake-word phrase"), m_wakeWordField);
    wakeSection->addRow(SettingsForm::note(
        tr("The built-in wake-word model still only recognizes \"Torvane\". This phrase is saved for UI display."),
        this));

    QFormLayout *deviceSection = SettingsForm::addSection(pane, tr("Audio Devices"));
    m_inputPicker = new QComboBox(this);
    m_inputPicker->setObjectName(QStringLiteral("inputPicker"));
    m_outputPicker = new QComboBox(this);
    m_outputPicker->setObjectName(QStringLiteral("outputPicker"));
    deviceSection->addRow(tr("Input"), m_inputPicker);
    deviceSection->addRow(tr("Output"), m_outputPicker);
    auto *refresh = new QPushButton(tr("Refresh device list"), this);
    refresh->setObjectName(QStringLiteral("refreshDevicesButton"));
    deviceSection->addRow(refresh);
    deviceSection->addRow(
        SettingsForm::note(tr("Changing devices restarts the current voice capture so the new input and output "
                              "devices take effect."),
                           this));
    pane->addStretch(1);

    showMode();
    showDevices(m_inputPicker, true);
    showDevices(m_outputPicker, false);

    // idClicked comes from user clicks and not from setChecked, so showMode can tick a button
    // without calling the action again.
    connect(m_modes, &QButtonGroup::idClicked, this, [this](int id) {
        if (m_actions.setVoiceMode) {
            m_actions.setVoiceMode(VoiceModeOption(id));
        }
        showMode();  // an unhandled choice snaps back to the stored mode
    });
    // textEdited is emitted for typing but not for setText, so a phrase that arrives from the
    // state is shown without being saved again.
    connect(m_wakeWordField, &QLineEdit::textEdited, this, &VoiceSettingsPane::setWakeWordPhrase);
    connect(refresh, &QPushButton::clicked, this, &VoiceSettingsPane::refreshDevices);
    // activated is emitted when the user picks an entry, not when the list is rebuilt, so
    // showDevices can't trigger another device change. The id is read before the call because a
    // change signal from the state may rebuild the list while the call runs.
    connect(m_inputPicker, &QComboBox::activated, this, [this](int index) {
        if (m_actions.setInputDevice) {
            m_actions.setInputDevice(m_inputPicker->itemData(index).toString());
        }
        showDevices(m_inputPicker, true);
    });
    connect(m_outputPicker, &QComboBox::activated, this, [this](int index) {
        if (m_actions.setOutputDevice) {
            m_actions.setOutputDevice(m_outputPicker->itemData(index).toString());
        }
        showDevices(m_outputPicker, false);
    });
    connect(&m_state, &SettingsViewState::voiceModeChanged, this, &VoiceSettingsPane::showMode);
    connect(&m_state, &SettingsViewState::wakeWordPhraseChanged, this, [this] {
        const QString phrase = QString::fromStdString(m_state.wakeWordPhrase());
        // The user's own typing comes back through this signal. Setting the same text again would
        // move the cursor to the end in the middle of an edit, so equal text is left alone.
        if (m_wakeWordField->text() != phrase) {
            m_wakeWordField->setText(phrase);
        }
    });
    // The list and the chosen id change through separate signals, and either one rebuilds the
    // picker. If a new id arrives before the list that contains it, the picker shows the default
    // until the list signal follows.
    auto inputChanged = [this] { showDevices(m_inputPicker, true); };
    auto outputChanged = [this] { showDevices(m_outputPicker, false); };
    connect(&m_state, &SettingsViewState::inputDevicesChanged, this, inputChanged);
    connect(&m_state, &SettingsViewState::inputDeviceIdChanged, this, inputChanged);
    connect(&m_state, &SettingsViewState::outputDevicesChanged, this, outputChanged);
    connect(&m_state, &SettingsViewState::outputDeviceIdChanged, this, outputChanged);
}

QString VoiceSettingsPane::modeTitle(VoiceModeOption mode)
{
    switch (mode) {
    case VoiceModeOption::alwaysOn:
        return QStringLiteral("Always on");
    case VoiceModeOption::wakeWord:
        return QStringLiteral("Wake word");
    case VoiceModeOption::pushToTalk:
        return QStringLiteral("Push to talk");
    }
    return {};
}

QString VoiceSettingsPane::modeDescription(VoiceModeOption mode)
{
    switch (mode) {
    case VoiceModeOption::alwaysOn:
        return QStringLiteral("Microphone stays on; a local VAD decides when you're speaking.");
    case VoiceModeOption::wakeWord:
        return QStringLiteral("Say the wake word \"Torvane\" to capture one utterance.");
    case VoiceModeOption::pushToTalk:
        return QStringLiteral("Hold space to talk; release to stop.");
    }
    return {};
}

// Runs each time the pane is shown, so the device lists are read again then. The constructor has
// already filled the pickers from the state; newer lists arrive through its change signals.
void VoiceSettingsPane::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refreshDevices();
}

void VoiceSettingsPane::refreshDevices()
{
    if (m_actions.refreshAudioDevices) {
        m_actions.refreshAudioDevices();
    }
}

// A mode without a button leaves the current tick in place, and the note becomes empty if the mode
// has no description.
void VoiceSettingsPane::showMode()
{
    if (QAbstractButton *row = m_modes->button(int(m_state.voiceMode()))) {
        row->setChecked(true);
    }
    m_modeNote->setText(modeDescription(m_state.voiceMode()));
}

// Rebuilds the whole picker from the state; input selects which list, chosen id and channel count
// are used. Each entry carries its device id as item data, which is what the activated handlers
// send on.
void VoiceSettingsPane::showDevices(QComboBox *picker, bool input)
{
    const std::vector<AudioDevice> &devices = input ? m_state.inputDevices() : m_state.outputDevices();
    const QString selected = input ? m_state.inputDeviceId() : m_state.outputDeviceId();
    picker->clear();
    picker->addItem(tr("System default"), QString::fromLatin1(SettingsViewState::kSystemDefaultDeviceId));
    for (const AudioDevice &device : devices) {
        const int channels = input ? device.inputChannels : device.outputChannels;
        // Both values go into one arg call so that a % sign in a device name is left as it is. A
        // two-channel device named "USB %2" gives "USB %2 (2 ch)"; chained calls would give "USB 2
        // (2 ch)".
        picker->addItem(QStringLiteral("%1 (%2 ch)").arg(device.name, QString::number(channels)), device.id);
    }
    // findData returns -1 when the chosen device is not in the list, for example after it was
    // unplugged. The picker then shows row 0, the system default, but the stored id is not
    // changed.
    const int index = picker->findData(selected);
    picker->setCurrentIndex(index < 0 ? 0 : index);
}

// Runs on every keystroke and stores the text as typed, including an empty one. The state is
// updated first, so its listeners see the new phrase before it is saved.
void VoiceSettingsPane::setWakeWordPhrase(const QString &text)
{
    m_state.setWakeWordPhrase(text.toStdString());
    if (m_settings) {
        m_settings->setValue(QString::fromLatin1(kWakeWordPhraseKey), text);
    } else {
        // A default-constructed QSettings uses the application and organization names, so these
        // must be set before the first edit.
        QSettings().setValue(QString::fromLatin1(kWakeWordPhraseKey), text);
    }
}
