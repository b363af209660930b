// Counting and cutting text by user-perceived characters (grapheme clusters).
// ASCII text counts one per byte. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

size_t graphemeCount(std::string_view utf8);
// The first n characters (the whole text when it is shorter).
std::string_view graphemePrefix(std::string_view utf8, size_t n);
