/*
 * Shows one radio button per language and keeps the checked one equal to the language in the
 * settings state. A click calls the setLanguage action and then showLanguage(), which reads the
 * state again; languageChanged leads to the same method. The state is held by reference and must
 * outlive the pane.
 */
#include "Views/Settings/LanguageSettingsPane.h"

#include "Backend/Store/SettingsViewState.h"
#include "Views/Settings/SettingsForm.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QRadioButton>
#include <QVBoxLayout>

LanguageSettingsPane::LanguageSettingsPane(SettingsViewState &state, SettingsActions actions, QWidget *parent)
    : QWidget(parent), m_state(state), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("languagePane"));
    auto *pane = new QVBoxLayout(this);
    QFormLayout *section = SettingsForm::addSection(pane, tr("Gemini Response Language"));
    auto *rows = new QWidget(this);
    auto *rowLayout = new QVBoxLayout(rows);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    m_rows = new QButtonGroup(this);
    for (LanguageOption language : allLanguageOptions) {
        // A radio button would read '&' in a name as a mnemonic; names are shown verbatim.
        QString name = QString::fromStdString(LanguageOptions::displayName(language));
        auto *row = new QRadioButton(name.replace(u'&', QStringLiteral("&&")), rows);
        row->setObjectName(QStringLiteral("language-") + QString::fromUtf8(LanguageOptions::rawValue(language)));
        // The enum value is the row's id, which the click handler casts back to a language. The
        // group is exclusive by default, so checking one row clears the others.
        m_rows->addButton(row, int(language));
        rowLayout->addWidget(row);
    }
    section->addRow(tr("Language"), rows);
    section->addRow(
        SettingsForm::note(tr("Gemini is forced to answer in the selected language for spoken responses."), this));
    pane->addStretch(1);
    showLanguage();

    // Fires for user clicks only, so the setChecked() in showLanguage() does not call the action
    // again. If the action is missing or leaves the state unchanged, showLanguage() moves the
    // check back to the stored language.
    connect(m_rows, &QButtonGroup::idClicked, this, [this](int id) {
        if (m_actions.setLanguage) {
            m_actions.setLanguage(LanguageOption(id));
        }
        showLanguage();
    });
    connect(&m_state, &SettingsViewState::languageChanged, this, &LanguageSettingsPane::showLanguage);
}

void LanguageSettingsPane::showLanguage()
{
    // A language without a row gives null, and the current selection is left alone.
    if (QAbstractButton *row = m_rows->button(int(m_state.language()))) {
        row->setChecked(true);
    }
}
