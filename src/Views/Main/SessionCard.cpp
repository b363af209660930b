/*
 * Shows the current Codex session as a collapsible card and turns its menus and buttons into store
 * operations. Data flows one way: a change in the panel or connection state runs a full refresh,
 * which derives a plain presentation and writes it into the widgets. User choices go out through
 * the optional action callbacks, and the card shows their effect once the panel signals the
 * change. The menus are the exception to the refresh, as they are rebuilt from the panel when they
 * open. The static helpers need no widget, so texts and choices can be computed from the states
 * alone.
 */
#include "Views/Main/SessionCard.h"

#include "Backend/Store/ConnectionViewState.h"
#include "Views/Main/Card.h"
#include "Views/Main/ElidedLabel.h"
#include "Views/Main/SessionPickerMenu.h"
#include "Views/Main/StatusDot.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace {

using Kind = CodexSessionPanelState::Lifecycle::Kind;
using PermissionProfile = CodexSessionPanelState::PermissionProfile;

// The order here is the order of the entries in the permission menu. A profile missing from this
// list could not be picked there, even though the title, description and symbol functions know it.
constexpr std::array<PermissionProfile, 3> kPermissions{PermissionProfile::defaultPermission,
                                                        PermissionProfile::autoReview, PermissionProfile::fullAccess};

// Store texts are std::string and are read as UTF-8.
QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

// A string_view need not end in a null character, so the length is passed along with the pointer.
QString reasoningLabel(CodexReasoningEffort effort)
{
    const std::string_view label = CodexReasoningEfforts::label(effort);
    return QString::fromUtf8(label.data(), qsizetype(label.size()));
}

// Sizes are in pixels, as the layout's lengths are.
QFont sizedFont(QFont font, int pixels, QFont::Weight weight)
{
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Green, blue and orange are fixed colours, the same in a light and a dark palette. Only the
// secondary tone is read from the palette. The invalid colour at the end is reached only by a
// value outside the enum.
QColor toneColor(SessionCard::Tone tone, const QPalette &palette)
{
    switch (tone) {
    case SessionCard::Tone::green:
        return QColor(52, 199, 89);
    case SessionCard::Tone::blue:
        return QColor(0, 122, 255);
    case SessionCard::Tone::orange:
        return QColor(255, 149, 0);
    case SessionCard::Tone::secondary:
        return palette.color(QPalette::PlaceholderText);
    }
    return {};
}

// Makes a small rounded text button that opens its menu on the press itself, without a separate
// arrow part. The style sheet hides Qt's own menu indicator because refresh() ends the button's
// text with an arrow sign. The caller still has to attach a menu.
QToolButton *menuPill(const QString &name, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setFont(sizedFont(button->font(), 11, QFont::DemiBold));
    button->setStyleSheet(QStringLiteral("QToolButton { padding: 5px 9px; border-radius: 11px; "
                                         "background: rgba(128,128,128,26); border: 1px solid rgba(128,128,128,51); }"
                                         "QToolButton::menu-indicator { image: none; width: 0; }"));
    return button;
}

}  // namespace

