// The control that switches the Codex session the voice assistant works on: the host's label as
// a button that opens a popup titled "Codex Sessions" with the recent folders and their
// sessions, the current one marked, running ones flagged, and a button per folder to start a
// new session there. Each opening awaits the host's refresh first; the list follows the panel
// while the popup is open. It never changes the panel itself. Main thread.
#pragma once

#include "Backend/Store/CodexSessionPanelState.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPushButton>
#include <QString>

#include <functional>

class QFrame;
class QLabel;
class QProgressBar;
class QVBoxLayout;

class SessionPickerMenu : public QPushButton {
    Q_OBJECT

public:
    using RecentFolder = CodexSessionPanelState::RecentFolder;
    using RecentSession = CodexSessionPanelState::RecentSession;

    struct Callbacks {
        std::function<QCoro::Task<>()> onWillOpen;  // awaited on each opening; cannot fail
        std::function<void(RecentFolder)> onCreateTemporary;
        std::function<void(RecentSession)> onSelect;
    };

    // label: the host's view, shown inside the button (the whole area opens the popup).
    SessionPickerMenu(CodexSessionPanelState &panel, Callbacks callbacks, QWidget *label, QWidget *parent = nullptr);
    ~SessionPickerMenu() override;

    // "~" for the home folder, "~/x" below it, any other path unchanged. Exact, case-sensitive.
    static QString abbreviateHomePath(const QString &path, const QString &home);
    static QString abbreviateHomePath(const QString &path);
    // How long ago the session was updated, in the zh_CN locale whatever the user's own.
    static QString relativeUpdatedText(const QDateTime &date, const QDateTime &now = QDateTime::currentDateTime());

    bool isPresented() const { return m_isPresented; }
    bool isRefreshing() const { return m_isRefreshing; }
    // The popup while it is shown (tests look into it).
    QFrame *popup() const { return m_popup; }

    void present();
    void dismiss();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setRefreshing(bool refreshing);
    void rebuildList();
    QWidget *folderSection(const RecentFolder &folder, QWidget *parent);
    QWidget *sessionRow(const RecentSession &session, QWidget *parent);

    CodexSessionPanelState &m_panel;
    Callbacks m_callbacks;
    bool m_isPresented = false;
    bool m_isRefreshing = false;
    QFrame *m_popup = nullptr;
    QProgressBar *m_progress = nullptr;
    QVBoxLayout *m_body = nullptr;
    QWidget *m_list = nullptr;
};
