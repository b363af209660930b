/*
 * Turns approval requests into records with a readable summary, holds them per session until they
 * are answered, and builds the answers. A request goes through parseRequest and add; an answer
 * goes through take and responsePayload, with putBack if it could not be delivered. The map of
 * sessions is the state they share, and take drops a session's list once it is empty. There is no
 * lock, so calls must not overlap between threads.
 */
#include "Codex/CodexApprovalBook.h"

#include "Codex/CodexAppServerMethods.h"
#include "Codex/CodexText.h"

#include <algorithm>

using namespace CodexText;

namespace {

// Picks the text shown for a permission request: its message, else its code, else the permissions
// as JSON.
std::string permissionsText(const JSONValue &params)
{
    const JSONValue *member = params["permissions"];
    // A missing member becomes a default value, so the steps below need no null check.
    const JSONValue permissions = member ? *member : JSONValue();
    if (auto message = stringMember(permissions, "message"))
        return *message;
    if (auto code = stringMember(permissions, "code"))
        return *code;
    try {
        const std::string bytes = permissions.jsonData(true);
        // Bytes that are not valid UTF-8 are replaced, so the summary stays valid text.
        return isValidUTF8(bytes) ? bytes : "{}";
    } catch (const JSONEncodingError &) {
        return "Codex app-server request failed.";
    }
}

}  // namespace

CodexPendingApproval CodexApprovalBook::parseRequest(int64_t requestId, const std::string &method,
                                                     const JSONValue &params)
{
    CodexPendingApproval approval;
    // The id falls back from approvalId to itemId to the request number: request 42 with neither
    // is filed as "42".
    if (auto id = stringMember(params, "approvalId"))
        approval.approvalId = *id;
    else if (auto itemId = stringMember(params, "itemId"))
        approval.approvalId = *itemId;
    else
        approval.approvalId = std::to_string(requestId);

    std::string summary;
    if (method == CodexServerRequest::commandExecutionApproval) {
        summary = "Codex waitingOnApproval: command `" + trimmedStringMember(params, "command").value_or("command") +
            "` requires approval";
    } else if (method == CodexServerRequest::fileChangeApproval) {
        if (auto root = trimmedStringMember(params, "grantRoot"))
            summary = "Codex waitingOnApproval: file changes under " + *root + " require approval";
        else
            summary = "Codex waitingOnApproval: file changes require approval";
    } else {
        // Takes every method other than the two above, so callers should check isApprovalMethod
        // first.
        summary = "Codex waitingOnApproval: permission request requires approval (" + permissionsText(params) + ")";
    }
    if (auto reason = trimmedStringMember(params, "reason")) {
        // A reason of 180 characters is shown whole; one of 200 is cut to 179 and three dots, 182
        // in all.
        const std::string shown = characterCount(*reason) > 180 ? characterPrefix(*reason, 179) + "..." : *reason;
        summary += ". Reason: " + shown;
    }
    if (auto cwd = trimmedStringMember(params, "cwd"))
        summary += ". cwd: " + *cwd;
    // Put last and in every summary, so the reader can name the approval when answering.
    summary += ". approval_id: " + approval.approvalId;

    approval.requestId = requestId;
    approval.method = method;
    // A request without a threadId is filed under the empty session id.
    approval.sessionId = stringMember(params, "threadId").value_or("");
    approval.turnId = stringMember(params, "turnId");
    approval.itemId = stringMember(params, "itemId");
    approval.summary = std::move(summary);
    // Kept because responsePayload reads the requested permissions again when the answer is built.
    approval.params = params;
    return approval;
}