// Derives the status dot's tone, the status text, the agent line and the tool rows from the two
// states. The home directory is a parameter, so the result does not depend on the user's
// environment. It changes nothing, and refresh() can call it as often as it likes.
SessionCard::Presentation SessionCard::present(const CodexSessionPanelState &panel, const ConnectionState &connection,
                                               const QString &home)
{
    Presentation p;
    const CodexSessionPanelState::Lifecycle &lifecycle = panel.lifecycle();
    switch (lifecycle.kind) {
    // A temporary session that is not yet started looks the same as an idle one here; the two
    // differ only in the agent line below.
    case Kind::lazyTemporary:
    case Kind::idle:
        p.tone = Tone::green;
        break;
    case Kind::running:
        p.tone = Tone::blue;
        break;
    case Kind::waitingOnApproval:
        p.tone = Tone::orange;
        break;
    case Kind::other:
        p.tone = Tone::secondary;
        break;
    }
    p.statusText = text(lifecycle.statusText());

    // White space is kept: only an empty text counts as none.
    if (panel.lastAgentText() && !panel.lastAgentText()->empty()) {
        p.agentText = text(*panel.lastAgentText());
    } else if (lifecycle.kind == Kind::lazyTemporary) {
        // With no agent text yet, a temporary session tells the user what to do next, which
        // depends on whether the connection is up. For the other kinds the panel's subtitle stands
        // in, and a waiting text if that is empty too.
        p.agentText = connection.kind() == ConnectionState::Case::connected
            ? QStringLiteral("Ready — tell me what to do")
            : QStringLiteral("Connect Gemini to send tasks to the Codex Session");
    } else {
        p.agentText = panel.subtitle().empty() ? QStringLiteral("Waiting for Codex output…") : text(panel.subtitle());
    }

    const std::vector<std::string> &items = panel.toolItems();
    std::vector<QString> visible;
    if (items.empty()) {
        visible.push_back(fallbackToolItem(panel, home));
    } else {
        // Keeps the last three items in their order. With five items the loop starts at index 2
        // and shows items 2, 3 and 4; with three or fewer it starts at 0. The test before the
        // subtraction matters because size_t is unsigned and 2 - 3 would wrap to a huge index.
        for (size_t i = items.size() > 3 ? items.size() - 3 : 0; i < items.size(); ++i) {
            visible.push_back(text(items[i]));
        }
    }
    // visible holds one to three texts, so the index stays within three rows. Rows past its end
    // keep no value, which refresh() reads as a blank row.
    for (size_t i = 0; i < visible.size(); ++i) {
        p.toolRows[i] = visible[i];
    }
    return p;
}

// Picks the single line shown when there are no tool items. A session id wins over a path: once
// the session exists, the card waits for tools. Without an id, a non-empty path is shown as the
// working directory, and with neither the card waits for the first instruction.
QString SessionCard::fallbackToolItem(const CodexSessionPanelState &panel, const QString &home)
{
    if (panel.sessionId()) {
        return QStringLiteral("Waiting for Codex tools");
    }
    if (panel.sessionPath() && !panel.sessionPath()->empty()) {
        return QStringLiteral("Working dir · ") +
            SessionPickerMenu::abbreviateHomePath(text(*panel.sessionPath()), home);
    }
    return QStringLiteral("Waiting for the first instruction");
}

// Keeps the model menu from being empty before a model list has arrived. The current model then
// becomes the only option, with every reasoning effort listed. Its fast mode support is taken from
// whether fast mode is on now, as nothing else is known about the model here.
std::vector<CodexModelOption> SessionCard::menuModelOptions(const CodexSessionPanelState &panel)
{
    if (!panel.modelOptions().empty()) {
        return panel.modelOptions();
    }
    CodexModelOption current;
    current.id = panel.modelId();
    current.displayName = panel.selectedModelDisplayName();
    current.supportedReasoning.assign(allCodexReasoningEfforts.begin(), allCodexReasoningEfforts.end());
    current.supportsFastMode = panel.fastMode();
    return {current};
}

// Both values must be present, but their content is not looked at: an empty string still counts as
// a value.
bool SessionCard::canOpenInCLI(const CodexSessionPanelState &panel)
{
    return panel.sessionId().has_value() && panel.sessionPath().has_value();
}

// Joins model, reasoning and speed into one line. A model named "X" with fast mode off reads
// "Codex model: X, ", then the reasoning label, then ", Default Speed".
QString SessionCard::modelMenuHelp(const CodexSessionPanelState &panel)
{
    return QStringLiteral("Codex model: ") + text(panel.selectedModelDisplayName()) + QStringLiteral(", ") +
        reasoningLabel(panel.reasoning()) + QStringLiteral(", ") +
        (panel.fastMode() ? QStringLiteral("Fast") : QStringLiteral("Default Speed"));
}

