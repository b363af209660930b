/*
 * Turns the connection, activity, settings and conversation states into one Presentation and
 * paints it on an orb, two labels and a button. A change signal from one of those states runs
 * refresh(), which gathers the inputs, lets the static present() decide what to show, stores the
 * result and copies it to the widgets. The button's click handler reads that stored result, so
 * what it does matches what was last painted. Decisions belong in present(), which touches no
 * widget; colours, glyphs and button captions are chosen on the painting side.
 */
#include "Views/Main/VoiceStatusCard.h"

#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/SettingsViewState.h"
#include "Views/Main/Card.h"
#include "Views/Main/StatusOrb.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

using Case = ConnectionState::Case;

// Folds absent and blank text into nullopt so that callers need a single test: " hi " gives "hi",
// while "   " gives nullopt.
std::optional<QString> trimmed(const std::optional<std::string> &text)
{
    if (!text) {
        return std::nullopt;
    }
    const QString value = QString::fromStdString(*text).trimmed();
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

// Only the newest reply counts: a blank newest reply gives none even after an earlier one.
std::optional<QString> lastGeminiText(const std::vector<ChatMessage> &messages)
{
    // Walks from the back, where the newest message is expected, and stops at the first gemini
    // message whether or not it has text.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->kind == ChatMessage::Kind::gemini) {
            return trimmed(it->text);
        }
    }
    return std::nullopt;
}

// Accent and secondary follow the given palette; the other tones are fixed colours. The trailing
// return is reached only by a value outside the enum and gives an invalid QColor.
QColor toneColor(VoiceStatusCard::Tone tone, const QPalette &palette)
{
    switch (tone) {
    case VoiceStatusCard::Tone::accent:
        return palette.color(QPalette::Highlight);
    case VoiceStatusCard::Tone::purple:
        return QColor(175, 82, 222);
    case VoiceStatusCard::Tone::gray:
        return QColor(142, 142, 147);
    case VoiceStatusCard::Tone::secondary:
        return palette.color(QPalette::PlaceholderText);
    case VoiceStatusCard::Tone::red:
        return QColor(255, 59, 48);
    }
    return {};
}

// Maps the symbol names set by present() to characters a label can draw. A name not listed here,
// "mic.fill" among them, becomes the filled dot, so a new symbol in present() needs its own branch
// to look different.
QString symbolGlyph(const QString &symbol)
{
    if (symbol == QLatin1String("ellipsis")) {
        return QStringLiteral("…");
    }
    if (symbol == QLatin1String("waveform")) {
        return QStringLiteral("∿");
    }
    if (symbol == QLatin1String("exclamationmark.triangle.fill")) {
        return QStringLiteral("!");
    }
    if (symbol == QLatin1String("mic.slash.fill")) {
        return QStringLiteral("⊘");
    }
    return QStringLiteral("●");
}

}  // namespace

