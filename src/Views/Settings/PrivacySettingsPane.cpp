/*
 * Shows the microphone permission in a row that follows the system while the pane is visible, and
 * a fixed row for accessibility. Showing the pane reads the permission at once and starts a
 * one-second timer; hiding it stops the timer. Each reading goes through setMicrophone(), which
 * stores the value and rebuilds the row, and the row's button comes back to microphoneAction(),
 * which acts on the stored value.
 */
#include "Views/Settings/PrivacySettingsPane.h"

#include "Views/Settings/PrivacyRow.h"
#include "Views/Settings/SettingsForm.h"

#include <QCoroTask>
#include <QFormLayout>
#include <QProcess>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <array>
#include <chrono>

// The initial reading uses the member, because the parameter has already been moved from. This
// relies on m_permission being declared before m_microphone, since members are initialised in
// declaration order. A null permission object starts as undetermined.
PrivacySettingsPane::PrivacySettingsPane(std::shared_ptr<MicrophonePermission> permission,
                                         std::function<void()> openSoundSettings, QWidget *parent)
    : QWidget(parent), m_permission(std::move(permission)), m_openSoundSettings(std::move(openSoundSettings)),
      m_microphone(m_permission ? m_permission->recordPermission() : RecordPermission::undetermined)
{
    setObjectName(QStringLiteral("privacyPane"));
    // After this the opener is never empty, so microphoneAction() calls it without a test. The
    // default's true or false result is dropped.
    if (!m_openSoundSettings) {
        m_openSoundSettings = [] { openDesktopSoundSettings(); };
    }
    auto *pane = new QVBoxLayout(this);
    QFormLayout *microphone = SettingsForm::addSection(pane, tr("Microphone"));
    m_microphoneRow = new PrivacyRow(this);
    m_microphoneRow->setObjectName(QStringLiteral("microphoneRow"));
    microphone->addRow(m_microphoneRow);
    microphone->addRow(SettingsForm::note(tr("Required for realtime voice input and wake-word detection."), this));

    QFormLayout *accessibility = SettingsForm::addSection(pane, tr("Accessibility"));
    m_accessibilityRow = new PrivacyRow(this);
    m_accessibilityRow->setObjectName(QStringLiteral("accessibilityRow"));
    // Linux has no accessibility trust to grant: the push-to-talk key is read from our own
    // focused window, and nothing watches input outside it.
    m_accessibilityRow->setContent(
        {QStringLiteral("Accessibility"), QStringLiteral("Not needed on Linux"), QColor(Qt::gray), QString(), {}});
    accessibility->addRow(m_accessibilityRow);
    accessibility->addRow(
        SettingsForm::note(tr("Push-to-talk listens to the space bar only while a Torvane window has the focus; "
                              "no global hotkeys or input monitoring are used."),
                           this));
    pane->addStretch(1);
    // Needs m_microphoneRow to exist already; it fills the row before the pane is first shown.
    setMicrophone(m_microphone);

    // Only sets the timer up; showEvent() starts it.
    m_poll.setInterval(std::chrono::seconds(1));
    connect(&m_poll, &QTimer::timeout, this, &PrivacySettingsPane::poll);
}

// Tries the programs in list order and stops at the first that is both found and started. True
// means a process was launched, not that its sound page appeared.
bool PrivacySettingsPane::openDesktopSoundSettings()
{
    struct Opener {
        const char *program;
        std::array<const char *, 2> arguments;
    };
    // A null entry marks an unused argument slot: gnome-control-center gets the one argument
    // "sound", pavucontrol gets none.
    static constexpr std::array<Opener, 3> openers{{{"gnome-control-center", {"sound", nullptr}},
                                                    {"systemsettings", {"kcm_pulseaudio", nullptr}},
                                                    {"pavucontrol", {nullptr, nullptr}}}};
    for (const Opener &opener : openers) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(opener.program));
        if (path.isEmpty()) {
            continue;
        }
        QStringList arguments;
        for (const char *argument : opener.arguments) {
            if (argument) {
                arguments << QString::fromLatin1(argument);
            }
        }
        // A program that is found but does not start is passed over, and the next one is tried.
        if (QProcess::startDetached(path, arguments)) {
            return true;
        }
    }
    return false;
}

void PrivacySettingsPane::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Reads now, because the timer's first tick comes a second later and the row could show an
    // outdated status until then.
    poll();
    m_poll.start();
}

void PrivacySettingsPane::hideEvent(QHideEvent *event)
{
    m_poll.stop();
    QWidget::hideEvent(event);
}

// Without a permission object there is nothing to read, and the stored value stays as it is.
void PrivacySettingsPane::poll()
{
    if (m_permission) {
        setMicrophone(m_permission->recordPermission());
    }
}

// The one place that changes m_microphone after construction, which keeps the value and the
// visible row in step. The content is built anew each time, so nothing carries over from the
// previous status.
void PrivacySettingsPane::setMicrophone(RecordPermission permission)
{
    m_microphone = permission;
    // "Open Sound Settings" is the caption unless the undetermined case below replaces it.
    PrivacyRow::Content content{
        QStringLiteral("Microphone"), {}, {}, QStringLiteral("Open Sound Settings"), [this] { microphoneAction(); }};
    switch (permission) {
    case RecordPermission::undetermined:
        content.detail = QStringLiteral("Not Requested");
        content.statusColor = QColor(255, 149, 0);
        content.actionTitle = QStringLiteral("Request Access");
        break;
    case RecordPermission::granted:
        content.detail = QStringLiteral("Granted");
        content.statusColor = QColor(52, 199, 89);
        break;
    case RecordPermission::denied:
        content.detail = QStringLiteral("Denied");
        content.statusColor = QColor(255, 59, 48);
        break;
    default:
        content.detail = QStringLiteral("Unknown");
        content.statusColor = QColor(Qt::gray);
        break;
    }
    m_microphoneRow->setContent(std::move(content));
}

// Asks for access only while the status is undetermined and there is an object to ask; otherwise
// it opens the sound settings, where the user can change things.
void PrivacySettingsPane::microphoneAction()
{
    if (m_microphone != RecordPermission::undetermined || !m_permission) {
        m_openSoundSettings();
        return;
    }
    // The request finishes later. Passing this as the context keeps the callback from running once
    // the pane is destroyed. The answer is shown without waiting for the next tick, and later
    // polls can still replace it.
    QCoro::connect(m_permission->requestRecordPermission(), this, [this](bool granted) {
        setMicrophone(granted ? RecordPermission::granted : RecordPermission::denied);
    });
}
