// The settings window's categories, in sidebar order. Plain values.
#pragma once

#include <QString>

#include <array>
#include <optional>
#include <string_view>

enum class SettingsCategory { voice, language, privacy, updates, diagnostics };

inline constexpr std::array<SettingsCategory, 5> allSettingsCategories{
    SettingsCategory::voice, SettingsCategory::language, SettingsCategory::privacy, SettingsCategory::updates,
    SettingsCategory::diagnostics};

namespace SettingsCategories {
// "voice", "language", "privacy", "updates", "diagnostics".
std::string_view rawValue(SettingsCategory category);
// Exact, case-sensitive match.
std::optional<SettingsCategory> fromRawValue(std::string_view text);
// "Voice", "Language", ...
QString title(SettingsCategory category);
// The freedesktop icon name shown beside the title.
QString iconName(SettingsCategory category);
}  // namespace SettingsCategories
