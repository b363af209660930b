// Model menu entries from Codex's model list (or its cache file). Codex spells the same fact
// in camelCase or snake_case and under several names, so reading is tolerant: a key of the
// wrong type counts as absent, unknown efforts are skipped, and only a missing or empty id
// drops an entry. Pure functions, any thread.
#pragma once

#include "Backend/Store/CodexModelOption.h"
#include "JSON/JSONValue.h"

#include <optional>
#include <vector>

namespace CodexModelOptions {
// None when the entry has no usable id.
std::optional<CodexModelOption> parseModelOption(const JSONValue &entry);
// Never empty: an entry naming no known effort accepts all four.
std::vector<CodexReasoningEffort> parseSupportedReasoning(const JSONValue &entry);
bool parseSupportsFastMode(const JSONValue &entry);
// Every usable entry in list order; the first entry of each id wins.
std::vector<CodexModelOption> modelOptions(const std::vector<JSONValue> &entries);
}  // namespace CodexModelOptions