QString SessionCard::permissionTitle(PermissionProfile profile)
{
    switch (profile) {
    case PermissionProfile::defaultPermission:
        return QStringLiteral("Default");
    case PermissionProfile::autoReview:
        return QStringLiteral("Auto Review");
    case PermissionProfile::fullAccess:
        return QStringLiteral("Full Access");
    }
    return {};
}

QString SessionCard::permissionDescription(PermissionProfile profile)
{
    switch (profile) {
    case PermissionProfile::defaultPermission:
        return QStringLiteral("App defaults");
    case PermissionProfile::autoReview:
        return QStringLiteral("Auto-review approvals");
    case PermissionProfile::fullAccess:
        return QStringLiteral("Full filesystem access");
    }
    return {};
}

// These are symbol names, not display texts. refresh() stores the name in the button's "symbol"
// property and sets no icon from it.
QString SessionCard::permissionSymbol(PermissionProfile profile)
{
    switch (profile) {
    case PermissionProfile::defaultPermission:
        return QStringLiteral("lock");
    case PermissionProfile::autoReview:
        return QStringLiteral("checkmark.shield");
    case PermissionProfile::fullAccess:
        return QStringLiteral("lock.open");
    }
    return {};
}

// Builds the widgets first, then connects the signals, and fills in the contents last. The panel
// and the connection are kept as references and must outlive the card. The actions are moved in,
// and any of them may be empty, so each is tested before it is called.
SessionCard::SessionCard(CodexSessionPanelState &panel, ConnectionViewState &connection, SessionCardActions actions,
                         QWidget *parent)
    : QWidget(parent), m_panel(panel), m_connection(connection), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("sessionCard"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new Card(this);
    outer->addWidget(card);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->setAlignment(Qt::AlignTop);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    // The green is only a starting colour; the refresh at the end of the constructor sets the one
    // for the current state.
    m_dot = new StatusDot(QColor(52, 199, 89), 8, card);
    header->addWidget(m_dot);
    m_status = new QLabel(card);
    m_status->setObjectName(QStringLiteral("sessionStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setFont(sizedFont(m_status->font(), 12, QFont::Medium));
    m_status->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(m_status);
    header->addStretch(1);
    m_collapse = new QToolButton(card);
    m_collapse->setObjectName(QStringLiteral("collapseButton"));
    m_collapse->setAutoRaise(true);
    connect(m_collapse, &QToolButton::clicked, this, [this] { setCollapsed(!m_collapsed); });
    header->addWidget(m_collapse);
    column->addLayout(header);

    // Everything that collapsing hides sits under this one widget, so a single visibility change
    // covers all of it. The header is outside it and keeps the collapse button within reach.
    m_details = new QWidget(card);
    m_details->setObjectName(QStringLiteral("sessionDetails"));
    auto *details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(14);

    // Session row: the picker takes the free width, the controls keep theirs.
    auto *sessionRow = new QHBoxLayout;
    sessionRow->setSpacing(10);
    auto *label = new QWidget;
    auto *labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(6);
    m_title = new ElidedLabel(QString(), Qt::ElideRight, label);
    m_title->setObjectName(QStringLiteral("sessionTitle"));
    m_title->setFont(sizedFont(m_title->font(), 22, QFont::DemiBold));
    labelRow->addWidget(m_title);
    auto *chevron = new QLabel(QStringLiteral("⌄"), label);
    chevron->setFont(sizedFont(chevron->font(), 12, QFont::DemiBold));
    chevron->setForegroundRole(QPalette::PlaceholderText);
    labelRow->addWidget(chevron);
    labelRow->addStretch(1);
    // The callbacks are handed to the picker and may run after the card has gone. The guarded
    // pointer turns null when the card is destroyed, and each callback tests it before touching a
    // member.
    QPointer<SessionCard> self(this);
    SessionPickerMenu::Callbacks callbacks;
    callbacks.onWillOpen = [self]() -> QCoro::Task<> {
        // The picker shows its progress until the refresh ends; a closed card waits for nothing.
        if (self && self->m_actions.refreshRecentSessions) {
            // The task is held in a local so that it lives in this coroutine's frame for the whole
            // wait. The card is not touched after the wait, so it may be destroyed in the
            // meantime.
            QCoro::Task<> refreshing = self->m_actions.refreshRecentSessions();
            co_await std::move(refreshing);
        }
    };
    // The folder is taken by value and moved on, so the started task does not depend on the
    // picker's data. Selecting a session below works the same way.
    callbacks.onCreateTemporary = [self](CodexSessionPanelState::RecentFolder folder) {
        if (self && self->m_actions.createTemporaryCodexSession) {
            self->start(self->m_actions.createTemporaryCodexSession(std::move(folder)));
        }
    };
    callbacks.onSelect = [self](CodexSessionPanelState::RecentSession session) {
        if (self && self->m_actions.selectCodexSession) {
            self->start(self->m_actions.selectCodexSession(std::move(session)));
        }
    };
    m_picker = new SessionPickerMenu(m_panel, std::move(callbacks), label, m_details);
    // The stretch of 1 gives spare width to the picker, while the controls added below without a
    // stretch stay at their natural width.
    sessionRow->addWidget(m_picker, 1);

    auto *controls = new QHBoxLayout;
    controls->setSpacing(6);
    m_modelButton = menuPill(QStringLiteral("modelMenuButton"), m_details);
    m_modelMenu = new QMenu(m_modelButton);
    m_modelMenu->setObjectName(QStringLiteral("modelMenu"));
    // QMenu does not show the tooltips of its entries unless told to. The permission menu needs
    // this too, since its descriptions appear only as tooltips.
    m_modelMenu->setToolTipsVisible(true);
    m_modelButton->setMenu(m_modelMenu);
    controls->addWidget(m_modelButton);
    m_permissionButton = menuPill(QStringLiteral("permissionMenuButton"), m_details);
    m_permissionMenu = new QMenu(m_permissionButton);
    m_permissionMenu->setObjectName(QStringLiteral("permissionMenu"));
    m_permissionMenu->setToolTipsVisible(true);
    m_permissionButton->setMenu(m_permissionMenu);
    controls->addWidget(m_permissionButton);
    m_openCLI = new QToolButton(m_details);
    m_openCLI->setObjectName(QStringLiteral("openCLIButton"));
    m_openCLI->setText(QStringLiteral("Open CLI"));
    m_openCLI->setToolTip(QStringLiteral("Open in CLI"));
    m_openCLI->setFont(sizedFont(m_openCLI->font(), 11, QFont::DemiBold));
    m_openCLI->setStyleSheet(QStringLiteral("QToolButton { padding: 5px 10px; border-radius: 11px; "
                                            "color: palette(highlight); background: rgba(0,122,255,31); "
                                            "border: 1px solid rgba(0,122,255,56); }"));
    connect(m_openCLI, &QToolButton::clicked, this, &SessionCard::openInCLI);
    controls->addWidget(m_openCLI);
    sessionRow->addLayout(controls);
    details->addLayout(sessionRow);

    auto *agentRow = new QHBoxLayout;
    agentRow->setSpacing(8);
    auto *bubble = new QLabel(QStringLiteral("❝"), m_details);
    bubble->setFixedSize(16, 16);
    bubble->setForegroundRole(QPalette::PlaceholderText);
    agentRow->addWidget(bubble, 0, Qt::AlignTop);
    m_agent = new ElidedLabel(QString(), Qt::ElideRight, m_details);
    m_agent->setObjectName(QStringLiteral("agentText"));
    m_agent->setFont(sizedFont(m_agent->font(), 12, QFont::Normal));
    agentRow->addWidget(m_agent, 1);
    details->addLayout(agentRow);

    auto *tools = new QVBoxLayout;
    tools->setSpacing(5);
    // Creates all rows once; later refreshes only change their text and visibility. The fixed row
    // height lets a blank row keep its place, so the lines below it do not move.
    for (size_t i = 0; i < m_toolRows.size(); ++i) {
        auto *row = new QWidget(m_details);
        row->setObjectName(QStringLiteral("toolRow%1").arg(i));
        row->setFixedHeight(16);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto *wrench = new QLabel(QStringLiteral("⚒"), row);
        wrench->setFixedWidth(16);
        wrench->setForegroundRole(QPalette::PlaceholderText);
        line->addWidget(wrench);
        m_toolTexts[i] = new ElidedLabel(QString(), Qt::ElideRight, row);
        m_toolTexts[i]->setObjectName(QStringLiteral("toolText"));
        m_toolTexts[i]->setFont(sizedFont(m_toolTexts[i]->font(), 11, QFont::Normal));
        m_toolTexts[i]->setForegroundRole(QPalette::PlaceholderText);
        line->addWidget(m_toolTexts[i], 1);
        m_toolRows[i] = row;
        tools->addWidget(row);
    }
    details->addLayout(tools);
    column->addWidget(m_details);
    column->addStretch(1);

    // One slot serves all the signals. It reads the whole state again, so the order in which
    // several changes arrive does not matter for the final picture. A new panel property shown on
    // the card needs its signal in this list, or the card would show an old value until some other
    // change.
    for (auto signal : {&CodexSessionPanelState::lifecycleChanged, &CodexSessionPanelState::titleChanged,
                        &CodexSessionPanelState::subtitleChanged, &CodexSessionPanelState::lastAgentTextChanged,
                        &CodexSessionPanelState::toolItemsChanged, &CodexSessionPanelState::sessionIdChanged,
                        &CodexSessionPanelState::sessionPathChanged, &CodexSessionPanelState::permissionChanged,
                        &CodexSessionPanelState::modelIdChanged, &CodexSessionPanelState::reasoningChanged,
                        &CodexSessionPanelState::fastModeChanged, &CodexSessionPanelState::modelOptionsChanged}) {
        connect(&m_panel, signal, this, &SessionCard::refresh);
    }
    connect(&m_connection, &ConnectionViewState::stateChanged, this, &SessionCard::refresh);
    // Menus are filled as they open, so an entry is never deleted while its signal runs.
    connect(m_modelMenu, &QMenu::aboutToShow, this, &SessionCard::rebuildModelMenu);
    connect(m_permissionMenu, &QMenu::aboutToShow, this, &SessionCard::rebuildPermissionMenu);
    // These calls must come before the height is measured. The height is fixed once, and a layout
    // skips hidden widgets, so the details have to be visible and filled for the size hint to
    // count them. A hint of 120 is raised to 142 and a hint of 160 is kept, with the card's
    // margins added to either. The window is not on screen yet, so expanding here asks for no
    // models.
    setCollapsed(false);
    refresh();
    // Fills both menus once, so they hold their entries even before the first opening.
    rebuildModelMenu();
    rebuildPermissionMenu();
    // Collapsing hides the rows below the header, but the card keeps its height.
    card->setFixedHeight(std::max(142, column->sizeHint().height()) + card->contentsMargins().top() +
                         card->contentsMargins().bottom());
}

template <typename Task> void SessionCard::start(Task task)
{
    // The store reports its own failures; a task outlives the card.
    QCoro::connect(std::move(task), this, [] {});
}

// Safe to call with the state the card already has: the texts and visibility are set again, and
// nothing else happens.
void SessionCard::setCollapsed(bool collapsed)
{
    // Must be worked out before m_collapsed is overwritten, since it compares the old state with
    // the new one.
    const bool expanding = m_collapsed && !collapsed;
    m_collapsed = collapsed;
    m_details->setVisible(!collapsed);
    m_collapse->setText(collapsed ? QStringLiteral("⌄") : QStringLiteral("⌃"));
    m_collapse->setToolTip(collapsed ? QStringLiteral("Expand") : QStringLiteral("Collapse"));
    // The model menu comes on screen again.
    if (expanding && isVisible()) {
        refreshModelsIfEmpty();
    }
}

// Asks for models only while the details are expanded. A card that is shown collapsed asks later,
// when setCollapsed() expands it.
void SessionCard::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_collapsed) {
        refreshModelsIfEmpty();
    }
}

