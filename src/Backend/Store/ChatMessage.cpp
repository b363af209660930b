/*
 * Builds finished log entries and gives each kind a text name spelled like its enumerator.
 */
#include "Backend/Store/ChatMessage.h"

#include "Trace/LiveTrace.h"

ChatMessage ChatMessage::make(Kind kind, std::string text)
{
    // The values follow the field order: the first false is completed, the last is isStreaming.
    return ChatMessage{makeUUIDString(), kind, false, std::move(text), false};
}

std::string_view caseName(ChatMessage::Kind kind)
{
    switch (kind) {
    case ChatMessage::Kind::toolCall:
        return "toolCall";
    case ChatMessage::Kind::user:
        return "user";
    case ChatMessage::Kind::gemini:
        return "gemini";
    case ChatMessage::Kind::notice:
        return "notice";
    case ChatMessage::Kind::tool:
        return "tool";
    case ChatMessage::Kind::toolError:
        return "toolError";
    }
    return "notice";
}
