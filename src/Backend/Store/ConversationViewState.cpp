/*
 * Holds the log's rows and turns writes into Qt model signals. Bulk writes go through setMessages,
 * which compares the new list with the held one and reports changed rows before added ones;
 * finishStreaming hands it an edited copy, while append adds its single row directly. Views read
 * back through rowCount and data, so m_messages has to match what was announced whenever a signal
 * goes out.
 */
#include "Backend/Store/ConversationViewState.h"

#include <algorithm>

void ConversationViewState::setMessages(std::vector<ChatMessage> messages)
{
    if (messages == m_messages)
        return;
    const size_t common = std::min(messages.size(), m_messages.size());
    if (messages.size() < m_messages.size()) {
        // Nothing in the system shortens the log; a shorter list is a plain replacement.
        beginResetModel();
        m_messages = std::move(messages);
        endResetModel();
        emit messagesChanged();
        return;
    }
    // Rows changed in place first, then rows added at the end.
    size_t firstChanged = common, lastChanged = 0;
    for (size_t i = 0; i < common; ++i) {
        if (!(messages[i] == m_messages[i])) {
            firstChanged = std::min(firstChanged, i);
            lastChanged = i;
        }
    }
    const size_t oldSize = m_messages.size();
    // The new rows are held back so that m_messages still has its old length when dataChanged goes
    // out; it may grow only between beginInsertRows and endInsertRows. The resize then drops the
    // moved-from leftovers.
    std::vector<ChatMessage> appended(std::make_move_iterator(messages.begin() + qsizetype(oldSize)),
                                      std::make_move_iterator(messages.end()));
    messages.resize(oldSize);
    m_messages = std::move(messages);
    // One signal spans the first to the last changed row, unchanged ones between included: changes
    // in rows 2 and 5 are reported as 2 to 5. Without a change firstChanged still equals common.
    if (firstChanged < common)
        emit dataChanged(index(int(firstChanged)), index(int(lastChanged)));
    if (!appended.empty()) {
        // Both bounds are inclusive: growing from 3 to 5 entries announces rows 3 to 4.
        beginInsertRows({}, int(oldSize), int(oldSize + appended.size() - 1));
        std::move(appended.begin(), appended.end(), std::back_inserter(m_messages));
        endInsertRows();
    }
    emit messagesChanged();
}

std::string ConversationViewState::append(ChatMessage::Kind kind, std::string text)
{
    ChatMessage message = ChatMessage::make(kind, std::move(text));
    std::string id = message.id;
    const int row = int(m_messages.size());
    beginInsertRows({}, row, row);
    m_messages.push_back(std::move(message));
    endInsertRows();
    emit messagesChanged();
    return id;
}

void ConversationViewState::finishStreaming()
{
    // Clearing the flags in m_messages itself would leave setMessages no difference to find, and
    // the views would not be told.
    std::vector<ChatMessage> messages = m_messages;
    for (ChatMessage &message : messages)
        message.isStreaming = false;
    setMessages(std::move(messages));
}

void ConversationViewState::setVisibleUserTranscript(std::optional<std::string> text)
{
    if (text == m_visibleUserTranscript)
        return;
    m_visibleUserTranscript = std::move(text);
    emit visibleUserTranscriptChanged();
}

int ConversationViewState::rowCount(const QModelIndex &parent) const
{
    // The list is flat: only the invalid root index has children.
    return parent.isValid() ? 0 : int(m_messages.size());
}

QVariant ConversationViewState::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || size_t(index.row()) >= m_messages.size())
        return {};
    const ChatMessage &message = m_messages[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case TextRole:
        return QString::fromStdString(message.text);
    case IdRole:
        return QString::fromStdString(message.id);
    case KindRole:
        return QString::fromUtf8(caseName(message.kind).data(), qsizetype(caseName(message.kind).size()));
    case CompletedRole:
        return message.completed;
    case StreamingRole:
        return message.isStreaming;
    default:
        return {};
    }
}

QHash<int, QByteArray> ConversationViewState::roleNames() const
{
    return {{IdRole, "id"},
            {KindRole, "kind"},
            {CompletedRole, "completed"},
            {TextRole, "text"},
            {StreamingRole, "isStreaming"}};
}
