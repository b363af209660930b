// The reference JSON decoder: nlohmann-json's SAX parser building JSONValues. JSONValue::decode
// reads with simdjson and hands this one what simdjson refuses, so that errors keep their
// messages and the few texts simdjson cannot hold (integers beyond 64 bits, a byte order mark)
// still decode. The differential fuzzer holds the two to the same results. Any thread.
#pragma once

#include "JSON/JSONValue.h"

#include <string_view>

class NlohmannJSONDecoder {
public:
    // Decodes one JSON text; throws JSONDecodingError.
    static JSONValue decode(std::string_view text);
};
