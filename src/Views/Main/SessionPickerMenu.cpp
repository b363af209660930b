/*
 * Runs a popup list of folders and sessions that is rebuilt from the panel and never edited in
 * place. A click leads to present, which makes the popup frame once, fills it through rebuildList,
 * folderSection and sessionRow, and then starts the host's refresh. Panel signals lead back to
 * rebuildList, so refreshed data replaces the rows while the popup is open. A click on a row or a
 * create button first dismisses the popup and then hands a copy of the chosen session or folder to
 * a callback. The progress bar and the presented flag are kept apart from the list, so a rebuild
 * leaves both alone.
 */
#include "Views/Main/SessionPickerMenu.h"

#include "Platform/RelativeDateText.h"
#include "Views/Main/ElidedLabel.h"

#include <QDir>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QLabel *textLabel(const QString &text, int pointSize, QFont::Weight weight, const QString &name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    // Titles and git texts come from session data. As plain text, a title such as "<b>x</b>" shows
    // its characters instead of being read as markup.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

}  // namespace

// The panel is held by reference and read on each rebuild, so it must outlive the picker. The
// label may be null; the button then has an empty row and no minimum height from here.
SessionPickerMenu::SessionPickerMenu(CodexSessionPanelState &panel, Callbacks callbacks, QWidget *label,
                                     QWidget *parent)
    : QPushButton(parent), m_panel(panel), m_callbacks(std::move(callbacks))
{
    setObjectName(QStringLiteral("sessionPicker"));
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    if (label) {
        // The button becomes the label's parent and so deletes it; the host may keep a pointer but
        // must not use it after the button is gone.
        label->setParent(this);
        // Clicks on the label reach the button.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(label);
        // A push button takes its size hint from its own text and icon, not from a layout placed
        // inside it. Without this minimum the label could be cut off.
        setMinimumHeight(label->sizeHint().height());
    }
    connect(this, &QPushButton::clicked, this, &SessionPickerMenu::present);
    // Both signals can arrive before the first opening; rebuildList then returns at once. A new
    // session id changes no folder data, but the current mark is set while rows are built, so it
    // needs a rebuild too.
    connect(&m_panel, &CodexSessionPanelState::foldersChanged, this, &SessionPickerMenu::rebuildList);
    connect(&m_panel, &CodexSessionPanelState::sessionIdChanged, this, &SessionPickerMenu::rebuildList);
}

SessionPickerMenu::~SessionPickerMenu() = default;

// The slash in the prefix test keeps sibling folders apart. With home "/home/me", "/home/me/src"
// loses its first 8 characters and becomes "~/src", while "/home/me2/src" stays as it is.
QString SessionPickerMenu::abbreviateHomePath(const QString &path, const QString &home)
{
    if (path == home) {
        return QStringLiteral("~");
    }
    if (path.startsWith(home + u'/')) {
        return u'~' + path.mid(home.size());
    }
    return path;
}

QString SessionPickerMenu::abbreviateHomePath(const QString &path)
{
    return abbreviateHomePath(path, QDir::homePath());
}

QString SessionPickerMenu::relativeUpdatedText(const QDateTime &date, const QDateTime &now)
{
    return RelativeDateText::format(date, now, "zh_CN");
}

// The frame is built on the first call and reused later; the list is rebuilt on every call. The
// list must be in place before adjustSize, because rebuildList does not size a hidden popup
// itself.
void SessionPickerMenu::present()
{
    if (!m_popup) {
        m_popup = new QFrame(this, Qt::Popup);
        m_popup->setObjectName(QStringLiteral("sessionPickerPopup"));
        m_popup->setFrameShape(QFrame::StyledPanel);
        m_popup->setFixedWidth(420);
        // With Qt::Popup the window can close without dismiss being called. Watching its events
        // lets eventFilter keep m_isPresented right in that case.
        m_popup->installEventFilter(this);
        auto *column = new QVBoxLayout(m_popup);
        column->setContentsMargins(0, 12, 0, 0);
        column->setSpacing(10);
        auto *header = new QHBoxLayout;
        header->setContentsMargins(14, 0, 14, 0);
        header->setSpacing(8);
        header->addWidget(
            textLabel(QStringLiteral("Codex Sessions"), 13, QFont::DemiBold, QStringLiteral("pickerTitle"), m_popup));
        header->addStretch(1);
        m_progress = new QProgressBar(m_popup);
        m_progress->setObjectName(QStringLiteral("pickerProgress"));
        m_progress->setRange(0, 0);  // indeterminate
        m_progress->setTextVisible(false);
        m_progress->setFixedSize(48, 8);
        m_progress->setVisible(m_isRefreshing);
        header->addWidget(m_progress);
        column->addLayout(header);
        m_body = new QVBoxLayout;
        m_body->setContentsMargins(0, 0, 0, 0);
        column->addLayout(m_body);
    }
    m_isPresented = true;
    rebuildList();
    m_popup->adjustSize();
    // The popup is a window of its own, so its position must be in screen coordinates: its top
    // left corner goes to the button's bottom left corner.
    m_popup->move(mapToGlobal(QPoint(0, height())));
    m_popup->show();

    setRefreshing(true);
    // Calling an empty std::function would throw, so without a host callback the refresh ends
    // here. Otherwise the progress bar stays until the task finishes; the continuation has this
    // object as its context and does not run once the picker is destroyed.
    if (!m_callbacks.onWillOpen) {
        setRefreshing(false);
        return;
    }
    // The popup stays usable while the host refreshes: rows can be chosen meanwhile.
    QCoro::connect(m_callbacks.onWillOpen(), this, [this] { setRefreshing(false); });
}

