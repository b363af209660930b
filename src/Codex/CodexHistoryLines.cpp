// The one-line texts of items and finished turns. Their prefixes ("Ran ",
// "Codex: ", ...) are read back by the Codex panel: keep their spelling.
#include "Codex/CodexHistoryLines.h"

#include "Codex/CodexText.h"

#include <QString>

using namespace CodexText;

namespace {

// Turns JSON items into short display lines, choosing the wording by item type. itemHistoryLine is
// the entry for stored items: it tries itemToolLine first, then the message types, whose text is
// found by userMessageText or itemMessageText and mostly shortened by compactText.
// turnCompletedLine words the end of a turn from its text or status. The functions keep no state
// between calls, and an item that yields no line is reported as an empty optional, which callers
// skip.
std::optional<int64_t> itemDuration(const JSONValue &item, std::optional<int64_t> fallback)
{
    // A numeric durationMs on the item decides, whatever wholeNumberMember makes of it; the
    // fallback applies only when there is no such number.
    if (hasNumberMember(item, "durationMs"))
        return wholeNumberMember(item, "durationMs");
    return fallback;
}

// Blank values are passed over, so {"text": " ", "message": "Done"} gives "Done" for these two
// keys. firstPresentString would stop at the blank text.
std::optional<std::string> firstNonBlankString(const JSONValue &v, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
        if (auto s = stringMember(v, key); s && !isBlank(*s))
            return s;
    return std::nullopt;
}

std::optional<std::string> firstPresentString(const JSONValue &v, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
        if (auto s = stringMember(v, key))
            return s;
    return std::nullopt;
}

// Has no line for an unfinished action, and itemToolLine returns that none directly, so a running
// read, search or listing shows nothing instead of "Run ...".
std::optional<std::string> explorationLine(const JSONValue &item, const JSONValue &action, bool completed)
{
    if (!completed)
        return std::nullopt;
    const auto type = stringMember(action, "type").value_or("");
    if (type == "read") {
        auto path = stringMember(action, "path");
        if (!path)
            return std::nullopt;
        return "Read " + CodexHistoryLines::shortDisplayPath(*path);
    }
    if (type == "search") {
        auto query = firstPresentString(action, {"query", "command"});
        // The command of the whole item stands in when the action names neither a query nor a
        // command.
        if (!query)
            query = stringMember(item, "command");
        return "Searched for " + query.value_or("");
    }
    // listFiles
    auto path = stringMember(action, "path");
    if (!path)
        path = stringMember(item, "cwd");
    return "Listed " + CodexHistoryLines::shortDisplayPath(path.value_or("."));
}

// Accepts a plain string or an array that may mix strings with objects; other JSON gives none.
// Elements without usable text are skipped, and the remaining pieces keep their order, one per
// line.
std::optional<std::string> contentText(const JSONValue &content)
{
    if (const std::string *s = content.stringValue())
        return *s;
    const JSONValue::Array *array = content.arrayValue();
    if (!array)
        return std::nullopt;
    std::vector<std::string> pieces;
    for (const JSONValue &element : *array) {
        if (const std::string *s = element.stringValue())
            pieces.push_back(*s);
        else if (auto t = firstNonBlankString(element, {"text", "content", "transcript"}))
            pieces.push_back(*t);
    }
    if (pieces.empty())
        return std::nullopt;
    return join(pieces, "\n");
}

}  // namespace

// Runs of whitespace, line breaks included, become single spaces before the length is measured, so
// the limit applies to what is shown. Text that is empty after this gives none.
std::optional<std::string> CodexHistoryLines::compactText(const std::optional<std::string> &text, int64_t limit)
{
    if (!text)
        return std::nullopt;
    std::string compact = join(whitespaceWords(*text), " ");
    if (compact.empty())
        return std::nullopt;
    const size_t count = characterCount(compact);
    if (limit < 0)
        limit = 0;
    if (count <= size_t(limit))
        return compact;
    if (limit < 4)
        return characterPrefix(compact, size_t(limit));
    // Three characters are reserved for the dots, and trimming avoids a space before them. With
    // limit 9, "alpha beta gamma" is cut to "alpha " and becomes "alpha...". Limits below 4 leave
    // no room for text plus dots, so they cut plainly.
    return trimmed(characterPrefix(compact, size_t(limit - 3))) + "...";
}

