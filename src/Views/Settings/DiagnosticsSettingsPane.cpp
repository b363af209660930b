/*
 * Shows the trace folder's path with a button that opens it, and below that the version text. Both
 * strings are fixed at construction, so nothing is refreshed later; a click simply passes the
 * stored folder to the opener.
 */
#include "Views/Settings/DiagnosticsSettingsPane.h"

#include "Views/Settings/SettingsForm.h"

#include <QDesktopServices>
#include <QFormLayout>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

DiagnosticsSettingsPane::DiagnosticsSettingsPane(QString traceLogFolder, QString appVersionText,
                                                 std::function<void(const QString &)> openFolder, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("diagnosticsPane"));
    // Filling in the default here means the click handler can call the opener without a test;
    // calling an empty std::function would throw.
    if (!openFolder) {
        // Fails silently when the folder is missing; the trace recorder creates it at start-up.
        openFolder = [](const QString &folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
    }
    auto *pane = new QVBoxLayout(this);
    QFormLayout *traces = SettingsForm::addSection(pane, tr("Trace Logs"));
    auto *open = new QPushButton(tr("Open Trace Log Folder"), this);
    open->setObjectName(QStringLiteral("openTraceFolder"));
    traces->addRow(open);
    // Has to run before the connect below, which moves traceLogFolder into the click handler and
    // leaves the parameter without a dependable value.
    traces->addRow(SettingsForm::note(traceLogFolder, this));
    QFormLayout *about = SettingsForm::addSection(pane, tr("About"));
    about->addRow(tr("Version"), SettingsForm::plainLabel(appVersionText, this));
    pane->addStretch(1);
    connect(open, &QPushButton::clicked, this,
            [folder = std::move(traceLogFolder), openFolder] { openFolder(folder); });
}
