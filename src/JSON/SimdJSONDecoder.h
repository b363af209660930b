// JSONValue decoding with simdjson's DOM parser (SIMD kernels chosen at run time). Any thread:
// each thread keeps its own parser, whose buffers grow to the largest text it has read.
#pragma once

#include "JSON/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>

class SimdJSONDecoder {
public:
    // The value of one JSON text, or nothing when simdjson refuses the text or the value nests
    // deeper than JSONValue::kMaxDecodingDepth; then error (when given) says why.
    static std::optional<JSONValue> tryDecode(std::string_view text, std::string *error = nullptr);
};
