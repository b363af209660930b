/*
 * Turns a connection state and an activity phase into a small pill with a coloured dot, a short
 * label and a tooltip. The mapping in appearance touches no widget; show applies its result, or
 * hides the pill when there is none.
 */
#include "Views/Main/StatusPill.h"

#include <QHBoxLayout>
#include <QLabel>

// The connection decides first, and the phase counts only once it is connected: a failed
// connection shows its own error text even if the phase is thinking. No value means that there is
// nothing to show.
std::optional<StatusPill::Appearance> StatusPill::appearance(const ConnectionState &connection, ActivityPhase phase)
{
    const QColor yellow(255, 204, 0), green(52, 199, 89), blue(0, 122, 255), purple(175, 82, 222), orange(255, 149, 0),
        red(255, 59, 48);
    switch (connection.kind()) {
    case ConnectionState::Case::disconnected:
    case ConnectionState::Case::ended:
        return std::nullopt;
    case ConnectionState::Case::connecting:
        return Appearance{QStringLiteral("Connecting"), yellow, QStringLiteral("Connecting to Gemini")};
    case ConnectionState::Case::needsLogin:
        return Appearance{QStringLiteral("Sign In"), red, QStringLiteral("Sign in to Torvane")};
    case ConnectionState::Case::failed:
        return Appearance{QString::fromStdString(connection.shortText()), red,
                          QString::fromStdString(connection.detail())};
    case ConnectionState::Case::connected:
        break;
    }
    switch (phase) {
    case ActivityPhase::idle:
        return Appearance{QStringLiteral("Ready"), green, QStringLiteral("Gemini is connected")};
    case ActivityPhase::userSpeaking:
        return Appearance{QStringLiteral("Speaking"), blue, QStringLiteral("User input is active")};
    case ActivityPhase::thinking:
        return Appearance{QStringLiteral("Thinking"), purple, QStringLiteral("Gemini is thinking")};
    case ActivityPhase::responding:
    case ActivityPhase::playingAudio:
        return Appearance{QStringLiteral("Speaking"), purple, QStringLiteral("Gemini is replying")};
    case ActivityPhase::usingTool:
        return Appearance{QStringLiteral("Tooling"), orange, QStringLiteral("Calling Codex tools")};
    case ActivityPhase::error:
        return Appearance{QStringLiteral("Error"), red, QStringLiteral("Connection failed")};
    }
    // Reached only by a phase value outside the cases above; the pill is then hidden.
    return std::nullopt;
}

StatusPill::StatusPill(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("statusPill"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 10, 4);
    row->setSpacing(6);
    m_dot = new QLabel(this);
    m_dot->setFixedSize(7, 7);
    m_label = new QLabel(this);
    m_label->setTextFormat(Qt::PlainText);
    row->addWidget(m_dot);
    row->addWidget(m_label);
    // A custom QWidget subclass does not paint a stylesheet background by itself; this attribute
    // makes it do so.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("StatusPill { background: palette(alternate-base); border-radius: 11px; "
                                 "border: 1px solid rgba(0,0,0,25); }"));
}

// On hiding, the old label, colour and tooltip stay in the widgets, which is why label checks
// visibility first.
void StatusPill::show(const ConnectionState &connection, ActivityPhase phase)
{
    const std::optional<Appearance> a = appearance(connection, phase);
    setVisible(a.has_value());
    if (!a) {
        return;
    }
    // name gives the colour as #rrggbb, so yellow becomes #ffcc00.
    m_dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;").arg(a->color.name()));
    m_label->setText(a->label);
    setToolTip(a->help);
}

QString StatusPill::label() const
{
    // Visibility is asked relative to the parent, so the text is also returned while the parent
    // itself is not yet on screen.
    return isVisibleTo(parentWidget()) ? m_label->text() : QString();
}
