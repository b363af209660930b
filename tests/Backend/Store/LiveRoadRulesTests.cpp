// The pure rules of the live road: the conversation log's streaming writes, the fatal
// rule and the trace payloads of tool calls, and the text of a Codex notification.
#include "Backend/Store/CodexNotificationFlush.h"
#include "Backend/Store/ConversationLog.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/LiveToolCalls.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Flattens the log into pairs of kind and text, with "…" marking an entry that is still streaming,
// so one comparison checks order, text and streaming state together.
std::vector<std::pair<ChatMessage::Kind, std::string>> entries(const ConversationViewState &conversation)
{
    std::vector<std::pair<ChatMessage::Kind, std::string>> out;
    for (const ChatMessage &message : conversation.messages())
        out.emplace_back(message.kind, message.text + (message.isStreaming ? "…" : ""));
    return out;
}

}  // namespace

TEST(ConversationLogTest, DeltasJoinTheNewestStreamingEntryOfTheirKind)
{
    using Kind = ChatMessage::Kind;
    ConversationViewState conversation;
    // An empty delta must neither open an entry nor set the visible transcript, which would
    // otherwise show a blank bubble.
    ConversationLog::appendUserTranscriptDelta(conversation, "");
    EXPECT_TRUE(conversation.messages().empty());
    EXPECT_EQ(conversation.visibleUserTranscript(), std::nullopt);

    // The deltas of the two speakers alternate. "lo" still joins "hel" although a Gemini entry was
    // added in between, so four deltas give two entries, not four.
    ConversationLog::appendUserTranscriptDelta(conversation, "hel");
    ConversationLog::appendGeminiDelta(conversation, "Hi");
    ConversationLog::appendUserTranscriptDelta(conversation, "lo");
    ConversationLog::appendGeminiDelta(conversation, " there");
    EXPECT_EQ(entries(conversation),
              (std::vector<std::pair<Kind, std::string>>{{Kind::user, "hello…"}, {Kind::gemini, "Hi there…"}}));
    EXPECT_EQ(conversation.visibleUserTranscript(), "hello");

    // The final transcript wins over the deltas and finishes the entry.
    ConversationLog::finishUserTranscript(conversation, "Hello!");
    EXPECT_EQ(conversation.messages()[0].text, "Hello!");
    EXPECT_FALSE(conversation.messages()[0].isStreaming);
    EXPECT_EQ(conversation.visibleUserTranscript(), "Hello!");
    // With no user entry streaming, a final transcript adds nothing; blanks clear the transcript.
    ConversationLog::finishUserTranscript(conversation, "  ");
    EXPECT_EQ(conversation.messages().size(), 2u);
    EXPECT_EQ(conversation.visibleUserTranscript(), std::nullopt);

    // A finished newer user entry is passed over for an older one still streaming.
    conversation.setMessages(
        {ChatMessage{"a", Kind::user, false, "old", true}, ChatMessage{"b", Kind::user, false, "new", false}});
    ConversationLog::appendUserTranscriptDelta(conversation, "+");
    EXPECT_EQ(conversation.messages()[0].text, "old+");
    EXPECT_EQ(conversation.messages().size(), 2u);
}

TEST(ConversationLogTest, AToolCallEntryIsCompletedInPlace)
{
    ConversationViewState conversation;
    // The id returned by append is the only handle for completing this entry later. Empty
    // arguments are written as "none" in the text.
    const std::string id =
        conversation.append(ChatMessage::Kind::toolCall, ConversationLog::toolCallText("codex_status", ""));
    EXPECT_EQ(conversation.messages()[0].text, "Calling tool: codex_status\n\nArgs:\nnone");
    QSignalSpy changed(&conversation, &ConversationViewState::messagesChanged);
    // An unknown id is ignored without a signal. The spy is created after the append, so its count
    // covers this call alone.
    ConversationLog::completeToolCallMessage(conversation, "no-such-id", "x", "", "y");
    EXPECT_EQ(changed.count(), 0);
    ConversationLog::completeToolCallMessage(conversation, id, "codex_status", "", "idle");
    EXPECT_TRUE(conversation.messages()[0].completed);
    EXPECT_EQ(conversation.messages()[0].text, "Tool completed: codex_status\n\nArgs:\nnone\n\nTool result:\nidle");
}

