// Server requests: approval requests wait until a caller answers them; any
// other request is refused at once.
#include "Codex/CodexAppServerClient.h"

#include "Codex/CodexAppServerMethods.h"
#include "Codex/CodexText.h"

#include <algorithm>

using namespace CodexText;

namespace {

// Matches the whole name. handleServerRequest relies on it, since parseApprovalRequest would
// describe an unknown method as a permission request.
bool isApprovalMethod(const std::string &method)
{
    const auto &methods = CodexServerRequest::approvalMethods;
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// Prefers the request's own message, then its code, and falls back to the whole permissions value
// as JSON.
std::string permissionsText(const JSONValue &params)
{
    const JSONValue *member = params["permissions"];
    const JSONValue permissions = member ? *member : JSONValue();
    if (auto message = stringMember(permissions, "message"))
        return *message;
    if (auto code = stringMember(permissions, "code"))
        return *code;
    try {
        const std::string bytes = permissions.jsonData(true);
        return isValidUTF8(bytes) ? bytes : "{}";
    } catch (const JSONEncodingError &) {
        // Used when the value cannot be encoded, so that parsing still yields a summary.
        return "Codex app-server request failed.";
    }
}

}  // namespace

// Builds the record that waits for an answer. It changes no state of the client, so
// handleServerRequest can call it before taking the lock.
CodexPendingApproval CodexAppServerClient::parseApprovalRequest(int64_t requestId, const std::string &method,
                                                                const JSONValue &params)
{
    CodexPendingApproval approval;
    // Tries approvalId, then itemId, then the request number, so even request 15 without either
    // gets an id, "15".
    if (auto id = stringMember(params, "approvalId"))
        approval.approvalId = *id;
    else if (auto itemId = stringMember(params, "itemId"))
        approval.approvalId = *itemId;
    else
        approval.approvalId = std::to_string(requestId);

    std::string summary;
    if (method == CodexServerRequest::commandExecutionApproval) {
        // Without a command the text reads "command `command` requires approval".
        summary = "Codex waitingOnApproval: command `" + trimmedStringMember(params, "command").value_or("command") +
            "` requires approval";
    } else if (method == CodexServerRequest::fileChangeApproval) {
        if (auto root = trimmedStringMember(params, "grantRoot"))
            summary = "Codex waitingOnApproval: file changes under " + *root + " require approval";
        else
            summary = "Codex waitingOnApproval: file changes require approval";
    } else {
        summary = "Codex waitingOnApproval: permission request requires approval (" + permissionsText(params) + ")";
    }
    if (auto reason = trimmedStringMember(params, "reason")) {
        // The cut applies above 180 characters: 250 become 179 plus three dots.
        const std::string shown = characterCount(*reason) > 180 ? characterPrefix(*reason, 179) + "..." : *reason;
        summary += ". Reason: " + shown;
    }
    if (auto cwd = trimmedStringMember(params, "cwd"))
        summary += ". cwd: " + *cwd;
    summary += ". approval_id: " + approval.approvalId;

    // Needed to address the reply later; the approval id may be a different value.
    approval.requestId = requestId;
    approval.method = method;
    // handleServerRequest has already refused requests without a threadId, so the empty fallback
    // does not arise from there.
    approval.sessionId = stringMember(params, "threadId").value_or("");
    approval.turnId = stringMember(params, "turnId");
    approval.itemId = stringMember(params, "itemId");
    approval.summary = std::move(summary);
    approval.params = params;
    return approval;
}

// The shape of the answer depends on the method: command and file change requests get a decision
// word, permission requests get the granted permissions with scope "turn".
JSONValue CodexAppServerClient::approvalResponsePayload(const CodexPendingApproval &approval,
                                                        const std::string &decision)
{
    // Any other string means reject, so respondToApproval normalizes the decision before it gets
    // here.
    const bool approve = decision == "approve";
    if (approval.method == CodexServerRequest::commandExecutionApproval ||
        approval.method == CodexServerRequest::fileChangeApproval)
        return JSONValue::object({{"decision", approve ? "accept" : "decline"}});
    // An empty permissions object is how a permission request is turned down.
    if (!approve)
        return JSONValue::object({{"permissions", JSONValue(JSONValue::Object{})}, {"scope", "turn"}});
    // Grants what the stored request asked for, unchanged.
    const JSONValue *permissions = approval.params["permissions"];
    return JSONValue::object(
        {{"permissions", permissions ? *permissions : JSONValue(JSONValue::Object{})}, {"scope", "turn"}});
}

// Best effort: an exception from the write is swallowed, so refusing a request does not interrupt
// the handling of messages.
void CodexAppServerClient::writeErrorReply(int64_t requestId, int code, const std::string &message)
{
    try {
        writeMessage(JSONValue::object(
            {{"error", JSONValue::object({{"code", code}, {"message", message}})}, {"id", requestId}}));
    } catch (...) {
    }
}

// Refuses what it cannot serve, stores an approval request, then declines the one it replaced and
// announces the change. The reply to the stored request is written later by respondToApproval.
void CodexAppServerClient::handleServerRequest(int64_t requestId, const std::string &method, const JSONValue &params)
{
    if (!isApprovalMethod(method)) {
        // -32601 is the JSON-RPC code for an unknown method, and -32602 below the one for invalid
        // parameters.
        writeErrorReply(requestId, -32601, "Unsupported server request: " + method);
        return;
    }
    const auto threadId = stringMember(params, "threadId");
    // Approvals are looked up by session, so one without a threadId could not be answered and is
    // refused at once.
    if (!threadId) {
        writeErrorReply(requestId, -32602, "Approval request is missing threadId.");
        return;
    }
    CodexPendingApproval approval = parseApprovalRequest(requestId, method, params);
    std::optional<CodexPendingApproval> superseded;
    {
        // The lock covers both containers and the history line, and is released before anything is
        // written or emitted.
        std::lock_guard lock(m_lock);
        // The session is part of the key because the same approval id may occur in two sessions.
        const ApprovalKey key{*threadId, approval.approvalId};
        if (auto it = m_pendingApprovals.find(key); it != m_pendingApprovals.end()) {
            // A repeat with the same request number replaces the record but must not be declined,
            // as that would answer the request still waiting.
            if (it->second.requestId != requestId)
                superseded = it->second;
            // The session's id list already holds this id, so it is not added again and the
            // approval keeps its place.
            it->second = approval;
        } else {
            // The two containers change together: the map holds the records, the list holds each
            // session's order of arrival.
            m_pendingApprovals.emplace(key, approval);
            m_pendingApprovalsBySession[*threadId].push_back(approval.approvalId);
        }
        recordHistoryLine(*threadId, "approval:" + approval.approvalId, approval.summary);
    }
    // Only the newest request under one id can be answered later: decline the older one so its
    // turn does not wait forever.
    if (superseded) {
        // If request 9 replaced request 7, then 7 gets the rejection here and 9 stays waiting. A
        // failed write is ignored and leaves 9 stored.
        try {
            writeMessage(JSONValue::object(
                {{"id", superseded->requestId}, {"result", approvalResponsePayload(*superseded, "reject")}}));
        } catch (...) {
        }
    }
    // Carries no text; the summary is already in the history line.
    emitEvent(CodexSessionEvent{
        .sessionId = *threadId, .line = "", .isImportant = false, .kind = std::string(codexDirtyEventKind)});
}

QCoro::Task<CodexPendingApproval> CodexAppServerClient::respondToApproval(std::string sessionId, std::string decision,
                                                                          std::optional<std::string> approvalId)
{
    auto self = shared_from_this();
    // Blanks and case are dropped, so " REJECT " passes the check below.
    const std::string normalized = lowercased(trimmed(decision));
    if (normalized != "approve" && normalized != "reject")
        throw CodexToolError::invalidArguments("`decision` must be approve or reject.");

    // Found and taken out in one step: two answers at once cannot both write a reply.
    CodexPendingApproval approval;
    // The approval's index in its session's list, kept so that a failed answer can restore the
    // order.
    size_t position = 0;
    {
        // The check for a dead app-server and the removal share one lock, so the state cannot
        // change between them.
        std::lock_guard lock(m_lock);
        if (m_terminalError)
            throw *m_terminalError;
        std::optional<std::string> id = approvalId;
        auto list = m_pendingApprovalsBySession.find(sessionId);
        // A missing id is filled in when the session has exactly one approval waiting; with none
        // or several it stays empty and the lookup fails.
        if (!id && list != m_pendingApprovalsBySession.end() && list->second.size() == 1)
            id = list->second.front();
        auto it = id ? m_pendingApprovals.find({sessionId, *id}) : m_pendingApprovals.end();
        if (it == m_pendingApprovals.end())
            throw CodexToolError::noMatchingApproval();
        // Copied before erase destroys the record.
        approval = it->second;
        m_pendingApprovals.erase(it);
        if (list != m_pendingApprovalsBySession.end()) {
            auto &ids = list->second;
            auto where = std::find(ids.begin(), ids.end(), approval.approvalId);
            // Must be read before the removal below, after which the id's place is lost.
            position = size_t(where - ids.begin());
            ids.erase(std::remove(ids.begin(), ids.end(), approval.approvalId), ids.end());
            // An emptied list is dropped, so the map has no entries for sessions with nothing
            // waiting.
            if (ids.empty())
                m_pendingApprovalsBySession.erase(list);
        }
    }

    // Undoes the removal after a failed write. It takes m_lock itself, so it is called where the
    // lock is not held.
    auto putBack = [&] {
        std::lock_guard lock(m_lock);
        // With the app-server gone nobody could answer the approval, so it is not restored.
        if (m_terminalError)
            return;
        const ApprovalKey key{sessionId, approval.approvalId};
        // A newer request took the id during the write; it stays, and the old one is dropped.
        if (m_pendingApprovals.contains(key))
            return;
        m_pendingApprovals.emplace(key, approval);
        auto &ids = m_pendingApprovalsBySession[sessionId];
        // The saved index is capped by the current length: position 2 in a list that has shrunk to
        // one id becomes 1, the end.
        ids.insert(ids.begin() + ptrdiff_t(std::min(position, ids.size())), approval.approvalId);
    };

    std::exception_ptr failure;
    OneShot<> written;
    try {
        written = writeMessage(
            JSONValue::object({{"id", approval.requestId}, {"result", approvalResponsePayload(approval, normalized)}}));
    } catch (...) {
        // Stored rather than handled here, since a catch handler cannot co_await and both kinds of
        // failure share the cleanup below.
        failure = std::current_exception();
    }
    // If writeMessage threw, `written` belongs to no write and must not be waited for.
    if (!failure) {
        try {
            // No lock is held here, so other requests and answers can go on while this coroutine
            // is suspended.
            co_await written.wait();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // Restored before the exception leaves, so the caller can try again with the same id.
        putBack();
        std::rethrow_exception(failure);
    }

    const std::string line =
        (normalized == "approve" ? "Approval approved: " : "Approval rejected: ") + approval.approvalId;
    {
        // The lock is taken anew for the history, as in handleServerRequest, and released before
        // the event goes out.
        std::lock_guard lock(m_lock);
        recordHistoryLine(sessionId, "approval-response:" + approval.approvalId, line);
    }
    emitEvent(CodexSessionEvent{
        .sessionId = sessionId, .line = line, .isImportant = false, .kind = std::string(codexProgressEventKind)});
    co_return approval;
}

QCoro::Task<std::vector<CodexPendingApproval>> CodexAppServerClient::pendingApprovals(std::string sessionId)
{
    std::vector<CodexPendingApproval> approvals;
    {
        std::lock_guard lock(m_lock);
        // The list gives the order and the map the records; an id without a record is skipped. An
        // unknown session yields an empty result.
        if (auto list = m_pendingApprovalsBySession.find(sessionId); list != m_pendingApprovalsBySession.end())
            for (const auto &id : list->second)
                if (auto it = m_pendingApprovals.find({sessionId, id}); it != m_pendingApprovals.end())
                    approvals.push_back(it->second);
    }
    co_return approvals;
}