// The leading space belongs to the suffix, so callers can append it directly and an unknown, zero
// or negative duration leaves no gap. 1499 ms gives " 1s", 2500 gives " 3s" and 200 gives " 1s".
// Working from quotient and remainder avoids the overflow that adding 500 first could cause.
std::string CodexHistoryLines::durationSuffix(std::optional<int64_t> ms)
{
    if (!ms || *ms < 1)
        return "";
    // Halves round away from zero; a running item shows at least 1s.
    const int64_t seconds = std::max<int64_t>(1, *ms / 1000 + (*ms % 1000 >= 500 ? 1 : 0));
    return " " + std::to_string(seconds) + "s";
}

// Shows the last two components: "/home/u/src/a.cpp" becomes "src/a.cpp". The leading slash counts
// as a component, so "/tmp/a" has three and becomes "tmp/a", while "/tmp" and "src/a.cpp" have
// fewer and are returned as given.
std::string CodexHistoryLines::shortDisplayPath(std::string_view path)
{
    std::vector<std::string_view> components;
    if (!path.empty() && path.front() == '/')
        components.push_back("/");
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        // Skips the empty pieces that doubled or trailing slashes would produce.
        if (end > start)
            components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (components.size() < 3)
        return std::string(path);
    return std::string(components[components.size() - 2]) + "/" + std::string(components.back());
}

// The completed flag picks the tense for commands and tool calls; file changes and web searches
// read the same either way. None means the item is no tool item or lacks the member its line is
// built from, and itemHistoryLine then goes on to the message types.
std::optional<std::string> CodexHistoryLines::itemToolLine(const JSONValue &item, bool completed,
                                                           std::optional<int64_t> fallbackMs)
{
    const auto type = stringMember(item, "type");
    if (!type)
        return std::nullopt;

    if (*type == "commandExecution") {
        const auto command = stringMember(item, "command");
        if (!command)
            return std::nullopt;
        // Only a command with exactly one recognised action is worded as an exploration; with
        // several, the command itself is shown.
        if (const auto *actions = arrayMember(item, "commandActions"); actions && actions->size() == 1) {
            const auto actionType = stringMember(actions->front(), "type");
            if (actionType == "read" || actionType == "search" || actionType == "listFiles")
                return explorationLine(item, actions->front(), completed);
        }
        if (!completed)
            return "Run " + *command;
        const std::string word = stringMember(item, "status") == "failed" ? "Failed" : "Ran";
        return word + " " + *command + durationSuffix(itemDuration(item, fallbackMs));
    }

    if (*type == "fileChange") {
        const auto *changes = arrayMember(item, "changes");
        if (!changes || changes->empty())
            return std::nullopt;
        const auto firstPath = stringMember(changes->front(), "path");
        if (!firstPath)
            return std::nullopt;
        int64_t added = 0;
        int64_t removed = 0;
        for (const JSONValue &change : *changes) {
            const std::string diff = stringMember(change, "diff").value_or("");
            size_t start = 0;
            while (start <= diff.size()) {
                size_t end = diff.find('\n', start);
                if (end == std::string::npos)
                    end = diff.size();
                const std::string_view line(diff.data() + start, end - start);
                // Header lines of a diff start with three signs and are not changes. For "---
                // a\n+++ b\n-x\n+y\n+z" the totals are 2 added and 1 removed.
                if (!line.starts_with("+++") && !line.starts_with("---")) {
                    if (line.starts_with("+"))
                        ++added;
                    else if (line.starts_with("-"))
                        ++removed;
                }
                start = end + 1;
            }
        }
        // "Created" needs a single change of kind "add". With several changes the line names the
        // first path, but the counts cover all of them.
        const bool created = changes->size() == 1 && stringMember(changes->front(), "kind") == "add";
        return std::string(created ? "Created " : "Edited ") + shortDisplayPath(*firstPath) + " +" +
            std::to_string(added) + " -" + std::to_string(removed);
    }

    if (*type == "webSearch") {
        const auto query = stringMember(item, "query");
        if (!query)
            return std::nullopt;
        return "Searched for " + *query;
    }

    if (*type == "mcpToolCall" || *type == "dynamicToolCall" || *type == "toolCall" || *type == "functionCall") {
        auto name = firstNonBlankString(item, {"tool", "name", "toolName", "functionName"});
        // Some calls carry their name inside a nested function object, which is looked at only
        // when the item has no usable name of its own.
        if (!name)
            if (const JSONValue *function = item["function"])
                name = stringMember(*function, "name");
        if (!name)
            return std::nullopt;
        if (completed)
            return "Ran " + *name + durationSuffix(itemDuration(item, fallbackMs));
        return "Calling " + *name;
    }
    return std::nullopt;
}

