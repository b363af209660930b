// The session picker's recent folders as a list model: one row per folder of the Codex panel,
// in the panel's order, each with its sessions. It follows the panel's folders and tells the
// views exactly which rows changed. Main thread only.
#pragma once

#include "Backend/Store/CodexSessionPanelState.h"

#include <QAbstractListModel>

#include <vector>

class CodexRecentFoldersModel : public QAbstractListModel {
    Q_OBJECT

public:
    // SessionsRole: a list of maps with "id", "title", "path", "isRunning" and "updatedAt"
    // (a date-time, invalid when unknown).
    enum Role { PathRole = Qt::UserRole + 1, NameRole, GitRole, SessionsRole, SessionCountRole };

    explicit CodexRecentFoldersModel(const CodexSessionPanelState &panel, QObject *parent = nullptr);

    // The folder of a row; the row must be valid.
    const CodexSessionPanelState::RecentFolder &folderAt(int row) const { return m_folders.at(size_t(row)); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    void follow();

    const CodexSessionPanelState &m_panel;
    std::vector<CodexSessionPanelState::RecentFolder> m_folders;
};
