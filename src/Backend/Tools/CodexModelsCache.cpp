/*
 * Reads the model list from a JSON file under the home directory and reshapes each entry into an
 * option object with the keys that callers get. The file is read again on each call. A file that
 * can't be opened, decoded or matched to the expected shape gives no value, whereas a valid list
 * with nothing to show gives an empty vector, so callers can tell the two apart.
 */
#include "Backend/Tools/CodexModelsCache.h"

#include "Backend/Tools/ToolTextSupport.h"

#include <fstream>
#include <sstream>

namespace {

// A missing key yields a default JSONValue, so the option object keeps the same set of keys for
// every model.
JSONValue valueOrNull(const JSONValue &entry, std::string_view key)
{
    const JSONValue *v = entry[key];
    return v ? *v : JSONValue();
}

// Only the exact text "hidden" hides a model; an entry without a visibility stays listed.
bool isHidden(const JSONValue &entry)
{
    return ToolText::stringAt(&entry, "visibility") == "hidden";
}

JSONValue modelOption(const JSONValue &entry)
{
    JSONValue::Array efforts;
    if (const JSONValue *levels = entry["supported_reasoning_levels"]; levels && levels->arrayValue())
        for (const auto &level : *levels->arrayValue())
            efforts.push_back(JSONValue::object({{"reasoningEffort", valueOrNull(level, "effort")},
                                                 {"description", valueOrNull(level, "description")}}));

    const JSONValue *tiers = entry["service_tiers"];
    // The slug stands in only when the display_name key is absent: slug "m1" alone gives
    // displayName "m1".
    const JSONValue *display = entry["display_name"] ? entry["display_name"] : entry["slug"];
    const JSONValue *description = entry["description"];
    return JSONValue::object({
        {"id", valueOrNull(entry, "slug")},
        {"model", valueOrNull(entry, "slug")},
        {"displayName", display ? *display : JSONValue()},
        {"description", description ? *description : JSONValue("")},
        {"defaultReasoningEffort", valueOrNull(entry, "default_reasoning_level")},
        {"supportedReasoningEfforts", JSONValue(std::move(efforts))},
        {"serviceTiers", tiers && tiers->arrayValue() ? *tiers : JSONValue(JSONValue::Array{})},
        {"defaultServiceTier", valueOrNull(entry, "default_service_tier")},
        {"hidden", isHidden(entry)},
        {"source", "models_cache.json"},
    });
}

}  // namespace

std::filesystem::path codexModelsCachePath()
{
    return std::filesystem::path(ToolText::homeDirectory()) / ".codex" / "models_cache.json";
}

std::optional<std::vector<JSONValue>> loadModelsCache(bool includeHidden)
{
    return loadModelsCache(codexModelsCachePath(), includeHidden);
}

std::optional<std::vector<JSONValue>> loadModelsCache(const std::filesystem::path &file, bool includeHidden)
{
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return std::nullopt;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (in.bad())
            return std::nullopt;
        const JSONValue decoded = JSONValue::decode(bytes.str());
        // This points into decoded, which must outlive the loop below.
        const JSONValue *models = decoded["models"];
        if (!models || !models->arrayValue())
            return std::nullopt;
        std::vector<JSONValue> options;
        for (const auto &entry : *models->arrayValue())
            if (includeHidden || !isHidden(entry))
                options.push_back(modelOption(entry));
        return options;
    } catch (...) {
        // Decoding errors end here too, so a damaged cache counts as no cache.
        return std::nullopt;
    }
}
