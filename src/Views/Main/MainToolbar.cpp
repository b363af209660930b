/*
 * Shows the connection, mute and update state in a pill and a row of buttons, and passes clicks on
 * to the window's callbacks or the update controller. Signals from the view states and the update
 * controller lead to refresh(), which reads the current state again instead of relying on what the
 * signal carried. The microphone permission is cached in m_micPermission and read again when the
 * connection state changes or the window is activated. The update controller, the permission
 * object and the callbacks may each be absent, and are tested before use.
 */
#include "Views/Main/MainToolbar.h"

#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Updates/SparkleUpdateController.h"
#include "Views/Main/StatusPill.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QStyle>
#include <QToolButton>

namespace {

QToolButton *toolButton(const char *name, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoRaise(true);
    return button;
}

}  // namespace

// The connection and activity states are kept by reference and must outlive the toolbar. Handlers
// are connected before the final refresh(), which fills in the texts and states the buttons are
// created without.
MainToolbar::MainToolbar(ConnectionViewState &connection, ActivityViewState &activity, SparkleUpdateController *updates,
                         std::shared_ptr<MicrophonePermission> permission, MainWindowActions actions, QWidget *parent)
    : QWidget(parent), m_connection(connection), m_activity(activity), m_updates(updates),
      m_permission(std::move(permission)), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("mainToolbar"));
    if (m_permission) {
        m_micPermission = m_permission->recordPermission();
    }
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(12);
    row->addStretch(1);
    m_pill = new StatusPill(this);
    m_mute = toolButton("muteButton", this);
    m_connect = toolButton("connectButton", this);
    m_update = toolButton("updateButton", this);
    m_settings = toolButton("settingsButton", this);
    m_settings->setText(tr("Settings"));
    m_settings->setToolTip(tr("Settings"));
    m_settings->setIcon(QIcon::fromTheme(QStringLiteral("preferences-system")));
    // The order of this list is the order on screen, and the stretch added before it pushes the
    // group to the right. The casts give the list a single element type.
    for (QWidget *widget :
         {static_cast<QWidget *>(m_pill), static_cast<QWidget *>(m_mute), static_cast<QWidget *>(m_connect),
          static_cast<QWidget *>(m_update), static_cast<QWidget *>(m_settings)}) {
        row->addWidget(widget);
    }

    connect(m_mute, &QToolButton::clicked, this, [this] {
        if (m_actions.toggleVoiceMute) {
            m_actions.toggleVoiceMute();
        }
    });
    connect(m_connect, &QToolButton::clicked, this, &MainToolbar::toggleConnection);
    connect(m_settings, &QToolButton::clicked, this, [this] {
        if (m_actions.openSettings) {
            m_actions.openSettings();
        }
    });
    // Without a controller the update button has no click handler, and refresh() keeps it hidden.
    if (m_updates) {
        connect(m_update, &QToolButton::clicked, m_updates, &SparkleUpdateController::performMenuAction);
        connect(m_updates, &SparkleUpdateController::menuStateChanged, this, &MainToolbar::refresh);
        connect(m_updates, &SparkleUpdateController::pendingUpdateVersionChanged, this, &MainToolbar::refresh);
        connect(m_updates, &SparkleUpdateController::downloadingVersionChanged, this, &MainToolbar::refresh);
    }
    connect(&m_connection, &ConnectionViewState::stateChanged, this, [this] {
        // Read before refresh(), because the connect button's tooltip depends on it.
        if (m_permission) {
            m_micPermission = m_permission->recordPermission();
        }
        refresh();
    });
    connect(&m_activity, &ActivityViewState::phaseChanged, this, &MainToolbar::refresh);
    connect(&m_activity, &ActivityViewState::voiceMutedChanged, this, &MainToolbar::refresh);
    refresh();
}

// The permission matters only while disconnected or ended: when denied, the tip points to the
// sound settings instead of offering to connect. A failed state shows its own detail text, and a
// kind the switch does not list gives an empty tip.
QString MainToolbar::connectButtonHelp(const ConnectionState &state, RecordPermission permission)
{
    switch (state.kind()) {
    case ConnectionState::Case::disconnected:
    case ConnectionState::Case::ended:
        return permission == RecordPermission::denied ? QStringLiteral("Grant microphone access in Sound Settings")
                                                      : QStringLiteral("Connect Gemini");
    case ConnectionState::Case::connecting:
        return QStringLiteral("Connecting…");
    case ConnectionState::Case::connected:
        return QStringLiteral("Disconnect Gemini");
    case ConnectionState::Case::needsLogin:
        return QStringLiteral("Sign in to Torvane");
    case ConnectionState::Case::failed:
        return QString::fromStdString(state.detail());
    }
    return {};
}

void MainToolbar::toggleConnection()
{
    // Errors are not reported here: the connection state and the conversation show them.
    if (m_connection.isConnected()) {
        if (m_actions.disconnect) {
            // The callback returns a task; the empty handler means nothing is done with its end,
            // and the toolbar as context drops that handler if the toolbar goes first.
            QCoro::connect(m_actions.disconnect(), this, [] {});
        }
    } else if (m_actions.connect) {
        QCoro::connect(m_actions.connect(), this, [] {});
    }
}

bool MainToolbar::event(QEvent *event)
{
    // A permission changed in the desktop's settings shows when the user comes back.
    if (event->type() == QEvent::WindowActivate && m_permission) {
        m_micPermission = m_permission->recordPermission();
        refresh();
    }
    // The event is only observed here, so it still goes to QWidget and its answer is returned.
    return QWidget::event(event);
}

// Sets every button from the current state and keeps nothing between calls, so it may run after
// any signal and in any order.
void MainToolbar::refresh()
{
    const ConnectionState &state = m_connection.state();
    m_pill->show(state, m_activity.phase());

    const bool muted = m_activity.voiceMuted();
    m_mute->setText(muted ? tr("Unmute") : tr("Mute"));
    m_mute->setIcon(QIcon::fromTheme(muted ? QStringLiteral("microphone-sensitivity-muted")
                                           : QStringLiteral("audio-input-microphone")));
    m_mute->setToolTip(muted ? QStringLiteral("Unmute") : QStringLiteral("Mute microphone"));
    // Muting is offered only while connected, though the text and icon follow the muted flag in
    // any state.
    m_mute->setEnabled(m_connection.isConnected());

    QString connectText;
    switch (state.kind()) {
    case ConnectionState::Case::connected:
        connectText = tr("Disconnect");
        break;
    case ConnectionState::Case::connecting:
        connectText = QStringLiteral("…");
        break;
    // Covers disconnected, ended, needsLogin and failed; the button reads the same for all four,
    // and the tooltip tells them apart.
    default:
        connectText = tr("Connect");
        break;
    }
    m_connect->setText(connectText);
    m_connect->setToolTip(connectButtonHelp(state, m_micPermission));

    // A missing controller counts as checkForUpdate, the one state in which the button is hidden.
    // With restartToUpdate it is visible and can be clicked; in any other state it is visible but
    // disabled and reads "Downloading".
    const auto menuState = m_updates ? m_updates->menuState() : SparkleUpdateController::MenuState::checkForUpdate;
    m_update->setVisible(menuState != SparkleUpdateController::MenuState::checkForUpdate);
    m_update->setEnabled(menuState == SparkleUpdateController::MenuState::restartToUpdate);
    if (m_updates) {
        m_update->setText(menuState == SparkleUpdateController::MenuState::restartToUpdate ? tr("Restart")
                                                                                           : tr("Downloading"));
        m_update->setToolTip(m_updates->menuTitle());
    }
}
