// Parameters of the thread and turn requests that carry the user's choices:
// permission, model, service tier and reasoning effort. Pure functions.
#pragma once

#include "Codex/CodexRecords.h"
#include "JSON/JSONValue.h"

#include <optional>
#include <string>

namespace CodexRequestParams {

// The service tier of normal speed.
inline constexpr const char *kNormalServiceTier = "default";

// A permission profile ("default", "auto_review", "full_access"; any other text or none is "default") as
// its approval policy, approval reviewer and sandbox, all three sent for every profile: the app-server
// keeps a thread's last values, so "default" must name its own to take back what another granted.
// thread/start and thread/resume take the sandbox mode ("sandbox"); turn/start the sandbox policy
// ("sandboxPolicy"), which also holds for the thread's later turns.
JSONValue::Object permissionParams(const std::optional<std::string> &permission);
JSONValue::Object turnPermissionParams(const std::optional<std::string> &permission);
// thread/start and thread/resume members for the run options. The app-server keeps a thread's last
// service tier, so without fast mode the normal tier is named ("default").
JSONValue::Object threadRunParams(const std::optional<CodexRunOptions> &options);
// turn/start members for the run options, as for a thread plus the reasoning effort.
JSONValue::Object turnRunParams(const std::optional<CodexRunOptions> &options);
// The "input" of turn/start and turn/steer for one text.
JSONValue turnInput(const std::string &text);
// Adds every member of extra to target (extra wins).
void mergeInto(JSONValue::Object &target, const JSONValue::Object &extra);

}  // namespace CodexRequestParams
