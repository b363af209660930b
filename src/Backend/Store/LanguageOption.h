// The language the voice model must answer in. The raw values are the stored
// setting and the locale identifier of the display name. Plain values.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

enum class LanguageOption { zhCN, enUS, ja, ko, fr, es, de };

inline constexpr std::array<LanguageOption, 7> allLanguageOptions{
    LanguageOption::zhCN, LanguageOption::enUS, LanguageOption::ja, LanguageOption::ko,
    LanguageOption::fr,   LanguageOption::es,   LanguageOption::de};

namespace LanguageOptions {
// "zh-Hans", "en-US", "ja", "ko", "fr", "es", "de".
std::string_view rawValue(LanguageOption language);
// Exact, case-sensitive match of a raw value; anything else gives none.
std::optional<LanguageOption> fromRawValue(std::string_view text);
// "Simplified Chinese", "English", ...: the name the live instructions use.
std::string_view englishName(LanguageOption language);
// The name in the given display locale (ICU identifier; empty: the current locale), or the
// English name when the locale data has none.
std::string displayName(LanguageOption language, const std::string &displayLocale = {});
// Tolerant reading of a stored language text (whole-text, case-sensitive); unknown gives zhCN.
LanguageOption parseLenient(std::string_view text);
}  // namespace LanguageOptions
