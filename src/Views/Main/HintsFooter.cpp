/*
 * Lays out two dimmed, centred hints and rewrites the first whenever the settings report a new
 * wake-word phrase.
 */
#include "Views/Main/HintsFooter.h"

#include "Backend/Store/SettingsViewState.h"

#include <QHBoxLayout>
#include <QLabel>

HintsFooter::HintsFooter(SettingsViewState &settings, QWidget *parent) : QWidget(parent), m_settings(settings)
{
    setObjectName(QStringLiteral("hintsFooter"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 2);
    row->setSpacing(28);
    // Gives both hints the same look; plain text matters because the phrase comes from the
    // settings and must not be read as markup.
    auto hint = [this](const QString &text) {
        auto *label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setForegroundRole(QPalette::PlaceholderText);
        QFont font = label->font();
        font.setPointSize(11);
        label->setFont(font);
        return label;
    };
    m_wakeWord = hint(QString());
    m_wakeWord->setObjectName(QStringLiteral("wakeWordHint"));
    row->addStretch(1);
    row->addWidget(m_wakeWord);
    row->addWidget(hint(QStringLiteral("Hold space to talk")));
    row->addStretch(1);
    auto show = [this] {
        m_wakeWord->setText(QStringLiteral("Wake word: ") + QString::fromStdString(m_settings.wakeWordPhrase()));
    };
    connect(&m_settings, &SettingsViewState::wakeWordPhraseChanged, this, show);
    // The signal reports later changes only, so the first text is set by hand.
    show();
}