// Compares exactly: anything but "approve" counts as a rejection, so the decision must be
// normalized beforehand.
JSONValue CodexApprovalBook::responsePayload(const CodexPendingApproval &approval, const std::string &decision)
{
    const bool approve = decision == "approve";
    if (approval.method == CodexServerRequest::commandExecutionApproval ||
        approval.method == CodexServerRequest::fileChangeApproval)
        return JSONValue::object({{"decision", approve ? "accept" : "decline"}});
    // A permission request has no decline word here; it is rejected by granting an empty set.
    if (!approve)
        return JSONValue::object({{"permissions", JSONValue(JSONValue::Object{})}, {"scope", "turn"}});
    // Approval grants the permissions as they were asked for, or an empty set if the request named
    // none.
    const JSONValue *permissions = approval.params["permissions"];
    return JSONValue::object(
        {{"permissions", permissions ? *permissions : JSONValue(JSONValue::Object{})}, {"scope", "turn"}});
}

bool CodexApprovalBook::isApprovalMethod(std::string_view method)
{
    const auto &methods = CodexServerRequest::approvalMethods;
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

std::optional<CodexPendingApproval> CodexApprovalBook::add(const CodexPendingApproval &approval)
{
    std::optional<CodexPendingApproval> superseded;
    // Creates the list when this is the session's first approval.
    auto &list = m_bySession[approval.sessionId];
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const CodexPendingApproval &a) { return a.approvalId == approval.approvalId; });
    if (it == list.end()) {
        list.push_back(approval);
        return superseded;
    }
    // Copied before it is overwritten. If request 9 arrives under the id of request 7, 7 is
    // returned and 9 takes its place in the order; a repeat of request 7 returns nothing.
    if (it->requestId != approval.requestId)
        superseded = *it;
    *it = approval;
    return superseded;
}

CodexApprovalBook::Taken CodexApprovalBook::take(const std::string &sessionId,
                                                 const std::optional<std::string> &approvalId)
{
    // Uses find, because operator[] would leave an empty list behind for an unknown session.
    auto list = m_bySession.find(sessionId);
    if (list == m_bySession.end())
        throw CodexToolError::noMatchingApproval();
    auto &approvals = list->second;
    auto it = approvals.end();
    // Without an id the choice must be clear: one waiting approval is taken, while two make the
    // call throw.
    if (approvalId)
        it = std::find_if(approvals.begin(), approvals.end(),
                          [&](const CodexPendingApproval &a) { return a.approvalId == *approvalId; });
    else if (approvals.size() == 1)
        it = approvals.begin();
    if (it == approvals.end())
        throw CodexToolError::noMatchingApproval();
    // Record and position are saved first, as erase invalidates the iterator.
    Taken taken{*it, size_t(it - approvals.begin())};
    approvals.erase(it);
    if (approvals.empty())
        m_bySession.erase(list);
    return taken;
}

void CodexApprovalBook::putBack(const Taken &taken)
{
    // Creates the list again if take removed it with its last approval.
    auto &approvals = m_bySession[taken.approval.sessionId];
    for (const auto &approval : approvals)
        if (approval.approvalId == taken.approval.approvalId)
            return;  // a newer request under the same id arrived meanwhile
    // The list may have shrunk meanwhile: if b was taken from position 1 of a, b, c and the others
    // were answered since, it goes in at 0.
    approvals.insert(approvals.begin() + ptrdiff_t(std::min(taken.position, approvals.size())), taken.approval);
}

// Returns a copy, so callers can keep it while the book changes.
std::vector<CodexPendingApproval> CodexApprovalBook::pending(const std::string &sessionId) const
{
    auto list = m_bySession.find(sessionId);
    return list == m_bySession.end() ? std::vector<CodexPendingApproval>{} : list->second;
}

std::vector<CodexHistoryEntry> CodexApprovalBook::historyEntries(const std::string &sessionId) const
{
    std::vector<CodexHistoryEntry> entries;
    if (auto list = m_bySession.find(sessionId); list != m_bySession.end())
        for (const auto &approval : list->second)
            entries.push_back({"approval:" + approval.approvalId, approval.summary, 1});
    return entries;
}

// Drops the records without sending a reply for them.
void CodexApprovalBook::clear()
{
    m_bySession.clear();
}
