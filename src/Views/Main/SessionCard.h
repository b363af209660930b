// The main window's Codex session card: a status dot and line, the session title that opens the
// session picker, the model and permission menus, "Open CLI" while a session with a folder is
// current, the newest agent text and the last three tool lines. A header button collapses it to
// its header row (the card keeps its height). Everything shown is derived from the panel and
// connection states on each change; the collapse flag is the card's only state. Main thread.
#pragma once

#include "Backend/Store/CodexSessionPanelState.h"
#include "Backend/Store/ConnectionState.h"
#include "Views/Main/SessionCardActions.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>
#include <vector>

class ConnectionViewState;
class ElidedLabel;
class QLabel;
class QMenu;
class QToolButton;
class SessionPickerMenu;
class StatusDot;

class SessionCard : public QWidget {
    Q_OBJECT

public:
    using PermissionProfile = CodexSessionPanelState::PermissionProfile;
    enum class Tone { green, blue, orange, secondary };

    struct Presentation {
        Tone tone = Tone::green;
        QString statusText;
        QString agentText;
        // Three rows; an empty one keeps its room but shows nothing.
        std::array<std::optional<QString>, 3> toolRows;
    };
    static Presentation present(const CodexSessionPanelState &panel, const ConnectionState &connection,
                                const QString &home);
    static QString fallbackToolItem(const CodexSessionPanelState &panel, const QString &home);
    // The panel's model options, or one made from the current model when there are none.
    static std::vector<CodexModelOption> menuModelOptions(const CodexSessionPanelState &panel);
    static bool canOpenInCLI(const CodexSessionPanelState &panel);
    static QString modelMenuHelp(const CodexSessionPanelState &panel);
    static QString permissionTitle(PermissionProfile profile);
    static QString permissionDescription(PermissionProfile profile);
    static QString permissionSymbol(PermissionProfile profile);

    SessionCard(CodexSessionPanelState &panel, ConnectionViewState &connection, SessionCardActions actions,
                QWidget *parent = nullptr);

    const Presentation &presentation() const { return m_presentation; }
    bool isCollapsed() const { return m_collapsed; }
    void setCollapsed(bool collapsed);
    // Their entries are rebuilt from the panel each time they open (aboutToShow).
    QMenu *modelMenu() const { return m_modelMenu; }
    QMenu *permissionMenu() const { return m_permissionMenu; }
    void rebuildModelMenu();
    void rebuildPermissionMenu();
    SessionPickerMenu &picker() const { return *m_picker; }
    void openInCLI();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void refreshModelsIfEmpty();
    template <typename Task> void start(Task task);

    CodexSessionPanelState &m_panel;
    ConnectionViewState &m_connection;
    SessionCardActions m_actions;
    Presentation m_presentation;
    bool m_collapsed = false;
    StatusDot *m_dot = nullptr;
    QLabel *m_status = nullptr;
    QToolButton *m_collapse = nullptr;
    QWidget *m_details = nullptr;
    ElidedLabel *m_title = nullptr;
    SessionPickerMenu *m_picker = nullptr;
    QToolButton *m_modelButton = nullptr;
    QMenu *m_modelMenu = nullptr;
    QPointer<QMenu> m_modelSubmenu;
    QPointer<QMenu> m_speedSubmenu;
    QToolButton *m_permissionButton = nullptr;
    QMenu *m_permissionMenu = nullptr;
    QToolButton *m_openCLI = nullptr;
    ElidedLabel *m_agent = nullptr;
    std::array<QWidget *, 3> m_toolRows{};
    std::array<ElidedLabel *, 3> m_toolTexts{};
};
