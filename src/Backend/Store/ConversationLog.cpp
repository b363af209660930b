/*
 * Edits the conversation's message list as transcripts, replies and tool results arrive. Deltas
 * grow the newest streaming entry of their kind or start one, and the finished user transcript
 * closes it. Each edit copies the list, changes the copy and hands it back through setMessages.
 */
#include "Backend/Store/ConversationLog.h"

#include "Backend/Store/ConversationViewState.h"

#include <QString>

namespace {

// Index of the newest entry of this kind that is still streaming, or -1.
int newestStreaming(const std::vector<ChatMessage> &messages, ChatMessage::Kind kind)
{
    for (int i = int(messages.size()) - 1; i >= 0; --i)
        if (messages[size_t(i)].kind == kind && messages[size_t(i)].isStreaming)
            return i;
    return -1;
}

// Kinds are matched separately, so speakers may overlap: with a streaming user entry "Hel"
// followed by a streaming gemini entry, the user delta "lo" still completes "Hello" in the older
// entry.
void appendStreamingDelta(ConversationViewState &conversation, ChatMessage::Kind kind, const std::string &text)
{
    std::vector<ChatMessage> messages = conversation.messages();
    const int index = newestStreaming(messages, kind);
    if (index >= 0) {
        messages[size_t(index)].text += text;
    } else {
        ChatMessage message = ChatMessage::make(kind, text);
        message.isStreaming = true;
        messages.push_back(std::move(message));
    }
    conversation.setMessages(std::move(messages));
}

std::string_view argumentsOrNone(std::string_view arguments)
{
    return arguments.empty() ? std::string_view("none") : arguments;
}

}  // namespace

namespace ConversationLog {

void appendUserTranscriptDelta(ConversationViewState &conversation, const std::string &text)
{
    if (text.empty())
        return;
    conversation.setVisibleUserTranscript(conversation.visibleUserTranscript().value_or(std::string()) + text);
    appendStreamingDelta(conversation, ChatMessage::Kind::user, text);
}

// The final text replaces the collected deltas instead of adding to them. A blank one, such as two
// spaces, hides the visible transcript but still closes the streaming entry.
void finishUserTranscript(ConversationViewState &conversation, const std::string &text)
{
    const bool blank = QString::fromStdString(text).trimmed().isEmpty();
    conversation.setVisibleUserTranscript(blank ? std::nullopt : std::optional<std::string>(text));
    std::vector<ChatMessage> messages = conversation.messages();
    const int index = newestStreaming(messages, ChatMessage::Kind::user);
    // Without a streaming entry the list stays as it is; the visible transcript has already been
    // updated.
    if (index < 0)
        return;
    messages[size_t(index)].text = text;
    messages[size_t(index)].isStreaming = false;
    conversation.setMessages(std::move(messages));
}

void appendGeminiDelta(ConversationViewState &conversation, const std::string &text)
{
    if (text.empty())
        return;
    appendStreamingDelta(conversation, ChatMessage::Kind::gemini, text);
}

std::string toolCallText(std::string_view name, std::string_view arguments)
{
    return "Calling tool: " + std::string(name) + "\n\nArgs:\n" + std::string(argumentsOrNone(arguments));
}

// Rewrites the entry with this id in place, so it keeps its position; an unknown id changes
// nothing.
void completeToolCallMessage(ConversationViewState &conversation, const std::string &id, std::string_view name,
                             std::string_view arguments, std::string_view output)
{
    std::vector<ChatMessage> messages = conversation.messages();
    for (ChatMessage &message : messages) {
        if (message.id != id)
            continue;
        message.kind = ChatMessage::Kind::toolCall;
        message.completed = true;
        message.text = "Tool completed: " + std::string(name) + "\n\nArgs:\n" +
            std::string(argumentsOrNone(arguments)) + "\n\nTool result:\n" + std::string(output);
        conversation.setMessages(std::move(messages));
        // The loop must end here, because the list it walks has just been moved away.
        return;
    }
}

}  // namespace ConversationLog
