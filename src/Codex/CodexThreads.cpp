/*
 * Turns an app-server thread object into the records the client keeps: a state word, a session
 * summary and a list of history lines. Both the summary and the history walk the thread's turns
 * and let itemHistoryLine decide which items show a line. The summary searches from the last turn
 * backwards, while the history goes forwards. Missing members fall back to defaults instead of
 * failing.
 */
#include "Codex/CodexThreads.h"

#include "Codex/CodexHistoryLines.h"
#include "Codex/CodexText.h"

using namespace CodexText;
using namespace CodexHistoryLines;

std::string CodexThreads::threadState(const JSONValue *status)
{
    // A missing status or one without a text type counts as idle; unknown types pass through
    // unchanged, so callers can meet other words than "running" and "idle".
    if (!status)
        return "idle";
    const auto type = stringMember(*status, "type");
    if (!type)
        return "idle";
    if (*type == "active")
        return "running";
    if (*type == "idle" || *type == "notLoaded")
        return "idle";
    return *type;
}

CodexSessionSummary CodexThreads::threadSummary(const JSONValue &thread)
{
    CodexSessionSummary summary;
    summary.sessionId = stringMember(thread, "id").value_or(stringMember(thread, "sessionId").value_or("unknown"));
    // A name wins even when it is empty; the preview gives only its first line.
    if (auto name = stringMember(thread, "name"))
        summary.title = *name;
    else if (auto preview = stringMember(thread, "preview"))
        summary.title = firstLine(*preview);
    else
        summary.title = "Untitled";
    summary.path = stringMember(thread, "cwd").value_or("");
    summary.state = threadState(thread["status"]);
    if (hasNumberMember(thread, "updatedAt"))
        if (auto seconds = wholeNumberMember(thread, "updatedAt"))
            summary.updatedAt = JSONDate(std::chrono::seconds(*seconds));

    const JSONValue::Array *turns = arrayMember(thread, "turns");
    if (turns) {
        // Turns are taken as oldest first, so the reverse walk meets the newest running turn
        // first.
        for (auto it = turns->rbegin(); it != turns->rend(); ++it)
            if (stringMember(*it, "status") == "inProgress") {
                summary.activeTurnId = stringMember(*it, "id");
                break;
            }
        // Digest of the newest turn that yields any line.
        for (auto it = turns->rbegin(); it != turns->rend(); ++it) {
            std::vector<std::string> userLines;
            std::vector<std::string> otherLines;
            if (const auto *items = arrayMember(*it, "items"))
                for (const JSONValue &item : *items)
                    if (auto line = itemHistoryLine(item)) {
                        // The prefix "User: " has six characters and tells prompts apart from the
                        // other lines; it is cut off here.
                        if (line->starts_with("User: "))
                            userLines.push_back(line->substr(6));
                        else
                            otherLines.push_back(*line);
                    }
            if (userLines.empty() && otherLines.empty())
                continue;
            if (!userLines.empty())
                summary.lastUserPrompt = compactText(userLines.back(), 180);
            if (!otherLines.empty()) {
                const size_t from = otherLines.size() > 4 ? otherLines.size() - 4 : 0;
                summary.lastResult = compactText(
                    join(std::vector<std::string>(otherLines.begin() + ptrdiff_t(from), otherLines.end()), "; "), 320);
            }
            // The status belongs to the turn the digest came from, which can be an older one than
            // the active turn when that one shows no line yet.
            summary.lastTurnStatus = stringMember(*it, "status");
            break;
        }
    }
    return summary;
}

std::vector<CodexHistoryEntry> CodexThreads::threadHistoryEntries(const JSONValue &thread)
{
    std::vector<CodexHistoryEntry> entries;
    const auto *turns = arrayMember(thread, "turns");
    if (!turns)
        return entries;
    for (size_t t = 0; t < turns->size(); ++t) {
        const auto *items = arrayMember((*turns)[t], "items");
        if (!items)
            continue;
        for (size_t i = 0; i < items->size(); ++i) {
            const JSONValue &item = (*items)[i];
            auto line = itemHistoryLine(item);
            if (!line)
                continue;
            auto id = stringMember(item, "id");
            // Items without an id are named by position, for example "turn:0:item:2". The indexes
            // count skipped items too, so the name does not depend on which items show a line.
            entries.push_back({id ? *id : "turn:" + std::to_string(t) + ":item:" + std::to_string(i), *line, 1});
        }
    }
    return entries;
}