// Once a list has arrived, showing or expanding the card asks no more. While the list stays empty,
// each of those events asks again. The "Refresh Models" entry skips this test and asks every time.
void SessionCard::refreshModelsIfEmpty()
{
    if (m_panel.modelOptions().empty() && m_actions.refreshCodexModels) {
        start(m_actions.refreshCodexModels());
    }
}

// Runs for each state signal and once from the constructor. It rewrites every text rather than
// tracking what changed, and it leaves the menus alone, because they read the panel when they
// open.
void SessionCard::refresh()
{
    m_presentation = present(m_panel, m_connection.state(), QDir::homePath());
    const Presentation &p = m_presentation;
    // The palette is read at this moment, so the secondary tone follows a palette change at the
    // next refresh.
    m_dot->setColor(toneColor(p.tone, palette()));
    m_status->setText(p.statusText);
    m_title->setFullText(text(m_panel.title()));
    m_agent->setFullText(p.agentText);
    for (size_t i = 0; i < p.toolRows.size(); ++i) {
        m_toolTexts[i]->setFullText(p.toolRows[i].value_or(QString()));
        // Hides the icon and the text inside the row, not the row itself. Hiding the row would
        // take its 16 pixels and the spacing out of the layout, and the rows would shift as tools
        // come and go.
        for (QWidget *child : m_toolRows[i]->findChildren<QWidget *>()) {
            child->setVisible(p.toolRows[i].has_value());
        }
    }

    // With fast mode on, the text is a lightning sign, the panel's summary and an arrow; with it
    // off, the summary and the arrow only.
    m_modelButton->setText((m_panel.fastMode() ? QStringLiteral("⚡ ") : QString()) + text(m_panel.modelSummaryText()) +
                           QStringLiteral(" ⌄"));
    m_modelButton->setProperty("symbol", m_panel.fastMode() ? QStringLiteral("bolt.fill") : QStringLiteral("cpu"));
    m_modelButton->setToolTip(modelMenuHelp(m_panel));
    const PermissionProfile permission = m_panel.permission();
    m_permissionButton->setText(permissionTitle(permission) + QStringLiteral(" ⌄"));
    m_permissionButton->setProperty("symbol", permissionSymbol(permission));
    m_permissionButton->setToolTip(QStringLiteral("Codex permission: ") + permissionTitle(permission) +
                                   QStringLiteral(" - ") + permissionDescription(permission));
    // Hidden rather than disabled while there is no session to open. openInCLI() makes the same
    // test again before it acts.
    m_openCLI->setVisible(canOpenInCLI(m_panel));
}

