// The writes of the conversation log beyond a plain append: the user's live
// transcript, the model's streamed answer and the completion of a tool call's entry.
// Each goes through the view state's write rule. Main thread only.
#pragma once

#include <string>
#include <string_view>

class ConversationViewState;

namespace ConversationLog {

void appendUserTranscriptDelta(ConversationViewState &conversation, const std::string &text);
// The final transcript replaces the streamed deltas of the newest streaming user entry.
void finishUserTranscript(ConversationViewState &conversation, const std::string &text);
void appendGeminiDelta(ConversationViewState &conversation, const std::string &text);
// "Calling tool: " / "Tool completed: " + name + "\n\nArgs:\n" + arguments or "none" (+ result).
std::string toolCallText(std::string_view name, std::string_view arguments);
void completeToolCallMessage(ConversationViewState &conversation, const std::string &id, std::string_view name,
                             std::string_view arguments, std::string_view output);

}  // namespace ConversationLog
