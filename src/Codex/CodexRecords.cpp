/*
 * Turns the value records into JSON for tool results and gives four of them hashes. Each
 * jsonValue() builds a fresh value from its own fields and leaves the record unchanged; the folder
 * result nests its sessions by calling theirs. The hashes fold the fields one after another into a
 * seed that starts at 0, with codex_detail supplying the mixing step and the treatment of absent
 * values. They read the same fields as the defaulted operator==, so equal records hash alike; a
 * hash must not depend on anything that equality ignores.
 */
#include "Codex/CodexRecords.h"

namespace {

JSONValue stringArray(const std::vector<std::string> &texts)
{
    JSONValue::Array array;
    array.reserve(texts.size());
    for (const auto &t : texts)
        array.emplace_back(t);
    return JSONValue(std::move(array));
}

}  // namespace

JSONValue CodexSessionSummary::jsonValue() const
{
    auto encoder = makeSnakeCaseJSONEncoder();
    encoder.encode("sessionId", sessionId).encode("title", title).encode("path", path).encode("state", state);
    encoder.encodeIfPresent("updatedAt", updatedAt);
    encoder.encodeIfPresent("activeTurnId", activeTurnId);
    encoder.encodeIfPresent("permission", permission);
    encoder.encodeIfPresent("lastUserPrompt", lastUserPrompt);
    encoder.encodeIfPresent("lastResult", lastResult);
    encoder.encodeIfPresent("lastTurnStatus", lastTurnStatus);
    // The key is "git" rather than a form of the member name gitLine; the folder result uses the
    // same key.
    encoder.encodeIfPresent("git", gitLine);
    return encoder.value();
}

JSONValue CodexFolderSearchResult::jsonValue() const
{
    JSONValue::Array sessionValues;
    sessionValues.reserve(sessions.size());
    // The order of sessions is kept, and a folder without sessions still gets the "sessions" key,
    // with an empty array.
    for (const auto &s : sessions)
        sessionValues.push_back(s.jsonValue());
    auto encoder = makeSnakeCaseJSONEncoder();
    encoder.encode("path", path).encode("name", name).encode("sessions", JSONValue(std::move(sessionValues)));
    encoder.encodeIfPresent("git", gitLine);
    return encoder.value();
}

JSONValue CodexMessageAck::jsonValue() const
{
    auto encoder = makeSnakeCaseJSONEncoder();
    encoder.encode("sessionId", sessionId).encode("mode", mode);
    encoder.encodeIfPresent("turnId", turnId);
    return encoder.value();
}

JSONValue CodexInterruptResult::jsonValue() const
{
    return makeSnakeCaseJSONEncoder().encode("sessionId", sessionId).encode("interrupted", interrupted).value();
}

// The tier is reduced to one flag that is written in every case: "priority" gives true, while
// "default", any other word and no tier all give false. The record can therefore not be rebuilt
// from this JSON.
JSONValue CodexRunOptions::jsonValue() const
{
    auto encoder = makeSnakeCaseJSONEncoder();
    encoder.encodeIfPresent("model", model);
    encoder.encodeIfPresent("reasoningEffort", reasoningEffort);
    // The tier word itself is never shown: only whether it is fast mode.
    encoder.encode("fastMode", serviceTier.has_value() && *serviceTier == "priority");
    return encoder.value();
}

JSONValue CodexModelList::jsonValue() const
{
    // The entries are copied into the new array because the method is const and the record keeps
    // its own.
    return JSONValue(JSONValue::Array(models));
}

JSONValue CodexSessionHistory::jsonValue() const
{
    auto encoder = makeSnakeCaseJSONEncoder();
    encoder.encodeIfPresent("summary", summary);
    encoder.encode("items", stringArray(entries));
    encoder.encodeIfPresent("seenCount", seenCount);
    return encoder.value();
}

JSONValue CodexPendingApproval::jsonValue() const
{
    auto encoder = makeSnakeCaseJSONEncoder();
    encoder.encode("approvalId", approvalId).encode("requestId", requestId).encode("method", method);
    encoder.encode("sessionId", sessionId);
    encoder.encodeIfPresent("turnId", turnId);
    encoder.encodeIfPresent("itemId", itemId);
    encoder.encode("summary", summary).encode("params", params);
    return encoder.value();
}

// The added 1 keeps a present date whose hash is 0 apart from an absent one, which gives 0.
// hashOptional follows the same scheme.
size_t codex_detail::hashDate(const std::optional<JSONDate> &date)
{
    return date ? std::hash<int64_t>{}(date->time_since_epoch().count()) + 1 : 0;
}

using codex_detail::hashCombine;
using codex_detail::hashOptional;

size_t std::hash<CodexSessionSummary>::operator()(const CodexSessionSummary &s) const noexcept
{
    size_t seed = 0;
    std::hash<std::string> h;
    hashCombine(seed, h(s.sessionId));
    hashCombine(seed, h(s.title));
    hashCombine(seed, h(s.path));
    hashCombine(seed, h(s.state));
    hashCombine(seed, codex_detail::hashDate(s.updatedAt));
    // Pointers to the members avoid copying six optional strings. The mixing depends on order, so
    // the same text held in lastResult instead of lastUserPrompt normally leads to another hash.
    for (const auto *o :
         {&s.activeTurnId, &s.permission, &s.lastUserPrompt, &s.lastResult, &s.lastTurnStatus, &s.gitLine})
        hashCombine(seed, hashOptional(*o));
    return seed;
}

size_t std::hash<CodexSessionEvent>::operator()(const CodexSessionEvent &e) const noexcept
{
    size_t seed = 0;
    std::hash<std::string> h;
    hashCombine(seed, h(e.sessionId));
    hashCombine(seed, h(e.line));
    hashCombine(seed, e.isImportant ? 1 : 0);
    hashCombine(seed, h(e.kind));
    return seed;
}

size_t std::hash<CodexPendingApproval>::operator()(const CodexPendingApproval &a) const noexcept
{
    size_t seed = 0;
    std::hash<std::string> h;
    hashCombine(seed, h(a.approvalId));
    hashCombine(seed, std::hash<int64_t>{}(a.requestId));
    hashCombine(seed, h(a.method));
    hashCombine(seed, h(a.sessionId));
    hashCombine(seed, hashOptional(a.turnId));
    hashCombine(seed, hashOptional(a.itemId));
    hashCombine(seed, h(a.summary));
    // This relies on JSONValue's own hash agreeing with its equality, since operator== compares
    // params as well.
    hashCombine(seed, a.params.hash());
    return seed;
}

// The tier counts here as text, so "default" and an absent tier are different options although
// both show fastMode as false.
size_t std::hash<CodexRunOptions>::operator()(const CodexRunOptions &o) const noexcept
{
    size_t seed = 0;
    hashCombine(seed, hashOptional(o.model));
    hashCombine(seed, hashOptional(o.reasoningEffort));
    hashCombine(seed, hashOptional(o.serviceTier));
    return seed;
}