// Starts from an empty menu each time and takes the check marks from the panel. A click flips an
// entry's mark by itself, whatever the store then does, but the next opening corrects it from the
// panel's values.
void SessionCard::rebuildModelMenu()
{
    m_modelMenu->clear();
    QPointer<SessionCard> self(this);
    m_modelMenu->addSection(QStringLiteral("Reasoning"));
    for (CodexReasoningEffort effort : allCodexReasoningEfforts) {
        QAction *entry = m_modelMenu->addAction(reasoningLabel(effort));
        entry->setCheckable(true);
        entry->setChecked(effort == m_panel.reasoning());
        connect(entry, &QAction::triggered, this, [self, effort] {
            if (self && self->m_actions.setCodexReasoning) {
                self->start(self->m_actions.setCodexReasoning(effort));
            }
        });
    }

    // Clearing the menu removes the submenu's entry but not the submenu, which is a separate
    // object owned by the model menu. Without this delete, each opening would leave another one
    // behind. The speed submenu below is replaced for the same reason.
    delete m_modelSubmenu;
    m_modelSubmenu = new QMenu(QStringLiteral("Model"), m_modelMenu);
    QMenu *models = m_modelSubmenu;
    models->setObjectName(QStringLiteral("modelSubmenu"));
    m_modelMenu->addMenu(models);
    for (const CodexModelOption &option : menuModelOptions(m_panel)) {
        QAction *entry = models->addAction(text(option.displayName));
        entry->setCheckable(true);
        entry->setChecked(option.id == m_panel.modelId());
        // Captures a copy of the id, because the option belongs to a temporary list that is gone
        // when the loop ends. The object sent names only the "model" key; the speed entries
        // likewise send only "fast_mode", so one choice does not carry a value for the other.
        connect(entry, &QAction::triggered, this, [self, id = option.id] {
            if (self && self->m_actions.updateCodexModelSettings) {
                self->start(self->m_actions.updateCodexModelSettings(JSONValue::Object{{"model", JSONValue(id)}}));
            }
        });
    }
    models->addSeparator();
    QAction *refreshModels = models->addAction(QStringLiteral("Refresh Models"));
    refreshModels->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh")));
    connect(refreshModels, &QAction::triggered, this, [self] {
        if (self && self->m_actions.refreshCodexModels) {
            self->start(self->m_actions.refreshCodexModels());
        }
    });

    delete m_speedSubmenu;
    m_speedSubmenu = new QMenu(QStringLiteral("Speed"), m_modelMenu);
    QMenu *speed = m_speedSubmenu;
    speed->setObjectName(QStringLiteral("speedSubmenu"));
    m_modelMenu->addMenu(speed);
    // False comes first, so "Default Speed" stands above "Fast". Comparing with the panel's flag
    // leaves exactly one of the two checked.
    for (const bool fast : {false, true}) {
        QAction *entry = speed->addAction(fast ? QStringLiteral("Fast") : QStringLiteral("Default Speed"));
        entry->setCheckable(true);
        entry->setChecked(fast == m_panel.fastMode());
        connect(entry, &QAction::triggered, this, [self, fast] {
            if (self && self->m_actions.updateCodexModelSettings) {
                self->start(
                    self->m_actions.updateCodexModelSettings(JSONValue::Object{{"fast_mode", JSONValue(fast)}}));
            }
        });
    }
}

