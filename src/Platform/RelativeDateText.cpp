/*
 * Reduces the gap between two moments to one signed count and unit, then has ICU word it for the
 * locale.
 */
#include "Platform/RelativeDateText.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace RelativeDateText {

QString format(const QDateTime &date, const QDateTime &now, const char *locale)
{
    // The largest unit with a whole, non-zero count, truncated toward zero; seconds otherwise.
    const int64_t seconds = now.secsTo(date);
    const int64_t magnitude = std::llabs(seconds);
    struct Unit {
        int64_t seconds;
        URelativeDateTimeUnit unit;
    };
    // Ordered from largest to smallest because the first match wins. Months count as 30 days and
    // years as 365, so 364 days gives 12 months.
    constexpr Unit units[] = {
        {365 * 86400, UDAT_REL_UNIT_YEAR}, {30 * 86400, UDAT_REL_UNIT_MONTH}, {7 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},        {3600, UDAT_REL_UNIT_HOUR},        {60, UDAT_REL_UNIT_MINUTE},
    };
    // Stays in seconds when the gap is under a minute, zero included.
    double count = double(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const Unit &candidate : units) {
        if (magnitude >= candidate.seconds) {
            // Divides the signed value, so the past stays negative: -7199 seconds becomes -1 hour.
            count = double(seconds / candidate.seconds);
            unit = candidate.unit;
            break;
        }
    }

    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale(locale), nullptr, UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) {
        return {};
    }
    icu::UnicodeString text;
    formatter.formatNumeric(count, unit, text, status);
    if (U_FAILURE(status)) {
        return {};
    }
    // Both strings hold UTF-16, so the units are copied by length without conversion.
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

}  // namespace RelativeDateText
