/*
 * Builds a fixed-size window with a category list on the left and one live pane on the right. A
 * click in the list and a call from code both end in select, which records the choice, moves the
 * list's current row, deletes the old pane and puts a new one in a scroll area. Panes are made
 * from the dependencies held by the window, which therefore keeps them for its whole life.
 */
#include "Views/Settings/SettingsWindow.h"

#include "Updates/SparkleUpdateController.h"
#include "Views/Settings/DiagnosticsSettingsPane.h"
#include "Views/Settings/LanguageSettingsPane.h"
#include "Views/Settings/PrivacySettingsPane.h"
#include "Views/Settings/UpdatesSettingsPane.h"
#include "Views/Settings/VoiceSettingsPane.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QVBoxLayout>

// Ends by selecting the voice category, which dereferences dependencies.settings, so that pointer
// must be set before construction and stay valid while the window lives.
SettingsWindow::SettingsWindow(Dependencies dependencies, QWidget *parent)
    : QWidget(parent, Qt::Window), m_dependencies(std::move(dependencies))
{
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(tr("Torvane Settings"));
    setFixedSize(620, 460);
    auto *split = new QHBoxLayout(this);
    split->setContentsMargins(0, 0, 0, 0);
    m_sidebar = new QListWidget(this);
    m_sidebar->setObjectName(QStringLiteral("sidebar"));
    m_sidebar->setFixedWidth(160);
    // Rows a pointer can hit comfortably, their text clear of the list's edge.
    m_sidebar->setStyleSheet(QStringLiteral("QListWidget#sidebar::item { padding: 5px 8px; }"));
    // Rows are added in the array's order, which is also the enum's order, so a row number equals
    // the category's int value: updates is row 3. The code that sets the current row from a
    // category depends on this.
    for (SettingsCategory category : allSettingsCategories) {
        auto *item = new QListWidgetItem(QIcon::fromTheme(SettingsCategories::iconName(category)),
                                         SettingsCategories::title(category), m_sidebar);
        item->setData(Qt::UserRole, int(category));
    }
    split->addWidget(m_sidebar);

    auto *detail = new QWidget(this);
    auto *detailLayout = new QVBoxLayout(detail);
    m_title = new QLabel(detail);
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = m_title->font();
    titleFont.setPointSize(15);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    detailLayout->addWidget(m_title);
    m_detail = new QVBoxLayout;
    detailLayout->addLayout(m_detail, 1);
    split->addWidget(detail, 1);

    connect(m_sidebar, &QListWidget::currentRowChanged, this, [this](int row) {
        // Row -1 means the list has lost its current item. Restoring the row emits this signal
        // again with a valid row, and select then finds nothing to change.
        if (row < 0) {
            // The selection is never empty.
            m_sidebar->setCurrentRow(int(m_selection));
            return;
        }
        select(SettingsCategory(m_sidebar->item(row)->data(Qt::UserRole).toInt()));
    });
    select(SettingsCategory::voice);
}

void SettingsWindow::select(SettingsCategory category)
{
    if (m_pane && category == m_selection) {
        return;
    }
    // Must be set before the row moves: setCurrentRow can emit currentRowChanged, which calls
    // select again. With a pane in place, that inner call sees the same category and returns at
    // the guard.
    m_selection = category;
    m_sidebar->setCurrentRow(int(category));
    m_title->setText(SettingsCategories::title(category));
    if (m_pane) {
        // Called from the sidebar's signal, never from inside a pane: safe to delete now, which
        // also stops the pane's polling.
        delete m_pane;
    }
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Tab from the sidebar goes straight to the pane's first control, not to the scroll area.
    scroll->setFocusPolicy(Qt::NoFocus);
    QWidget *pane = makePane(category);
    scroll->setWidget(pane);
    m_pane = scroll;
    m_detail->addWidget(scroll);
    scroll->show();
}

// m_pane holds the scroll area, not the pane itself, so the pane is unwrapped here.
QWidget *SettingsWindow::currentPane() const
{
    auto *scroll = qobject_cast<QScrollArea *>(m_pane);
    return scroll ? scroll->widget() : nullptr;
}

void SettingsWindow::present()
{
    show();
    raise();
    activateWindow();
}

// The caller takes ownership of the new pane; select hands it to the scroll area, so deleting that
// area deletes the pane too.
QWidget *SettingsWindow::makePane(SettingsCategory category)
{
    Dependencies &d = m_dependencies;
    switch (category) {
    case SettingsCategory::voice:
        return new VoiceSettingsPane(*d.settings, d.actions, d.userSettings);
    case SettingsCategory::language:
        return new LanguageSettingsPane(*d.settings, d.actions);
    case SettingsCategory::privacy:
        return new PrivacySettingsPane(d.microphonePermission, d.openSoundSettings);
    case SettingsCategory::updates:
        return new UpdatesSettingsPane(d.updateController ? *d.updateController : SparkleUpdateController::shared(),
                                       d.appVersionText);
    case SettingsCategory::diagnostics:
        return new DiagnosticsSettingsPane(d.traceLogFolder, d.appVersionText, d.openFolder);
    }
    return new QWidget;
}
