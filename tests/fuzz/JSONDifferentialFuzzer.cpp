// The simdjson decoder against the reference (nlohmann) decoder on the same input. Whatever
// simdjson reads, the reference reads to the same value, int and double cases included; what
// JSONValue::decode gives (simdjson, the reference for what simdjson refuses) is exactly what
// the reference gives, down to the error text.
#include "JSON/JSONValue.h"
#include "JSON/NlohmannJSONDecoder.h"
#include "JSON/SimdJSONDecoder.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct Outcome {
    std::optional<JSONValue> value;
    std::string error;
};

template <typename Decode> Outcome outcomeOf(Decode decode)
{
    try {
        return {decode(), {}};
    } catch (const JSONDecodingError &e) {
        return {std::nullopt, e.what()};
    }
}

// Compact sorted text tells values apart by case: a double always carries ".", "e" or "E".
std::string text(const Outcome &o)
{
    return o.value ? "value " + o.value->jsonData(true) : "error " + o.error;
}

[[noreturn]] void disagree(const char *what, const Outcome &a, const Outcome &b)
{
    std::fprintf(stderr, "%s\n  %s\n  %s\n", what, text(a).substr(0, 400).c_str(), text(b).substr(0, 400).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const Outcome reference = outcomeOf([&] { return NlohmannJSONDecoder::decode(input); });
    const Outcome fast{SimdJSONDecoder::tryDecode(input), {}};
    if (fast.value && (!reference.value || text(fast) != text(reference)))
        disagree("simdjson read a value the reference does not", fast, reference);
    const Outcome decoded = outcomeOf([&] { return JSONValue::decode(input); });
    if (text(decoded) != text(reference))
        disagree("JSONValue::decode differs from the reference", decoded, reference);
    return 0;
}
