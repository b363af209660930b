/*
 * Serves a private copy of the panel's folders to views. When the panel reports a change, the copy
 * is compared with the new list and updated, and the views receive either a reset or single-row
 * changes. Reads go to the copy, so what views see changes only together with a notification.
 */
#include "Backend/Store/CodexRecentFoldersModel.h"

#include <QDateTime>
#include <QVariantMap>

CodexRecentFoldersModel::CodexRecentFoldersModel(const CodexSessionPanelState &panel, QObject *parent)
    : QAbstractListModel(parent), m_panel(panel), m_folders(panel.folders())
{
    // The panel is held by reference and read again in follow(), so it must still exist whenever
    // that runs.
    QObject::connect(&panel, &CodexSessionPanelState::foldersChanged, this, &CodexRecentFoldersModel::follow);
}

void CodexRecentFoldersModel::follow()
{
    const std::vector<CodexSessionPanelState::RecentFolder> &folders = m_panel.folders();
    // A different count resets the whole model, without working out which rows came or went. With
    // an equal count rows are compared by position, so swapping two different folders reports two
    // changed rows.
    if (folders.size() != m_folders.size()) {
        beginResetModel();
        m_folders = folders;
        endResetModel();
        return;
    }
    for (size_t row = 0; row < folders.size(); ++row) {
        if (folders[row] == m_folders[row])
            continue;
        // The copy is updated before the signal, because views may call data() while handling it.
        m_folders[row] = folders[row];
        const QModelIndex changed = index(int(row));
        emit dataChanged(changed, changed);
    }
}

int CodexRecentFoldersModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_folders.size());
}

QVariant CodexRecentFoldersModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || size_t(index.row()) >= m_folders.size())
        return {};
    const CodexSessionPanelState::RecentFolder &folder = m_folders[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return QString::fromStdString(folder.name);
    case PathRole:
        return QString::fromStdString(folder.path);
    case GitRole:
        // A folder without a git value yields an invalid variant, which differs from an empty
        // string.
        return folder.git ? QVariant(QString::fromStdString(*folder.git)) : QVariant();
    case SessionCountRole:
        return int(folder.sessions.size());
    case SessionsRole: {
        QVariantList sessions;
        for (const CodexSessionPanelState::RecentSession &session : folder.sessions) {
            sessions.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(session.id)},
                                           {QStringLiteral("title"), QString::fromStdString(session.title)},
                                           {QStringLiteral("path"), QString::fromStdString(session.path)},
                                           {QStringLiteral("isRunning"), session.isRunning},
                                           {QStringLiteral("updatedAt"), session.updatedAt.value_or(QDateTime())}});
        }
        return sessions;
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> CodexRecentFoldersModel::roleNames() const
{
    // The base class's names are not merged in, so views using names reach the folder name as
    // "name"; the display role still answers by number.
    return {{PathRole, "path"},
            {NameRole, "name"},
            {GitRole, "git"},
            {SessionsRole, "sessions"},
            {SessionCountRole, "sessionCount"}};
}
