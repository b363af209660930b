/*
 * Maps each language to its fixed texts and reads them back. rawValue is the base: fromRawValue
 * searches it, and displayName feeds it to ICU as a language tag, falling back on englishName.
 * parseLenient has its own table of accepted spellings, so a new language must be added there as
 * well as in both switches and in allLanguageOptions.
 */
#include "Backend/Store/LanguageOption.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QLocale>

namespace LanguageOptions {

std::string_view rawValue(LanguageOption language)
{
    switch (language) {
    case LanguageOption::zhCN:
        return "zh-Hans";
    case LanguageOption::enUS:
        return "en-US";
    case LanguageOption::ja:
        return "ja";
    case LanguageOption::ko:
        return "ko";
    case LanguageOption::fr:
        return "fr";
    case LanguageOption::es:
        return "es";
    case LanguageOption::de:
        return "de";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "zh-Hans";
}

std::optional<LanguageOption> fromRawValue(std::string_view text)
{
    for (LanguageOption language : allLanguageOptions)
        if (rawValue(language) == text)
            return language;
    return std::nullopt;
}

std::string_view englishName(LanguageOption language)
{
    switch (language) {
    case LanguageOption::zhCN:
        return "Simplified Chinese";
    case LanguageOption::enUS:
        return "English";
    case LanguageOption::ja:
        return "Japanese";
    case LanguageOption::ko:
        return "Korean";
    case LanguageOption::fr:
        return "French";
    case LanguageOption::es:
        return "Spanish";
    case LanguageOption::de:
        return "German";
    }
    return "Simplified Chinese";
}

std::string displayName(LanguageOption language, const std::string &displayLocale)
{
    const std::string display = displayLocale.empty() ? QLocale::system().name().toStdString() : displayLocale;
    // ICU calls do nothing when the status passed in already holds a failure, so it has to start
    // as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale target = icu::Locale::forLanguageTag(std::string(rawValue(language)), status);
    if (U_FAILURE(status))
        return std::string(englishName(language));
    icu::UnicodeString name;
    target.getDisplayName(icu::Locale(display.c_str()), name);
    std::string out;
    name.toUTF8String(out);
    // Without locale data ICU echoes the identifier back; that is no name.
    if (out.empty() || out == target.getName())
        return std::string(englishName(language));
    return out;
}

LanguageOption parseLenient(std::string_view text)
{
    struct Accepted {
        LanguageOption language;
        std::array<std::string_view, 5> texts;
    };
    // Rows with fewer than five texts are padded with empty views.
    static constexpr std::array<Accepted, 7> table{{
        {LanguageOption::zhCN, {"zh-Hans", "zh-CN", "Chinese", "Simplified Chinese", "中文"}},
        {LanguageOption::enUS, {"en-US", "English"}},
        {LanguageOption::ja, {"ja", "Japanese", "日本語"}},
        {LanguageOption::ko, {"ko", "Korean", "한국어"}},
        {LanguageOption::fr, {"fr", "French", "Français"}},
        {LanguageOption::es, {"es", "Spanish", "Español"}},
        {LanguageOption::de, {"de", "German", "Deutsch"}},
    }};
    // Without the check for empty entries an empty text would match the padding of the enUS row,
    // the first one with any, instead of falling through to zhCN. Matching is exact, so "en" or
    // "english" also ends at zhCN.
    for (const Accepted &row : table)
        for (std::string_view accepted : row.texts)
            if (!accepted.empty() && accepted == text)
                return row.language;
    return LanguageOption::zhCN;
}

}  // namespace LanguageOptions