// Works like the model menu but has no submenus, so clearing it is enough. The button's text
// changes only when the panel reports the new permission, not on the click.
void SessionCard::rebuildPermissionMenu()
{
    m_permissionMenu->clear();
    QPointer<SessionCard> self(this);
    for (PermissionProfile profile : kPermissions) {
        QAction *entry = m_permissionMenu->addAction(permissionTitle(profile));
        entry->setCheckable(true);
        entry->setChecked(profile == m_panel.permission());
        entry->setToolTip(permissionDescription(profile));
        connect(entry, &QAction::triggered, this, [self, profile] {
            if (self && self->m_actions.setCodexPermission) {
                self->start(self->m_actions.setCodexPermission(profile));
            }
        });
    }
}

// Does nothing unless the session id, the path and the action are all there. This repeats the test
// that shows the button, so the slot does not rely on the button's visibility being up to date.
void SessionCard::openInCLI()
{
    const std::optional<std::string> &sessionId = m_panel.sessionId();
    const std::optional<std::string> &sessionPath = m_panel.sessionPath();
    if (!sessionId || !sessionPath || !m_actions.openSessionInCLI) {
        return;
    }
    // The action runs directly rather than as a task, so its failure arrives here as an exception.
    // It is caught because Qt does not support exceptions leaving a slot, and its text goes into
    // the conversation as a tool error when that callback is set.
    try {
        m_actions.openSessionInCLI(*sessionId, *sessionPath);
    } catch (const std::exception &error) {
        if (m_actions.appendMessage) {
            m_actions.appendMessage(ChatMessage::Kind::toolError,
                                    std::string("Failed to open Codex in CLI: ") + error.what());
        }
    }
}
