// The main window: the Codex session card, the voice status card, the voice mode picker and the hints footer under the
// toolbar, over a background that follows the light or dark palette. Asks the store for the
// launch connect each time it is shown, and owns the push-to-talk key monitor. Main thread.
#pragma once

#include "Platform/MicrophonePermission.h"
#include "Views/Main/MainWindowActions.h"
#include "Views/Main/SessionCardActions.h"

#include <QColor>
#include <QPalette>
#include <QWidget>

#include <memory>
#include <utility>

class ActivityViewState;
class CodexSessionPanelState;
class ConnectionViewState;
class ConversationViewState;
class MainToolbar;
class PushToTalkKeyMonitor;
class SessionCard;
class SettingsViewState;
class SparkleUpdateController;
class VoiceStatusCard;

class MainWindow : public QWidget {
    Q_OBJECT

public:
    struct Dependencies {
        ConnectionViewState *connection = nullptr;
        ActivityViewState *activity = nullptr;
        ConversationViewState *conversation = nullptr;
        SettingsViewState *settings = nullptr;
        SparkleUpdateController *updates = nullptr;
        std::shared_ptr<MicrophonePermission> microphonePermission;
        MainWindowActions actions;
        CodexSessionPanelState *codexPanel = nullptr;
        SessionCardActions sessionActions;
    };

    explicit MainWindow(Dependencies dependencies, QWidget *parent = nullptr);
    ~MainWindow() override;

    MainToolbar &toolbar() { return *m_toolbar; }
    SessionCard &sessionCard() { return *m_sessionCard; }
    VoiceStatusCard &voiceStatus() { return *m_voiceStatus; }
    PushToTalkKeyMonitor &keyMonitor() { return *m_keyMonitor; }

    // The background's colours, top and bottom: a soft gradient in a light palette, one flat
    // colour in a dark one.
    static std::pair<QColor, QColor> backgroundColors(const QPalette &palette);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    Dependencies m_dependencies;
    MainToolbar *m_toolbar = nullptr;
    SessionCard *m_sessionCard = nullptr;
    VoiceStatusCard *m_voiceStatus = nullptr;
    PushToTalkKeyMonitor *m_keyMonitor = nullptr;
};
