// Parameters of the thread and turn requests that carry the user's choices:
// permission, model, service tier and reasoning effort. Pure functions.
#pragma once

#include "Codex/CodexRecords.h"
#include "JSON/JSONValue.h"

#include <optional>
#include <string>

namespace CodexRequestParams {

// thread/start and thread/resume members for a permission ("default", "auto_review", "full_access").
JSONValue::Object permissionParams(const std::optional<std::string> &permission);
// thread/start and thread/resume members for the run options.
JSONValue::Object threadRunParams(const std::optional<CodexRunOptions> &options);
// turn/start members for the run options.
JSONValue::Object turnRunParams(const std::optional<CodexRunOptions> &options);
// The "input" of turn/start and turn/steer for one text.
JSONValue turnInput(const std::string &text);
// Adds every member of extra to target (extra wins).
void mergeInto(JSONValue::Object &target, const JSONValue::Object &extra);

}  // namespace CodexRequestParams
