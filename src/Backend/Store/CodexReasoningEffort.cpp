/*
 * Converts reasoning efforts to raw values and labels through one switch each, and parses by
 * comparing the text with the raw value of each listed effort, so both directions share one table.
 */
#include "Backend/Store/CodexReasoningEffort.h"

std::string_view CodexReasoningEfforts::rawValue(CodexReasoningEffort effort)
{
    switch (effort) {
    case CodexReasoningEffort::low:
        return "low";
    case CodexReasoningEffort::medium:
        return "medium";
    case CodexReasoningEffort::high:
        return "high";
    case CodexReasoningEffort::xhigh:
        return "xhigh";
    }
    // A value outside the enumeration is treated as high, here and in label().
    return "high";
}

std::optional<CodexReasoningEffort> CodexReasoningEfforts::fromRawValue(std::string_view text)
{
    // An effort missing from this array could be written by rawValue but not read back.
    for (CodexReasoningEffort effort : allCodexReasoningEfforts) {
        if (rawValue(effort) == text)
            return effort;
    }
    return std::nullopt;
}

std::string_view CodexReasoningEfforts::label(CodexReasoningEffort effort)
{
    switch (effort) {
    case CodexReasoningEffort::low:
        return "Low";
    case CodexReasoningEffort::medium:
        return "Medium";
    case CodexReasoningEffort::high:
        return "High";
    case CodexReasoningEffort::xhigh:
        return "Extra High";
    }
    return "High";
}
