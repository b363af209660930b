// The nine Codex function tools offered to the live model, and the set of their
// names against which a tool call is checked before it reaches the tool service.
// Built once per process; thread-safe.
#pragma once

#include "Live/LiveSessionConfiguration.h"

#include <set>
#include <string>
#include <vector>

namespace LiveToolSchema {
// In the fixed order codex_list_session ... codex_set_model.
const std::vector<LiveFunctionTool> &liveTools();
const std::set<std::string, std::less<>> &liveToolNames();
}  // namespace LiveToolSchema
