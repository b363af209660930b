/*
 * Sorts a method and its params into one alternative of the variant, copying out the members that
 * alternative needs. A missing or mistyped member does not reject the notification; it stays
 * empty, and the receiver decides whether it can go on.
 */
#include "Codex/CodexNotification.h"

#include "Codex/CodexAppServerMethods.h"

namespace {

std::optional<std::string> stringMember(const JSONValue &v, std::string_view key)
{
    if (const JSONValue *m = v[key])
        if (const std::string *s = m->stringValue())
            return *s;
    return std::nullopt;
}

std::optional<JSONValue> member(const JSONValue &v, std::string_view key)
{
    if (const JSONValue *m = v[key])
        return *m;
    return std::nullopt;
}

}  // namespace

CodexNotification CodexNotification::parse(const std::string &method, const JSONValue &params)
{
    namespace N = CodexNotificationName;
    const auto threadId = stringMember(params, "threadId");
    if (method == N::threadStatusChanged)
        return {ThreadStatusChanged{threadId, member(params, "status")}};
    if (method == N::turnStarted) {
        std::optional<std::string> turnId;
        if (const JSONValue *turn = params["turn"])
            turnId = stringMember(*turn, "id");
        return {TurnStarted{threadId.value_or(""), turnId}};
    }
    // The whole params are kept, because the receiver builds the history line from them.
    if (method == N::turnCompleted)
        return {TurnCompleted{threadId.value_or(""), params}};
    if (method == N::itemStarted)
        return {ItemStarted{threadId, member(params, "item")}};
    if (method == N::itemCompleted)
        return {ItemCompleted{threadId, member(params, "item")}};
    // Unmatched methods keep their name and params instead of failing.
    return {Unknown{method, params}};
}
