// The main window's voice status: an orb with a symbol, a title, the detail or the live
// transcript, and at most one action (connect, retry, sign in, sound settings). Stateless:
// redrawn from the view states whenever one of them changes. Main thread.
#pragma once

#include "Backend/Store/Activity.h"
#include "Backend/Store/ChatMessage.h"
#include "Backend/Store/ConnectionState.h"
#include "Backend/Store/VoiceModeOption.h"
#include "Views/Main/MainWindowActions.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class ActivityViewState;
class ConnectionViewState;
class ConversationViewState;
class QLabel;
class QPushButton;
class SettingsViewState;
class StatusOrb;

class VoiceStatusCard : public QWidget {
    Q_OBJECT

public:
    enum class Button { none, openSoundSettings, connect, signIn, retry };
    enum class Tone { accent, purple, gray, secondary, red };

    struct Inputs {
        ConnectionState connection;
        ActivityPhase phase = ActivityPhase::idle;
        bool voiceMuted = false;
        VoiceModeOption voiceMode = VoiceModeOption::alwaysOn;
        std::string wakeWordPhrase;
        std::vector<ChatMessage> messages;
        std::optional<std::string> visibleUserTranscript;
    };
    struct Presentation {
        QString title;
        std::optional<QString> detail;
        std::optional<QString> transcript;
        Tone tone = Tone::secondary;
        QString symbol;
        bool pulsing = false;
        Button button = Button::none;
    };
    static Presentation present(const Inputs &inputs);

    VoiceStatusCard(ConnectionViewState &connection, ActivityViewState &activity, SettingsViewState &settings,
                    ConversationViewState &conversation, MainWindowActions actions, QWidget *parent = nullptr);

    const Presentation &presentation() const { return m_presentation; }

private:
    void refresh();

    ConnectionViewState &m_connection;
    ActivityViewState &m_activity;
    SettingsViewState &m_settings;
    ConversationViewState &m_conversation;
    MainWindowActions m_actions;
    Presentation m_presentation;
    StatusOrb *m_orb = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_detail = nullptr;
    QPushButton *m_button = nullptr;
};
