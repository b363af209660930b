// The Language category: the language the voice model answers in (takes effect at the next
// connect). Main thread.
#pragma once

#include "Views/Settings/SettingsActions.h"

#include <QWidget>

class QButtonGroup;
class SettingsViewState;

class LanguageSettingsPane : public QWidget {
    Q_OBJECT

public:
    LanguageSettingsPane(SettingsViewState &state, SettingsActions actions, QWidget *parent = nullptr);

private:
    void showLanguage();

    SettingsViewState &m_state;
    SettingsActions m_actions;
    QButtonGroup *m_rows = nullptr;
};
