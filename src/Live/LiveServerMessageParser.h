// Turns the live service's messages into LiveEvent values: keeps the draft of
// the response in progress, the latest resumption handle and the names of the
// tools the model called. Pure: no socket, no trace, no clock; nothing a server
// sends makes it fail. Lives on the thread of its session (the main thread).
#pragma once

#include "JSON/JSONValue.h"
#include "Live/LiveEvent.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

class LiveServerMessageParser {
public:
    // An announced disconnect ("goAway").
    struct GoAway {
        // The announced time left in seconds, when readable.
        std::optional<double> timeLeft;
        // When to reconnect: 5 s before the announced end, so the new socket is up before the old one goes.
        double reconnectDelaySeconds = 0;
        // Events of the same message that come before it.
        size_t afterEvents = 0;
    };
    struct Result {
        std::vector<LiveEvent> events;
        std::optional<GoAway> goAway;
        // The message answered a setup.
        bool setupComplete = false;
    };

    // Never fails; a message that is not an object gives nothing.
    Result parse(const JSONValue &message);

    // Starts a response the client asked for, replacing any draft; its "gemini_" id.
    std::string beginResponse();

    // The function name of a call the model made, if it announced one with that id.
    std::optional<std::string> toolCallName(const std::string &callId) const;
    const std::optional<std::string> &resumptionHandle() const { return m_resumptionHandle; }

private:
    struct ResponseDraft {
        std::string id;
        std::string inputTranscript;
        std::string outputText;
        std::optional<JSONValue> pendingUsage;
    };
    struct CompletedResponse {
        std::string id;
        std::string inputTranscript;
        std::string outputText;
        std::optional<LiveUsage> usage;
    };

    void handleResumptionUpdate(const JSONValue &update, Result &out);
    void handleToolCall(const JSONValue &toolCall, Result &out);
    void handleServerContent(const JSONValue &content, Result &out);
    ResponseDraft &draft();
    std::string currentResponseId() const;
    CompletedResponse finishResponse();

    std::optional<ResponseDraft> m_response;
    std::optional<std::string> m_resumptionHandle;
    std::map<std::string, std::string> m_toolCallNames;
};
