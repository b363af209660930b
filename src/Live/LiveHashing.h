// Small hash-combining helpers for the live session's value types.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LiveHashing {

inline void combine(size_t &seed, size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T> void combineValue(size_t &seed, const T &value)
{
    combine(seed, std::hash<T>{}(value));
}

// An absent optional hashes differently from any present value.
template <typename T> void combineOptional(size_t &seed, const std::optional<T> &value)
{
    combine(seed, value ? 1 : 0);
    if (value)
        combineValue(seed, *value);
}

template <typename T> void combineVector(size_t &seed, const std::vector<T> &values)
{
    combine(seed, values.size());
    for (const auto &v : values)
        combineValue(seed, v);
}

// std::map iterates in key order, so insertion order never matters.
inline void combineMap(size_t &seed, const std::map<std::string, std::string> &values)
{
    combine(seed, values.size());
    for (const auto &[k, v] : values) {
        combineValue(seed, k);
        combineValue(seed, v);
    }
}

// 0.0 and -0.0 compare equal, so they must hash alike.
inline size_t hashDouble(double value)
{
    return std::hash<double>{}(value == 0.0 ? 0.0 : value);
}

}  // namespace LiveHashing
