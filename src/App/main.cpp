// The torvane program: the desktop application.
#include "App/Application.h"
#include "Platform/TerminationSignals.h"
#include "Trace/LiveTrace.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Set before anything builds a default QSettings, as AccountEndpoints::current() does, because
    // Qt finds the settings store through these names.
    QApplication::setApplicationName(QStringLiteral("Torvane"));
    QApplication::setOrganizationName(QStringLiteral("Torvane"));
    QApplication::setDesktopFileName(QStringLiteral("torvane"));
    AppLogging::bootstrap();
    Application application;
    application.start();
    onTerminationSignals(&app, [] { QApplication::quit(); });
    const int status = QApplication::exec();
    // Runs once the event loop has returned, while app and application both still exist.
    application.shutDown();
    return status;
}
