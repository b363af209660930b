// The approval requests of the app-server that wait for the user's answer,
// per session in arrival order (approval ids are unique only within a
// session), with the parsing of a request and the payload of an answer.
// Lives on the main thread with the Codex client.
#pragma once

#include "Codex/CodexRecords.h"
#include "Codex/CodexThreads.h"
#include "Codex/CodexToolError.h"
#include "JSON/JSONValue.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CodexApprovalBook {
public:
    // An approval taken out to be answered, with its place to put it back if the answer fails.
    struct Taken {
        CodexPendingApproval approval;
        size_t position = 0;
    };

    static bool isApprovalMethod(std::string_view method);
    static CodexPendingApproval parseRequest(int64_t requestId, const std::string &method, const JSONValue &params);
    // The result of the reply to the request for "approve" or "reject".
    static JSONValue responsePayload(const CodexPendingApproval &approval, const std::string &decision);

    // Adds or replaces the approval of its session and id; returns the replaced one when it came from
    // another request (only the newest request under an id can be answered).
    std::optional<CodexPendingApproval> add(const CodexPendingApproval &approval);
    // The approval with that id, or the session's only one without an id; throws noMatchingApproval.
    Taken take(const std::string &sessionId, const std::optional<std::string> &approvalId);
    // Returns a taken approval to its place unless a newer request took its id meanwhile.
    void putBack(const Taken &taken);
    std::vector<CodexPendingApproval> pending(const std::string &sessionId) const;
    // One "approval:<id>" line per waiting approval, oldest first.
    std::vector<CodexHistoryEntry> historyEntries(const std::string &sessionId) const;
    // Nobody can answer them any more (the app-server is gone).
    void clear();

private:
    std::map<std::string, std::vector<CodexPendingApproval>> m_bySession;
};