// Direct text members come first, then content, then parts. A content member that is present
// decides the result, even if it holds no text, and parts is then not consulted.
std::optional<std::string> CodexHistoryLines::itemMessageText(const JSONValue &item)
{
    if (auto text = firstNonBlankString(item, {"text", "message", "summary", "output"}))
        return text;
    if (const JSONValue *content = item["content"])
        return contentText(*content);
    if (const JSONValue *parts = item["parts"])
        return contentText(*parts);
    return std::nullopt;
}

std::optional<std::string> CodexHistoryLines::userMessageText(const JSONValue *content)
{
    std::vector<std::string> texts;
    if (const JSONValue::Array *array = content ? content->arrayValue() : nullptr) {
        for (const JSONValue &element : *array)
            if (stringMember(element, "type") == "text")
                if (auto text = stringMember(element, "text"))
                    texts.push_back(*text);
    }
    // Trimming comes before firstLine, so leading line breaks do not leave an empty prompt. The
    // texts "Fix it" and "now\nplease" are joined and give "Fix it now".
    const std::string joined = trimmed(join(texts, " "));
    if (joined.empty())
        return std::nullopt;
    return firstLine(joined);
}

std::optional<std::string> CodexHistoryLines::itemHistoryLine(const JSONValue &item)
{
    // Stored items are worded as completed and without a fallback duration, so a time appears only
    // when the item has its own durationMs.
    if (auto line = itemToolLine(item, true, std::nullopt))
        return line;
    const auto type = stringMember(item, "type");
    if (!type)
        return std::nullopt;
    if (*type == "userMessage") {
        auto text = userMessageText(item["content"]);
        return text ? std::optional("User: " + *text) : std::nullopt;
    }
    const auto role = stringMember(item, "role");
    // The generic "message" type says nothing about its sender, so the role has to confirm that it
    // came from the model.
    if (*type == "agentMessage" || *type == "assistantMessage" || *type == "modelMessage" ||
        (*type == "message" && (role == "assistant" || role == "model"))) {
        auto text = compactText(itemMessageText(item), 240);
        return text ? std::optional("Codex: " + *text) : std::nullopt;
    }
    if (*type == "outputText" || *type == "output_text") {
        auto text = compactText(itemMessageText(item), 240);
        return text ? std::optional("Codex output: " + *text) : std::nullopt;
    }
    if (*type == "plan") {
        auto text = compactText(firstPresentString(item, {"text", "message", "summary"}), 240);
        return text ? std::optional("Plan: " + *text) : std::nullopt;
    }
    if (*type == "finalResult" || *type == "finalMessage") {
        auto text = compactText(itemMessageText(item), 240);
        // Unlike the other message types, a final result without text still gives a line, so the
        // end of the task stays visible in the history.
        return text ? "Codex completed: " + *text : std::string("Codex completed the task");
    }
    return std::nullopt;
}

std::string CodexHistoryLines::turnCompletedLine(const JSONValue &params)
{
    // An empty object replaces a missing turn, so the lookups below need no null checks.
    static const JSONValue emptyObject = JSONValue(JSONValue::Object{});
    const JSONValue *turnMember = params["turn"];
    const JSONValue &turn = turnMember ? *turnMember : emptyObject;

    // The first string found wins, in the order turn status, params status, turn result, params
    // result.
    std::optional<std::string> status = stringMember(turn, "status");
    if (!status)
        status = stringMember(params, "status");
    if (!status)
        status = stringMember(turn, "result");
    if (!status)
        status = stringMember(params, "result");

    // Text from params is preferred to text from the turn. Status affects the wording only when
    // compactText finds nothing to show in the chosen text.
    std::optional<std::string> candidate = firstPresentString(params, {"summary", "message"});
    if (!candidate)
        candidate = firstPresentString(turn, {"summary", "message", "finalMessage", "output"});
    if (auto text = compactText(candidate, 240))
        return "Codex completed: " + *text;
    if (!status)
        return "Codex completed the task";
    // Lowercasing lets "Failed" and "failed" match alike. A status outside the two groups below
    // ends in the completed wording.
    const std::string lower = lowercased(*status);
    if (lower == "failed" || lower == "error")
        return "Codex task failed";
    if (lower == "cancelled" || lower == "canceled" || lower == "interrupted")
        return "Codex task was interrupted";
    return "Codex completed the task";
}
