// The settings window: the five categories in a sidebar and the chosen category's pane beside
// it. A pane that is left is discarded and built afresh when chosen again. Main thread.
#pragma once

#include "Platform/MicrophonePermission.h"
#include "Views/Settings/SettingsActions.h"
#include "Views/Settings/SettingsCategory.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QListWidget;
class QSettings;
class QVBoxLayout;
class SettingsViewState;
class SparkleUpdateController;

class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    struct Dependencies {
        SettingsViewState *settings = nullptr;
        SettingsActions actions;
        SparkleUpdateController *updateController = nullptr;  // nullptr: the shared one
        std::shared_ptr<MicrophonePermission> microphonePermission;
        // Where the wake-word phrase is saved (nullptr: the application's settings).
        std::shared_ptr<QSettings> userSettings;
        QString appVersionText;
        QString traceLogFolder;
        std::function<void()> openSoundSettings;
        std::function<void(const QString &)> openFolder;
    };

    explicit SettingsWindow(Dependencies dependencies, QWidget *parent = nullptr);

    SettingsCategory selection() const { return m_selection; }
    void select(SettingsCategory category);
    // The pane of the selection.
    QWidget *currentPane() const;

    // Shows the window, or brings it to the front when it is already open.
    void present();

private:
    QWidget *makePane(SettingsCategory category);

    Dependencies m_dependencies;
    SettingsCategory m_selection = SettingsCategory::voice;
    QListWidget *m_sidebar = nullptr;
    QLabel *m_title = nullptr;
    QVBoxLayout *m_detail = nullptr;
    QWidget *m_pane = nullptr;
};
