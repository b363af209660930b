// One entry of the conversation log. A plain value, identified by its id.
#pragma once

#include <string>
#include <string_view>

struct ChatMessage {
    enum class Kind { toolCall, user, gemini, notice, tool, toolError };

    std::string id;  // a fresh UUID per entry
    Kind kind = Kind::notice;
    bool completed = false;  // toolCall only: its result has been recorded
    std::string text;
    bool isStreaming = false;

    // A finished entry with a fresh id.
    static ChatMessage make(Kind kind, std::string text);

    bool operator==(const ChatMessage &other) const
    {
        return id == other.id && kind == other.kind && (kind != Kind::toolCall || completed == other.completed) &&
            text == other.text && isStreaming == other.isStreaming;
    }
};

std::string_view caseName(ChatMessage::Kind kind);
