// Small helpers that give every settings pane the same form look: titled sections and notes.
#pragma once

class QFormLayout;
class QGroupBox;
#include <QLabel>
class QVBoxLayout;
class QWidget;

namespace SettingsForm {
// A titled section appended to the pane's layout; rows go into the returned form.
QFormLayout *addSection(QVBoxLayout *pane, const QString &title, QGroupBox **box = nullptr);
// An explanatory line: 11-point, secondary colour, plain text.
QLabel *note(const QString &text, QWidget *parent = nullptr);
// A label that never reads its text as rich text.
QLabel *plainLabel(const QString &text, QWidget *parent = nullptr);
}  // namespace SettingsForm
