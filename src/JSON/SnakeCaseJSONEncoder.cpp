/*
 * Gathers a record's fields into one JSON object, converting names to snake_case and dates to UTC
 * text as they arrive. The date overload goes through the value overload, so both name and store
 * fields alike.
 */
#include "JSON/SnakeCaseJSONEncoder.h"

#include <cctype>
#include <ctime>

std::string snakeCaseKey(std::string_view key)
{
    // Same rule as the usual "convertToSnakeCase": split where a lower-case letter meets an
    // upper-case one and where a run of capitals ends, join with "_", lower-case it all.
    size_t first = key.find_first_not_of('_');
    if (first == std::string_view::npos)
        return std::string(key);
    size_t last = key.find_last_not_of('_');
    std::string_view core = key.substr(first, last - first + 1);

    std::string out(key.substr(0, first));
    auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
    for (size_t i = 0; i < core.size(); ++i) {
        char c = core[i];
        // In "URLValue" the R and L follow a capital and precede another, so they get no "_"; the
        // V follows a capital but precedes "a", which gives "url_value".
        if (i > 0 && isUpper(c)) {
            const bool prevUpper = isUpper(core[i - 1]);
            const bool nextLower = i + 1 < core.size() && !isUpper(core[i + 1]) && core[i + 1] != '_';
            if (!prevUpper || nextLower)
                out.push_back('_');
        }
        out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    }
    out.append(key.substr(last + 1));
    return out;
}

std::string iso8601WithFractionalSeconds(JSONDate date)
{
    using namespace std::chrono;
    const auto ms = time_point_cast<milliseconds>(date);
    // Rounding down keeps millis within 0 to 999 before 1970 as well: -250 ms becomes second -1
    // plus 750 ms.
    auto secs = floor<seconds>(ms);
    int millis = int((ms - secs).count());
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

SnakeCaseJSONEncoder &SnakeCaseJSONEncoder::encode(std::string_view field, JSONValue value)
{
    // When two field names convert to the same key, the later value replaces the earlier one.
    m_object.insert_or_assign(snakeCaseKey(field), std::move(value));
    return *this;
}

SnakeCaseJSONEncoder &SnakeCaseJSONEncoder::encode(std::string_view field, JSONDate date)
{
    return encode(field, JSONValue(iso8601WithFractionalSeconds(date)));
}
