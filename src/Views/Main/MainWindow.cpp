/*
 * Builds the main window as one column of cards over a painted background, and ties the
 * push-to-talk key filter to the window's visibility. The constructor hands parts of one
 * dependency bundle to each child; showing the window installs the filter and requests the launch
 * connect, hiding it removes the filter.
 */
#include "Views/Main/MainWindow.h"

#include "Views/Main/HintsFooter.h"
#include "Views/Main/MainToolbar.h"
#include "Views/Main/PushToTalkKeyMonitor.h"
#include "Views/Main/SessionCard.h"
#include "Views/Main/VoiceModePicker.h"
#include "Views/Main/VoiceStatusCard.h"

#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

// Every state pointer except updates is dereferenced here, so none of those may be null. The
// children keep references to such states, which must therefore outlive the window.
MainWindow::MainWindow(Dependencies dependencies, QWidget *parent)
    : QWidget(parent, Qt::Window), m_dependencies(std::move(dependencies))
{
    Dependencies &d = m_dependencies;
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Codex"));
    setMinimumSize(640, 580);
    resize(760, 620);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(28, 10, 28, 16);
    column->setSpacing(18);
    m_toolbar = new MainToolbar(*d.connection, *d.activity, d.updates, d.microphonePermission, d.actions, this);
    column->addWidget(m_toolbar);
    m_sessionCard = new SessionCard(*d.codexPanel, *d.connection, d.sessionActions, this);
    column->addWidget(m_sessionCard);
    m_voiceStatus = new VoiceStatusCard(*d.connection, *d.activity, *d.settings, *d.conversation, d.actions, this);
    column->addWidget(m_voiceStatus);
    column->addWidget(new VoiceModePicker(*d.settings, d.actions, this));
    column->addStretch(1);
    column->addSpacing(8);
    column->addWidget(new HintsFooter(*d.settings, this));

    m_keyMonitor =
        new PushToTalkKeyMonitor(*d.settings, d.actions.pushToTalkPressed, d.actions.pushToTalkReleased, this);
}

MainWindow::~MainWindow() = default;

// Lightness below one half counts as dark. A window colour of (32, 32, 32) has lightness 0.13 and
// gives about (28, 28, 28) twice, since darker(115) divides by 1.15. Light palettes get fixed
// colours.
std::pair<QColor, QColor> MainWindow::backgroundColors(const QPalette &palette)
{
    const QColor window = palette.color(QPalette::Window);
    if (window.lightnessF() < 0.5f) {
        // The dark palette's own window colour, darker than the cards on it.
        const QColor flat = window.darker(115);
        return {flat, flat};
    }
    return {QColor::fromRgbF(0.985f, 0.985f, 0.99f), QColor::fromRgbF(0.94f, 0.95f, 0.98f)};
}

void MainWindow::paintEvent(QPaintEvent *)
{
    const auto [top, bottom] = backgroundColors(palette());
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    QPainter(this).fillRect(rect(), gradient);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_keyMonitor->install(this);
    if (m_dependencies.actions.scheduleLaunchAutoConnect) {
        m_dependencies.actions.scheduleLaunchAutoConnect();
    }
}

// Removing the filter also releases a held press, so hiding the window while space is down still
// reports the release.
void MainWindow::hideEvent(QHideEvent *event)
{
    m_keyMonitor->remove();
    QWidget::hideEvent(event);
}
