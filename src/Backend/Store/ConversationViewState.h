// The conversation log as a list model (oldest entry first, never shortened) and the
// live transcript of the user's current utterance. Main thread only. Writes follow
// the write rule: an equal list or transcript notifies nobody; a changed list tells
// the views exactly which rows were added or changed.
#pragma once

#include "Backend/Store/ChatMessage.h"

#include <QAbstractListModel>

#include <optional>
#include <string>
#include <vector>

class ConversationViewState : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { IdRole = Qt::UserRole + 1, KindRole, CompletedRole, TextRole, StreamingRole };

    explicit ConversationViewState(QObject *parent = nullptr) : QAbstractListModel(parent) { }

    const std::vector<ChatMessage> &messages() const { return m_messages; }
    void setMessages(std::vector<ChatMessage> messages);
    // Appends a finished entry with a fresh id and returns the id.
    std::string append(ChatMessage::Kind kind, std::string text);
    // Marks every streaming entry finished (notifies only when one was streaming).
    void finishStreaming();

    const std::optional<std::string> &visibleUserTranscript() const { return m_visibleUserTranscript; }
    void setVisibleUserTranscript(std::optional<std::string> text);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void messagesChanged();
    void visibleUserTranscriptChanged();

private:
    std::vector<ChatMessage> m_messages;
    std::optional<std::string> m_visibleUserTranscript;
};