// Hides the popup but keeps it for the next opening, so the row or button whose click led here
// still exists when its handler goes on. Calling it before the first opening or twice does no
// harm.
void SessionPickerMenu::dismiss()
{
    m_isPresented = false;
    if (m_popup) {
        m_popup->hide();
    }
}

bool SessionPickerMenu::eventFilter(QObject *watched, QEvent *event)
{
    // A click outside closes the popup.
    if (watched == m_popup && event->type() == QEvent::Hide) {
        m_isPresented = false;
    }
    // The event is only observed, not consumed, so the popup still handles its own hiding.
    return QPushButton::eventFilter(watched, event);
}

void SessionPickerMenu::setRefreshing(bool refreshing)
{
    m_isRefreshing = refreshing;
    if (m_progress) {
        m_progress->setVisible(refreshing);
    }
}

// Replaces the whole list, whichever signal or call led here. Folder and session widgets hold no
// state that must survive, since each is made afresh from the panel's data.
void SessionPickerMenu::rebuildList()
{
    if (!m_popup) {
        return;
    }
    if (m_list) {
        // Later: a row of the old list may be the sender that led here.
        m_list->hide();
        // Unparenting takes the old list out of the popup and its layout at once, while the object
        // itself lives on until the event loop deletes it.
        m_list->setParent(nullptr);
        m_list->deleteLater();
        m_list = nullptr;
    }
    const std::vector<RecentFolder> &folders = m_panel.folders();
    if (folders.empty()) {
        m_list = new QWidget(m_popup);
        m_list->setObjectName(QStringLiteral("pickerEmpty"));
        auto *column = new QVBoxLayout(m_list);
        column->setContentsMargins(14, 0, 14, 14);
        column->setSpacing(6);
        column->addWidget(textLabel(QStringLiteral("No recent Codex sessions"), 13, QFont::Medium,
                                    QStringLiteral("emptyTitle"), m_list));
        QLabel *hint = textLabel(QStringLiteral("Start with a Codex Session from the current default folder."), 11,
                                 QFont::Normal, QStringLiteral("emptyHint"), m_list);
        hint->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(hint);
    } else {
        auto *scroll = new QScrollArea(m_popup);
        scroll->setObjectName(QStringLiteral("pickerList"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto *content = new QWidget(scroll);
        auto *column = new QVBoxLayout(content);
        column->setContentsMargins(10, 0, 10, 10);
        column->setSpacing(10);
        for (const RecentFolder &folder : folders) {
            column->addWidget(folderSection(folder, content));
        }
        // Takes up spare height, so that a few folders stay at the top instead of being spread
        // over the area.
        column->addStretch(1);
        scroll->setWidget(content);
        scroll->setMaximumHeight(360);
        // The area is as tall as its content up to 360 and scrolls beyond that: content 200 high
        // gives a minimum of 200, content 900 high gives 360.
        scroll->setMinimumHeight(std::min(360, content->sizeHint().height()));
        m_list = scroll;
    }
    m_body->addWidget(m_list);
    // A hidden popup is left alone here, as present sizes it before showing it.
    if (m_popup->isVisible()) {
        m_popup->adjustSize();
    }
}

QWidget *SessionPickerMenu::folderSection(const RecentFolder &folder, QWidget *parent)
{
    auto *section = new QWidget(parent);
    section->setObjectName(QStringLiteral("folderSection"));
    // Holds the full path, since the visible label may be abbreviated and elided.
    section->setProperty("folderPath", QString::fromStdString(folder.path));
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(8, 0, 8, 0);
    header->setSpacing(8);
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    auto *path = new ElidedLabel(abbreviateHomePath(QString::fromStdString(folder.path)), Qt::ElideMiddle, section);
    path->setObjectName(QStringLiteral("folderPath"));
    QFont pathFont = path->font();
    pathFont.setPointSize(11);
    pathFont.setWeight(QFont::DemiBold);
    path->setFont(pathFont);
    path->setForegroundRole(QPalette::PlaceholderText);
    names->addWidget(path);
    // An unset git text and an empty one are treated alike: no line, so no blank gap under the
    // path.
    if (folder.git && !folder.git->empty()) {
        QLabel *git =
            textLabel(QString::fromStdString(*folder.git), 10, QFont::Normal, QStringLiteral("folderGit"), section);
        git->setForegroundRole(QPalette::PlaceholderText);
        names->addWidget(git);
    }
    header->addLayout(names, 1);
    header->addSpacing(8);
    auto *create = new QToolButton(section);
    create->setObjectName(QStringLiteral("createSessionButton"));
    create->setAutoRaise(true);
    create->setText(QStringLiteral("+"));
    create->setToolTip(QStringLiteral("Create Codex Session"));
    create->setFixedSize(22, 22);
    QPointer<SessionPickerMenu> self(this);
    // The folder is captured by value because the panel may replace its list before the click or
    // during the callback. The popup closes first, so it no longer grabs input when the host's
    // code runs.
    connect(create, &QToolButton::clicked, this, [self, folder] {
        if (!self) {
            return;
        }
        self->dismiss();
        if (self->m_callbacks.onCreateTemporary) {
            self->m_callbacks.onCreateTemporary(folder);
        }
    });
    header->addWidget(create, 0, Qt::AlignTop);
    column->addLayout(header);

    // A folder without sessions still gets its section, because the create button above is the way
    // to start one there.
    if (folder.sessions.empty()) {
        QLabel *none =
            textLabel(QStringLiteral("No sessions"), 11, QFont::Normal, QStringLiteral("noSessions"), section);
        none->setForegroundRole(QPalette::PlaceholderText);
        none->setContentsMargins(8, 6, 8, 6);
        column->addWidget(none);
    } else {
        auto *rows = new QVBoxLayout;
        rows->setSpacing(2);
        for (const RecentSession &session : folder.sessions) {
            rows->addWidget(sessionRow(session, section));
        }
        column->addLayout(rows);
    }
    return section;
}

QWidget *SessionPickerMenu::sessionRow(const RecentSession &session, QWidget *parent)
{
    // With no session id in the panel, no row is marked as current.
    const bool current = m_panel.sessionId() && *m_panel.sessionId() == session.id;
    auto *row = new QPushButton(parent);
    row->setObjectName(QStringLiteral("sessionRow"));
    row->setProperty("sessionId", QString::fromStdString(session.id));
    row->setProperty("isCurrent", current);
    row->setFlat(true);
    row->setAttribute(Qt::WA_StyledBackground);
    // The selector names the row itself, so the background and border do not spread to the labels
    // inside it.
    row->setStyleSheet(current ? QStringLiteral("QPushButton#sessionRow { background: rgba(0,122,255,26); "
                                                "border: none; border-radius: 6px; text-align: left; }")
                               : QStringLiteral("QPushButton#sessionRow { border: none; border-radius: 6px; }"));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(8, 7, 8, 7);
    line->setSpacing(8);
    QLabel *mark = textLabel(current ? QStringLiteral("●") : QStringLiteral("○"), 12, QFont::Medium,
                             QStringLiteral("sessionMark"), row);
    mark->setFixedWidth(16);
    mark->setStyleSheet(current ? QStringLiteral("color: palette(highlight);")
                                : QStringLiteral("color: rgba(128,128,128,115);"));
    line->addWidget(mark);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(6);
    auto *title = new ElidedLabel(QString::fromStdString(session.title), Qt::ElideRight, row);
    title->setObjectName(QStringLiteral("sessionTitle"));
    QFont titleFont = title->font();
    titleFont.setPointSize(13);
    titleFont.setWeight(QFont::Medium);
    title->setFont(titleFont);
    titleLine->addWidget(title, 1);
    if (session.isRunning) {
        QLabel *running =
            textLabel(QStringLiteral("running"), 10, QFont::DemiBold, QStringLiteral("sessionRunning"), row);
        running->setStyleSheet(QStringLiteral("color: palette(highlight);"));
        titleLine->addWidget(running);
    }
    texts->addLayout(titleLine);
    auto *detailLine = new QHBoxLayout;
    detailLine->setSpacing(6);
    auto *path = new ElidedLabel(abbreviateHomePath(QString::fromStdString(session.path)), Qt::ElideMiddle, row);
    path->setObjectName(QStringLiteral("sessionPath"));
    QFont small = path->font();
    small.setPointSize(10);
    path->setFont(small);
    path->setForegroundRole(QPalette::PlaceholderText);
    detailLine->addWidget(path, 1);
    // The time is left out when the session has none, and the path then takes the full width.
    if (session.updatedAt) {
        QLabel *updated = textLabel(relativeUpdatedText(*session.updatedAt), 10, QFont::Normal,
                                    QStringLiteral("sessionUpdated"), row);
        updated->setForegroundRole(QPalette::PlaceholderText);
        detailLine->addWidget(updated);
    }
    texts->addLayout(detailLine);
    line->addLayout(texts, 1);
    // The search finds only labels that already exist, so this must stay after the last one is
    // created; a label added further down would still take mouse events.
    for (QLabel *label : row->findChildren<QLabel *>()) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // As in the constructor, the button ignores its layout when it works out its size, so the row
    // height must be set by hand.
    row->setMinimumHeight(line->sizeHint().height());

    QPointer<SessionPickerMenu> self(this);
    // The session is a copy for the same reason as the folder above, and the popup again closes
    // before the callback.
    connect(row, &QPushButton::clicked, this, [self, session] {
        if (!self) {
            return;
        }
        self->dismiss();
        if (self->m_callbacks.onSelect) {
            self->m_callbacks.onSelect(session);
        }
    });
    return row;
}
