// Orders release versions such as "1.10" > "1.9", "2.0" > "2.0b3", "1.0.1" > "1.0".
// Numbers compare by value (any length), letters mark a pre-release that sorts before the
// same version without them, other characters only separate. Pure; any thread.
#pragma once

#include <QString>

#include <string_view>

namespace UpdateVersion {

// Negative when a is older than b, zero when they name the same version, positive when newer.
int compare(std::string_view a, std::string_view b);
int compare(const QString &a, const QString &b);
inline int compare(const char *a, const char *b)
{
    return compare(std::string_view(a), std::string_view(b));
}

}  // namespace UpdateVersion