TEST(FatalToolRuleTest, OnlyAnUnusableCodexIsFatal)
{
    // A message of nullopt means that the output is not fatal. An empty string is different: the
    // output is fatal, but brings no text of its own.
    struct Case {
        const char *name;
        std::string output;
        std::optional<std::string> message;
    };
    // Text after "Codex error:" is fatal only when it mentions the app-server, in any case, or
    // says that thread/start or thread/resume returned no thread; the message is that rest,
    // trimmed. JSON is fatal only as an object with the exact status "error" and a boolean true in
    // "fatal", so the text "true" or an enclosing array does not count. An absent message falls
    // back to "Codex tool failed.", while an empty one is kept.
    const std::vector<Case> cases = {
        {"app-server phrase, case kept", "Codex error: Codex App-Server exited.", "Codex App-Server exited."},
        {"thread start", "Codex error:\n thread/start returned no thread \n", "thread/start returned no thread"},
        {"thread resume", "Codex error: thread/resume returned no thread", "thread/resume returned no thread"},
        {"other Codex error", "Codex error: no such session", std::nullopt},
        {"blank Codex error", "Codex error:   ", std::nullopt},
        {"fatal object", R"({"status":"error","fatal":true,"message":"gone"})", "gone"},
        {"fatal object, empty message", R"({"status":"error","fatal":true,"message":""})", ""},
        {"fatal object without message", R"({"status":"error","fatal":true})", "Codex tool failed."},
        {"fatal as text", R"({"status":"error","fatal":"true"})", std::nullopt},
        {"status in another case", R"({"status":"Error","fatal":true})", std::nullopt},
        {"not fatal", R"({"status":"error","fatal":false})", std::nullopt},
        {"array", R"([{"status":"error","fatal":true}])", std::nullopt},
        {"plain text", "All good", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LiveToolCalls::fatalToolErrorMessage(c.output), c.message) << c.name;
}

TEST(ToolLogFieldsTest, PayloadsDescribeCallAndResultWithoutTheirText)
{
    const LiveFunctionCall call{std::nullopt, std::nullopt, "c1", "codex_send_message",
                                R"({"path":"/w","message":"héllo","z":1})"};
    const JSONValue fields = LiveToolCalls::toolCallLogFields(call);
    // The payload lists the argument names in sorted order and gives the message only as a length.
    // Characters and bytes are counted differently: "héllo" has 5 characters, but its "é" takes
    // two bytes in arguments_bytes.
    EXPECT_EQ(fields,
              JSONValue::object({{"call_id", "c1"},
                                 {"arguments_bytes", int64_t(call.arguments.size())},
                                 {"argument_keys", JSONValue::array({"message", "path", "z"})},
                                 {"path", "/w"},
                                 {"message_chars", 5}}));
    EXPECT_EQ(call.arguments.size(), 38u);  // "é" is two bytes

    // Arguments that do not parse leave just the call id and the byte count, 8 for "not json".
    EXPECT_EQ(LiveToolCalls::toolCallLogFields({std::nullopt, std::nullopt, "c2", "x", "not json"}),
              JSONValue::object({{"call_id", "c2"}, {"arguments_bytes", 8}}));
    // Absent values are logged as null, so the keys "status" and "active_session_id" stay in the
    // payload. The history is reduced to its length, 2, and only the path of the active session is
    // copied.
    EXPECT_EQ(LiveToolCalls::toolResultLogFields(call, R"({"history":[1,2],"active_session":{"path":"/p"}})"),
              JSONValue::object({{"call_id", "c1"},
                                 {"output_bytes", 48},
                                 {"status", nullptr},
                                 {"history_count", 2},
                                 {"active_session_id", nullptr},
                                 {"active_path", "/p"}}));
}

TEST(CodexNotificationTextTest, LinesAreSplitTrimmedAndWrapped)
{
    const std::string closing =
        "\n\nUse this as Codex context. Stay silent for routine progress. Briefly tell the user only when Codex "
        "completed, is blocked, asks for approval or a decision, or produced a useful result.";
    // Line breaks inside an entry, U+2028 included, split it, and the lines of all entries run on
    // as one list. Here two entries give four lines, since the blank line is dropped and "  second
    // " is trimmed.
    EXPECT_EQ(CodexNotificationFlush::notificationText({"first\n\n  second  ", "Ran ls\u2028third"}),
              "[Codex]\nfirst\nsecond\nRan ls\nthird" + closing);
    // When only blanks remain the result is empty, with neither the "[Codex]" heading nor the
    // closing advice, so there is no turn made of the frame alone.
    EXPECT_EQ(CodexNotificationFlush::notificationText({" ", "\r\n"}), "");
}
