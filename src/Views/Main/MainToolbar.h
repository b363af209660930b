// The main window's toolbar row: status pill, mute, connect/disconnect, the update button and
// settings. Follows the connection, activity and update states. Main thread.
#pragma once

#include "Backend/Store/ConnectionState.h"
#include "Platform/MicrophonePermission.h"
#include "Views/Main/MainWindowActions.h"

#include <QWidget>

#include <memory>

class ActivityViewState;
class ConnectionViewState;
class QToolButton;
class SparkleUpdateController;
class StatusPill;

class MainToolbar : public QWidget {
    Q_OBJECT

public:
    MainToolbar(ConnectionViewState &connection, ActivityViewState &activity, SparkleUpdateController *updates,
                std::shared_ptr<MicrophonePermission> permission, MainWindowActions actions, QWidget *parent = nullptr);

    // The connect button's help for a state ("Connect Gemini", the failure's detail, ...).
    static QString connectButtonHelp(const ConnectionState &state, RecordPermission permission);
    void toggleConnection();

    StatusPill &pill() { return *m_pill; }

protected:
    bool event(QEvent *event) override;

private:
    void refresh();

    ConnectionViewState &m_connection;
    ActivityViewState &m_activity;
    SparkleUpdateController *m_updates;
    std::shared_ptr<MicrophonePermission> m_permission;
    MainWindowActions m_actions;
    RecordPermission m_micPermission = RecordPermission::undetermined;
    StatusPill *m_pill = nullptr;
    QToolButton *m_mute = nullptr;
    QToolButton *m_connect = nullptr;
    QToolButton *m_update = nullptr;
    QToolButton *m_settings = nullptr;
};
