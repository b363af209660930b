/*
 * Sends an alert to the installed presenter, or to the system log with the two failure kinds
 * marked, then tells the delegate if there is one.
 */
#include "Updates/UpdateUserDriver.h"

#include "Platform/FileLogger.h"

void UpdateUserDriver::showAlert(const UpdateAlert &alert)
{
    if (m_presenter)
        m_presenter(alert);
    else
        writeSystemLog((alert.title + QStringLiteral(": ") + alert.message).toStdString(),
                       alert.kind == UpdateAlert::Kind::updateFailed || alert.kind == UpdateAlert::Kind::installFailed);
    if (m_delegate)
        m_delegate->standardUserDriverDidShowModalAlert();
}
