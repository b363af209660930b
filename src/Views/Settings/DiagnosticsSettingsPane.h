// The Diagnostics category: opens the trace log folder and shows the running version. Main thread.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class DiagnosticsSettingsPane : public QWidget {
    Q_OBJECT

public:
    // openFolder: shows a folder in the file manager (empty: the desktop's default).
    DiagnosticsSettingsPane(QString traceLogFolder, QString appVersionText,
                            std::function<void(const QString &)> openFolder = {}, QWidget *parent = nullptr);
};
