// Any input either decodes to a value that survives an encode/decode round trip,
// or fails with JSONDecodingError; nothing else (crash, other exception) is allowed.
#include "JSON/JSONValue.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        const JSONValue value = JSONValue::decode(text);
        const JSONValue again = JSONValue::decode(value.jsonData(true));
        if (again.jsonData(true) != value.jsonData(true))
            std::abort();
    } catch (const JSONDecodingError &) {
    }
    return 0;
}
