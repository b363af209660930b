/*
 * Shows the updater's settings and progress and passes the user's clicks to the update controller.
 * The pane keeps no copy of the update state: each click on a switch and each of four controller
 * signals leads to refresh, which reads everything again and rewrites the widgets. The action
 * button calls the controller directly, and its effects come back through those signals.
 */
#include "Views/Settings/UpdatesSettingsPane.h"

#include "Updates/SparkleUpdateController.h"
#include "Updates/StandardUpdaterController.h"
#include "Updates/Updater.h"
#include "Views/Settings/SettingsForm.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

// The controller is held by reference and must outlive the pane. Inside this constructor
// appVersionText is the finished text passed in, which hides the static method of the same name.
UpdatesSettingsPane::UpdatesSettingsPane(SparkleUpdateController &controller, QString appVersionText, QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("updatesPane"));
    auto *pane = new QVBoxLayout(this);

    QFormLayout *automatic = SettingsForm::addSection(pane, tr("Automatic Updates"));
    m_checks = new QCheckBox(tr("Automatically check for updates"), this);
    m_checks->setObjectName(QStringLiteral("automaticChecks"));
    m_downloads = new QCheckBox(tr("Automatically download available updates"), this);
    m_downloads->setObjectName(QStringLiteral("automaticDownloads"));
    automatic->addRow(m_checks);
    automatic->addRow(m_downloads);
    automatic->addRow(SettingsForm::note(tr("When enabled, Torvane checks for and downloads new versions in the "
                                            "background. After a download finishes, the app prompts you to "
                                            "restart and install it."),
                                         this));

    QFormLayout *current = SettingsForm::addSection(pane, tr("Current Status"));
    auto *statusRow = new QWidget(this);
    auto *statusLayout = new QHBoxLayout(statusRow);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(8);
    m_spinner = new QProgressBar(statusRow);
    // An empty range, with minimum and maximum both 0, makes the bar a busy indicator without a
    // percentage.
    m_spinner->setRange(0, 0);
    m_spinner->setFixedWidth(60);
    m_spinner->setTextVisible(false);
    m_status = SettingsForm::plainLabel(QString(), statusRow);
    m_status->setObjectName(QStringLiteral("updateStatus"));
    statusLayout->addWidget(m_spinner);
    statusLayout->addWidget(m_status, 1);
    current->addRow(tr("Status"), statusRow);
    m_action = new QPushButton(this);
    m_action->setObjectName(QStringLiteral("updateAction"));
    current->addRow(m_action);

    QFormLayout *version = SettingsForm::addSection(pane, tr("Version"));
    version->addRow(tr("Current Version"), SettingsForm::plainLabel(appVersionText, this));
    m_feed = SettingsForm::plainLabel(QString(), this);
    m_feed->setObjectName(QStringLiteral("updateFeed"));
    version->addRow(tr("Update Feed"), m_feed);
    pane->addStretch(1);

    // clicked is emitted for the user's clicks but not for setChecked, so refresh can set the
    // boxes without writing the values back to the controller. Calling refresh after the setter
    // makes the box show what the updater now reports, even if that differs from the click.
    connect(m_checks, &QCheckBox::clicked, this, [this](bool on) {
        m_controller.setAutomaticallyChecksForUpdates(on);
        refresh();
    });
    connect(m_downloads, &QCheckBox::clicked, this, [this](bool on) {
        m_controller.setAutomaticallyDownloadsUpdates(on);
        refresh();
    });
    connect(m_action, &QPushButton::clicked, this, [this] { m_controller.performMenuAction(); });
    // The list deduces one element type, so these signals must all have the same signature; one
    // with other parameters needs its own connect. Using the pane as receiver ends the connections
    // when the pane is destroyed, while the controller lives on.
    for (auto signal :
         {&SparkleUpdateController::menuStateChanged, &SparkleUpdateController::pendingUpdateVersionChanged,
          &SparkleUpdateController::downloadingVersionChanged,
          &SparkleUpdateController::automaticUpdateSettingsChanged}) {
        connect(&m_controller, signal, this, &UpdatesSettingsPane::refresh);
    }
    // The status, action and feed widgets were created without text, so they need this first fill;
    // the signals report later changes only.
    refresh();
}

// The version is optional in both update states, and a general sentence stands in when it is
// absent. With a downloading version of "1.5" the result is "Downloading 1.5"; without one it is
// "Downloading update".
QString UpdatesSettingsPane::updateStatusText(SparkleUpdateController &controller)
{
    switch (controller.menuState()) {
    case SparkleUpdateController::MenuState::checkForUpdate:
        return controller.updaterController().updater().automaticallyChecksForUpdates()
            ? tr("Updates will be checked automatically")
            : tr("Automatic checks are off");
    case SparkleUpdateController::MenuState::downloadingUpdate:
        if (const auto version = controller.downloadingVersion()) {
            return tr("Downloading %1").arg(*version);
        }
        return tr("Downloading update");
    case SparkleUpdateController::MenuState::restartToUpdate:
        if (const auto version = controller.pendingUpdateVersion()) {
            return tr("%1 has downloaded. Restart to finish installing.").arg(*version);
        }
        return tr("Update downloaded. Restart to finish installing.");
    }
    return {};
}

// The parts are replaced separately: "1.4" with an empty build gives "1.4 (?)", and two empty
// parts give "? (?)".
QString UpdatesSettingsPane::appVersionText(const QString &shortVersion, const QString &buildVersion)
{
    const QString shown = shortVersion.isEmpty() ? QStringLiteral("?") : shortVersion;
    const QString build = buildVersion.isEmpty() ? QStringLiteral("?") : buildVersion;
    return shown + QStringLiteral(" (") + build + u')';
}

void UpdatesSettingsPane::refresh()
{
    Updater &updater = m_controller.updaterController().updater();
    const bool checks = updater.automaticallyChecksForUpdates();
    const bool downloading = m_controller.menuState() == SparkleUpdateController::MenuState::downloadingUpdate;
    m_checks->setChecked(checks);
    m_downloads->setChecked(updater.automaticallyDownloadsUpdates());
    // Automatic downloads depend on automatic checks, so the second box is greyed out while checks
    // are off. Its tick still shows the updater's own value.
    m_downloads->setEnabled(checks);
    m_spinner->setVisible(downloading);
    m_status->setText(updateStatusText(m_controller));
    QString title = m_controller.menuTitle();
    // A single & in button text marks a keyboard shortcut and is not drawn; doubling it shows the
    // character, so "A & B" is set as "A && B".
    m_action->setText(title.replace(u'&', QStringLiteral("&&")));
    // While a download runs the button can't be clicked, so performMenuAction isn't started from
    // here in that state.
    m_action->setEnabled(!downloading);
    m_feed->setText(m_controller.feedURLText());
}
