/*
 * Turns loosely shaped JSON model entries into menu options. modelOptions runs parseModelOption on
 * each entry, and that calls the reasoning and fast-mode parsers. They read through small lookup
 * helpers that hand back pointers into the caller's JSON, or null when nothing fits. No state is
 * kept between calls.
 */
#include "Backend/Store/CodexModelOptions.h"

#include <initializer_list>
#include <string_view>
#include <unordered_set>

namespace {

const std::string *textUnder(const JSONValue &value, std::string_view key)
{
    const JSONValue *found = value.subscript(key);
    return found ? found->stringValue() : nullptr;
}

// The first key holding a text wins; keys holding another type are passed over.
const std::string *firstText(const JSONValue &entry, std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        if (const std::string *text = textUnder(entry, key))
            return text;
    }
    return nullptr;
}

// The first key holding an array wins even if that array is empty, so a later spelling is not
// tried then.
const JSONValue::Array *firstArray(const JSONValue &entry, std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        const JSONValue *found = entry.subscript(key);
        if (const JSONValue::Array *array = found ? found->arrayValue() : nullptr)
            return array;
    }
    return nullptr;
}

// An element names a tier either as a plain string or under "id".
bool containsTier(const JSONValue::Array *tiers, std::string_view tier)
{
    // Null is accepted so that a firstArray result can be passed straight in.
    if (!tiers)
        return false;
    for (const JSONValue &element : *tiers) {
        const std::string *text = element.stringValue();
        if (!text)
            text = textUnder(element, "id");
        if (text && *text == tier)
            return true;
    }
    return false;
}

}  // namespace

std::optional<CodexModelOption> CodexModelOptions::parseModelOption(const JSONValue &entry)
{
    // The first text found decides: "model": "a" with "id": "b" gives "a". An empty text found
    // first drops the entry without trying the later keys.
    const std::string *id = firstText(entry, {"model", "id", "slug"});
    if (!id || id->empty())
        return std::nullopt;
    CodexModelOption option;
    option.id = *id;
    const std::string *displayName = firstText(entry, {"displayName", "display_name"});
    option.displayName = displayName ? *displayName : *id;
    // An effort that fromRawValue does not know leaves defaultReasoning unset.
    if (const std::string *effort = firstText(entry, {"defaultReasoningEffort", "default_reasoning_level"}))
        option.defaultReasoning = CodexReasoningEfforts::fromRawValue(*effort);
    option.supportedReasoning = parseSupportedReasoning(entry);
    option.supportsFastMode = parseSupportsFastMode(entry);
    const JSONValue *hidden = entry.subscript("hidden");
    const std::string *visibility = textUnder(entry, "visibility");
    // Either form is enough to hide the model. The entry is still returned with the flag set, so
    // leaving it out of a menu is up to the reader of the list.
    option.hidden = (hidden && hidden->boolValue() == true) || (visibility && *visibility == "hidden");
    return option;
}

std::vector<CodexReasoningEffort> CodexModelOptions::parseSupportedReasoning(const JSONValue &entry)
{
    std::vector<CodexReasoningEffort> efforts;
    if (const JSONValue::Array *list = firstArray(entry, {"supportedReasoningEfforts", "supported_reasoning_levels"})) {
        for (const JSONValue &element : *list) {
            // An element is either an object naming the effort under a key or the plain string
            // itself.
            const std::string *text = firstText(element, {"reasoningEffort", "effort"});
            if (!text)
                text = element.stringValue();
            if (!text)
                continue;
            if (std::optional<CodexReasoningEffort> effort = CodexReasoningEfforts::fromRawValue(*text))
                efforts.push_back(*effort);
        }
    }
    // Covers both a missing list and one whose efforts are all unknown.
    if (efforts.empty())
        efforts.assign(allCodexReasoningEfforts.begin(), allCodexReasoningEfforts.end());
    return efforts;
}

bool CodexModelOptions::parseSupportsFastMode(const JSONValue &entry)
{
    // The two kinds of list use different words for the same ability: "priority" among the service
    // tiers, "fast" among the additional speed tiers.
    if (containsTier(firstArray(entry, {"serviceTiers", "service_tiers"}), "priority"))
        return true;
    return containsTier(firstArray(entry, {"additional_speed_tiers"}), "fast");
}

std::vector<CodexModelOption> CodexModelOptions::modelOptions(const std::vector<JSONValue> &entries)
{
    std::vector<CodexModelOption> options;
    std::unordered_set<std::string> taken;
    for (const JSONValue &entry : entries) {
        std::optional<CodexModelOption> option = parseModelOption(entry);
        // insert reports false for an id already taken, so ids a, b, a give the first a and b. The
        // set keeps its own copy of the id, which lets the option be moved afterwards.
        if (option && taken.insert(option->id).second)
            options.push_back(std::move(*option));
    }
    return options;
}
