// Encodes records as JSON objects with snake_case keys and ISO 8601 dates
// (fractional seconds, UTC). A new encoder per record; not shared between threads.
#pragma once

#include "JSON/JSONValue.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

using JSONDate = std::chrono::system_clock::time_point;

// "sessionId" -> "session_id", "URLValue" -> "url_value"; leading/trailing underscores kept.
std::string snakeCaseKey(std::string_view camel);

// 2026-03-01T14:05:09.250Z
std::string iso8601WithFractionalSeconds(JSONDate date);

class SnakeCaseJSONEncoder {
public:
    // Field names are given as the record spells them (lower camel case).
    SnakeCaseJSONEncoder &encode(std::string_view field, JSONValue value);
    SnakeCaseJSONEncoder &encode(std::string_view field, JSONDate date);
    // Absent optionals are left out, as a record encoder does.
    template <typename T> SnakeCaseJSONEncoder &encodeIfPresent(std::string_view field, const std::optional<T> &value)
    {
        if (value)
            encode(field, *value);
        return *this;
    }

    JSONValue value() const { return JSONValue(m_object); }

private:
    JSONValue::Object m_object;
};

inline SnakeCaseJSONEncoder makeSnakeCaseJSONEncoder()
{
    return SnakeCaseJSONEncoder();
}
