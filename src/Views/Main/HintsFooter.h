// The two usage hints at the bottom of the main window; the first follows the wake-word
// phrase. Main thread.
#pragma once

#include <QWidget>

class QLabel;
class SettingsViewState;

class HintsFooter : public QWidget {
    Q_OBJECT

public:
    explicit HintsFooter(SettingsViewState &settings, QWidget *parent = nullptr);

private:
    SettingsViewState &m_settings;
    QLabel *m_wakeWord = nullptr;
};
