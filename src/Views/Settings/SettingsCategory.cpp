/*
 * Maps each settings category to its text key, its translated title and its icon name, and turns a
 * key back into a category. The functions share no state. Their switches have no default label, so
 * a compiler that warns about unhandled enum values can point at a category added to the enum but
 * not here.
 */
#include "Views/Settings/SettingsCategory.h"

#include <QCoreApplication>

namespace SettingsCategories {

std::string_view rawValue(SettingsCategory category)
{
    switch (category) {
    case SettingsCategory::voice:
        return "voice";
    case SettingsCategory::language:
        return "language";
    case SettingsCategory::privacy:
        return "privacy";
    case SettingsCategory::updates:
        return "updates";
    case SettingsCategory::diagnostics:
        return "diagnostics";
    }
    // Reached only for a value outside the enum, such as a bad cast from int.
    return "voice";
}

// Compares against rawValue of each listed category, so both directions share one spelling of each
// key. "privacy" matches on the third pass; "Privacy" or an empty text matches nothing and gives
// nullopt.
std::optional<SettingsCategory> fromRawValue(std::string_view text)
{
    for (SettingsCategory category : allSettingsCategories) {
        if (rawValue(category) == text) {
            return category;
        }
    }
    return std::nullopt;
}

QString title(SettingsCategory category)
{
    switch (category) {
    case SettingsCategory::voice:
        return QCoreApplication::translate("SettingsCategory", "Voice");
    case SettingsCategory::language:
        return QCoreApplication::translate("SettingsCategory", "Language");
    case SettingsCategory::privacy:
        return QCoreApplication::translate("SettingsCategory", "Privacy");
    case SettingsCategory::updates:
        return QCoreApplication::translate("SettingsCategory", "Updates");
    case SettingsCategory::diagnostics:
        return QCoreApplication::translate("SettingsCategory", "Diagnostics");
    }
    return {};
}

QString iconName(SettingsCategory category)
{
    switch (category) {
    case SettingsCategory::voice:
        return QStringLiteral("audio-input-microphone");
    case SettingsCategory::language:
        return QStringLiteral("preferences-desktop-locale");
    case SettingsCategory::privacy:
        return QStringLiteral("security-medium");
    case SettingsCategory::updates:
        return QStringLiteral("system-software-update");
    case SettingsCategory::diagnostics:
        return QStringLiteral("utilities-system-monitor");
    }
    return {};
}

}  // namespace SettingsCategories
