// Reads the model cache the Codex command-line tool keeps in ~/.codex, as the
// fallback when the app-server cannot list its models. Read-only; never throws;
// thread-safe.
#pragma once

#include "JSON/JSONValue.h"

#include <filesystem>
#include <optional>
#include <vector>

// ~/.codex/models_cache.json of the current user.
std::filesystem::path codexModelsCachePath();

// Model option objects shaped like the app-server's model list entries, or nothing
// when the file is missing, unreadable, not JSON or has no "models" array.
std::optional<std::vector<JSONValue>> loadModelsCache(bool includeHidden);
std::optional<std::vector<JSONValue>> loadModelsCache(const std::filesystem::path &file, bool includeHidden);
