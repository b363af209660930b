// The Updates category: the two automatic-update switches, the update status with the same
// action as the menu's update item, the running version and the feed. Follows the controller.
// Main thread.
#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class SparkleUpdateController;

class UpdatesSettingsPane : public QWidget {
    Q_OBJECT

public:
    UpdatesSettingsPane(SparkleUpdateController &controller, QString appVersionText, QWidget *parent = nullptr);

    // The status line for the controller's current state.
    static QString updateStatusText(SparkleUpdateController &controller);
    // "1.4 (27)"; "?" for a missing part.
    static QString appVersionText(const QString &shortVersion, const QString &buildVersion);

private:
    void refresh();

    SparkleUpdateController &m_controller;
    QCheckBox *m_checks = nullptr;
    QCheckBox *m_downloads = nullptr;
    QProgressBar *m_spinner = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_action = nullptr;
    QLabel *m_feed = nullptr;
};
