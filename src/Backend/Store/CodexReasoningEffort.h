// How hard a Codex model thinks: the raw values are what Codex takes, the labels what the
// model menu shows. Plain values.
#pragma once

#include <array>
#include <optional>
#include <string_view>

enum class CodexReasoningEffort { low, medium, high, xhigh };

inline constexpr std::array<CodexReasoningEffort, 4> allCodexReasoningEfforts{
    CodexReasoningEffort::low, CodexReasoningEffort::medium, CodexReasoningEffort::high, CodexReasoningEffort::xhigh};

namespace CodexReasoningEfforts {
// "low", "medium", "high", "xhigh".
std::string_view rawValue(CodexReasoningEffort effort);
// Exact, case-sensitive match; anything else gives none.
std::optional<CodexReasoningEffort> fromRawValue(std::string_view text);
// "Low", "Medium", "High", "Extra High".
std::string_view label(CodexReasoningEffort effort);
}  // namespace CodexReasoningEfforts