// Works from its inputs alone. Text, transcript, tone, symbol, pulse and button are each decided
// by a separate chain with its own priorities, so a new state or phase has to be checked against
// all of them. Example: connected, thinking and muted gives the title "Thinking", the purple tone,
// the "mic.slash.fill" symbol, a pulsing orb and no button.
VoiceStatusCard::Presentation VoiceStatusCard::present(const Inputs &in)
{
    Presentation p;
    const Case state = in.connection.kind();
    const bool failed = state == Case::failed;
    const bool connected = state == Case::connected;
    const ActivityPhase phase = in.phase;
    const std::optional<QString> reply = lastGeminiText(in.messages);

    QString idleTitle;
    // Used only when connected and idle; the other states and phases set a title of their own.
    switch (in.voiceMode) {
    case VoiceModeOption::alwaysOn:
        idleTitle = QStringLiteral("Ready to listen");
        break;
    case VoiceModeOption::pushToTalk:
        idleTitle = QStringLiteral("Hold space to talk");
        break;
    case VoiceModeOption::wakeWord:
        idleTitle = QStringLiteral("Say \"") + QString::fromStdString(in.wakeWordPhrase) + u'"';
        break;
    }

    // The connection decides first, and the activity phase affects the text only once connected. A
    // phase left over from an earlier session therefore cannot change the title of a disconnected
    // card.
    switch (state) {
    case Case::failed:
        p.title = QString::fromStdString(in.connection.shortText());
        p.detail = QString::fromStdString(in.connection.detail());
        break;
    case Case::disconnected:
    case Case::ended:
        p.title = QStringLiteral("Disconnected");
        p.detail = QStringLiteral("Connect to start voice mode");
        break;
    case Case::connecting:
        p.title = QStringLiteral("Connecting...");
        p.detail = QStringLiteral("Opening a live voice session");
        break;
    case Case::needsLogin:
        p.title = QStringLiteral("Sign in to Torvane");
        p.detail = QStringLiteral("Sign in before connecting to Gemini");
        break;
    case Case::connected:
        switch (phase) {
        case ActivityPhase::idle:
            p.title = idleTitle;
            // Muting replaces the hint below the title but not the title itself, so a muted
            // always-on session still reads "Ready to listen".
            if (in.voiceMuted) {
                p.detail = QStringLiteral("Microphone is muted");
            } else if (in.voiceMode == VoiceModeOption::alwaysOn) {
                p.detail = QStringLiteral("Talk anytime");
            } else if (in.voiceMode == VoiceModeOption::wakeWord) {
                p.detail = QStringLiteral("Waiting for the wake word");
            } else {
                p.detail = QStringLiteral("Release to send");
            }
            break;
        case ActivityPhase::userSpeaking:
            p.title = QStringLiteral("Listening");
            p.detail = QStringLiteral("Keep going");
            break;
        case ActivityPhase::thinking:
        case ActivityPhase::usingTool:
            p.title = QStringLiteral("Thinking");
            p.detail = QStringLiteral("Thinking it through…");
            break;
        case ActivityPhase::responding:
        case ActivityPhase::playingAudio:
            // The reply itself becomes the title. The detail is then left unset, which makes
            // refresh() hide the second line; without a reply, the two fixed texts are shown.
            p.title = reply.value_or(QStringLiteral("Responding"));
            if (!reply) {
                p.detail = QStringLiteral("Replying");
            }
            break;
        case ActivityPhase::error:
            p.title = QStringLiteral("Error");
            p.detail = QStringLiteral("Connection failed");
            break;
        }
        break;
    }

    // A transcript takes the place of the detail in refresh(). A blank one becomes nullopt, so the
    // detail stays visible. The usingTool phase is left out and keeps "Thinking it through…" even
    // if a transcript exists.
    if (connected && (phase == ActivityPhase::userSpeaking || phase == ActivityPhase::thinking)) {
        p.transcript = trimmed(in.visibleUserTranscript);
    }

    // Failure outranks the phase. Of the phases, only idle and error look at the connection: idle
    // is gray when connected and secondary otherwise.
    if (failed) {
        p.tone = Tone::red;
    } else if (phase == ActivityPhase::userSpeaking) {
        p.tone = Tone::accent;
    } else if (phase == ActivityPhase::idle || phase == ActivityPhase::error) {
        p.tone = connected ? Tone::gray : Tone::secondary;
    } else {
        p.tone = Tone::purple;
    }

    // The order sets the priority: a failed connection hides the mute sign, and the mute sign
    // hides the phase symbols. Muted while responding therefore shows "mic.slash.fill", not
    // "waveform".
    if (failed) {
        p.symbol = QStringLiteral("exclamationmark.triangle.fill");
    } else if (in.voiceMuted) {
        p.symbol = QStringLiteral("mic.slash.fill");
    } else if (phase == ActivityPhase::thinking || phase == ActivityPhase::usingTool) {
        p.symbol = QStringLiteral("ellipsis");
    } else if (phase == ActivityPhase::responding || phase == ActivityPhase::playingAudio) {
        p.symbol = QStringLiteral("waveform");
    } else if (phase == ActivityPhase::error) {
        p.symbol = QStringLiteral("exclamationmark.triangle.fill");
    } else {
        p.symbol = QStringLiteral("mic.fill");
    }

    // usingTool shares its title, tone and symbol with thinking, but does not pulse.
    p.pulsing = phase == ActivityPhase::userSpeaking || phase == ActivityPhase::thinking ||
        phase == ActivityPhase::responding || phase == ActivityPhase::playingAudio;

    // Must come before the general failed branch, which would offer Retry instead. The match is on
    // the exact short text, so rewording it where the connection state produces it also means
    // changing it here.
    if (failed && in.connection.shortText() == "Microphone permission") {
        p.button = Button::openSoundSettings;
    } else if (state == Case::disconnected || state == Case::ended) {
        p.button = Button::connect;
    } else if (state == Case::needsLogin) {
        p.button = Button::signIn;
    } else if (failed) {
        p.button = Button::retry;
    }
    return p;
}

// Builds the widgets, connects the change signals and paints once, so the card is right before the
// first signal arrives. The four view states are kept by reference and must outlive the card.
VoiceStatusCard::VoiceStatusCard(ConnectionViewState &connection, ActivityViewState &activity,
                                 SettingsViewState &settings, ConversationViewState &conversation,
                                 MainWindowActions actions, QWidget *parent)
    : QWidget(parent), m_connection(connection), m_activity(activity), m_settings(settings),
      m_conversation(conversation), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("voiceStatusCard"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new Card(this);
    outer->addWidget(card);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 4, 0, 4);  // inside the card's own padding
    column->setSpacing(16);
    auto *caption = new QLabel(tr("Voice status"), card);
    caption->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(caption);
    auto *row = new QHBoxLayout;
    row->setSpacing(18);
    m_orb = new StatusOrb(card);
    row->addWidget(m_orb, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    m_title = new QLabel(card);
    m_title->setObjectName(QStringLiteral("title"));
    // The title can hold a model reply. Plain text stops QLabel from detecting markup in it and
    // rendering it as rich text; the detail label, which can show the user's transcript, is set
    // the same way.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    QFont titleFont = m_title->font();
    titleFont.setPointSize(22);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    m_detail = new QLabel(card);
    m_detail->setObjectName(QStringLiteral("detail"));
    m_detail->setTextFormat(Qt::PlainText);
    m_detail->setWordWrap(true);
    // Created with a parent, so the show() calls in refresh() reveal it inside the card instead of
    // opening a separate window.
    m_button = new QPushButton(card);
    m_button->setObjectName(QStringLiteral("primaryButton"));
    texts->addWidget(m_title);
    texts->addWidget(m_detail);
    texts->addWidget(m_button, 0, Qt::AlignLeft);
    row->addLayout(texts, 1);
    column->addLayout(row);

    // Connect, Sign In and Retry all run the connect action; only the sound settings button
    // differs. The choice is read at click time, so one connection serves each caption. An action
    // that was not supplied makes the click do nothing.
    connect(m_button, &QPushButton::clicked, this, [this] {
        if (m_presentation.button == Button::openSoundSettings) {
            if (m_actions.openSoundSettings) {
                m_actions.openSoundSettings();
            }
        } else if (m_actions.connect) {
            // Failures show through the connection state; the outcome is not ours to report.
            QCoro::connect(m_actions.connect(), this, [] {});
        }
    });
    // Each field of Inputs has its change signal connected here. A field added to Inputs needs one
    // too, or the card keeps showing the old value until something else changes.
    QObject::connect(&m_connection, &ConnectionViewState::stateChanged, this, &VoiceStatusCard::refresh);
    QObject::connect(&m_activity, &ActivityViewState::phaseChanged, this, &VoiceStatusCard::refresh);
    QObject::connect(&m_activity, &ActivityViewState::voiceMutedChanged, this, &VoiceStatusCard::refresh);
    QObject::connect(&m_settings, &SettingsViewState::voiceModeChanged, this, &VoiceStatusCard::refresh);
    QObject::connect(&m_settings, &SettingsViewState::wakeWordPhraseChanged, this, &VoiceStatusCard::refresh);
    QObject::connect(&m_conversation, &ConversationViewState::messagesChanged, this, &VoiceStatusCard::refresh);
    QObject::connect(&m_conversation, &ConversationViewState::visibleUserTranscriptChanged, this,
                     &VoiceStatusCard::refresh);
    refresh();
}

// Repaints everything from the current states rather than tracking what changed, so it can be
// called at any time and in any order of signals.
void VoiceStatusCard::refresh()
{
    // The braces fill Inputs by position, so this list must keep the order in which the struct
    // declares its fields.
    m_presentation =
        present({m_connection.state(), m_activity.phase(), m_activity.voiceMuted(), m_settings.voiceMode(),
                 m_settings.wakeWordPhrase(), m_conversation.messages(), m_conversation.visibleUserTranscript()});
    const Presentation &p = m_presentation;
    const QColor color = toneColor(p.tone, palette());
    m_orb->setState(color, symbolGlyph(p.symbol), p.pulsing);
    m_orb->setToolTip(p.symbol);
    m_title->setText(p.title);
    // An empty style sheet removes the red of an earlier failure and gives the label its normal
    // colour back.
    m_title->setStyleSheet(p.tone == Tone::red ? QStringLiteral("color: rgb(255,59,48);") : QString());
    // The transcript wins over the detail. With neither, the label is hidden and also cleared, so
    // no old text remains in it.
    const std::optional<QString> line = p.transcript ? p.transcript : p.detail;
    m_detail->setVisible(line.has_value());
    m_detail->setText(line.value_or(QString()));
    m_detail->setStyleSheet(p.tone == Tone::red ? QStringLiteral("color: rgba(255,59,48,217);") : QString());
    // Every branch sets the visibility explicitly, because the button keeps its state from the
    // previous refresh.
    switch (p.button) {
    case Button::none:
        m_button->hide();
        break;
    case Button::openSoundSettings:
        m_button->setText(tr("Open Sound Settings"));
        m_button->show();
        break;
    case Button::connect:
        m_button->setText(tr("Connect"));
        m_button->show();
        break;
    case Button::signIn:
        m_button->setText(tr("Sign In"));
        m_button->show();
        break;
    case Button::retry:
        m_button->setText(tr("Retry"));
        m_button->show();
        break;
    }
}
