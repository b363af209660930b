/*
 * Implements typed access, equality, hashing, decoding and encoding for a JSON value held in one
 * variant. Accessors give null or nullopt for a value of another kind, so the recursive functions
 * switch on kind() before they dereference. Hashing and equality follow the same rules and must
 * change together, since equal values have to hash alike. Decoding tries simdjson first and falls
 * back to nlohmann, while encoding appends the whole tree to a single string.
 */
#include "JSON/JSONValue.h"

#include "JSON/NlohmannJSONDecoder.h"
#include "JSON/SimdJSONDecoder.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A small 64-bit streaming hasher; only the order of what it is fed matters.
struct Hasher {
    uint64_t state = 0x9E3779B97F4A7C15ull;

    void feed(uint64_t word)
    {
        state ^= word + 0x9E3779B97F4A7C15ull + (state << 6) + (state >> 2);
        state *= 0xBF58476D1CE4E5B9ull;
    }
    // std::hash may differ between standard libraries, so the resulting hashes suit in-memory
    // tables, not storage.
    void feedBytes(std::string_view bytes) { feed(std::hash<std::string_view>{}(bytes)); }
    uint64_t finalize() const
    {
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

void hashInto(const JSONValue &value, Hasher &h);

void hashInto(const JSONValue &value, Hasher &h)
{
    // The kind goes in first, so true, Int 1 and Double 1.0 feed different words, in line with
    // operator==, which holds them unequal.
    h.feed(uint64_t(value.kind()));
    switch (value.kind()) {
    case JSONValue::Kind::Null:
        break;
    case JSONValue::Kind::Bool:
        h.feed(*value.boolValue() ? 1 : 0);
        break;
    case JSONValue::Kind::Int:
        h.feed(uint64_t(*value.intCase()));
        break;
    case JSONValue::Kind::Double: {
        double d = *value.doubleCase();
        // 0.0 and -0.0 compare equal but have different bits, so both feed 0.
        h.feed(d == 0.0 ? 0 : std::bit_cast<uint64_t>(d));
        break;
    }
    case JSONValue::Kind::String:
        h.feedBytes(*value.stringValue());
        break;
    case JSONValue::Kind::Array: {
        const auto &a = *value.arrayValue();
        // The length marks where an array ends. Without it [[1],2] and [[1,2]] would feed the same
        // words.
        h.feed(a.size());
        for (const auto &e : a)
            hashInto(e, h);
        break;
    }
    case JSONValue::Kind::Object: {
        // Order-independent: each entry hashed from a copy of the caller's state, XOR-combined.
        uint64_t combined = 0;
        for (const auto &[k, v] : *value.objectValue()) {
            Hasher entry = h;
            entry.feedBytes(k);
            hashInto(v, entry);
            combined ^= entry.finalize();
        }
        h.feed(combined);
        break;
    }
    }
}

// Length of the leading stretch of s that is written as it is: no quote, backslash, control
// character, nor (when escaped) slash. Eight bytes a step; the lowest flagged byte of a word is
// always a true match.
size_t plainPrefix(std::string_view s, bool escapeSlashes)
{
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // Sets the top bit of a zero byte: 0x00 - 1 borrows and gives 0xFF, and & ~v leaves out bytes
    // whose top bit was already set. The borrow can also flag a 0x01 byte just above a real zero,
    // which is why the lowest flag alone is trusted.
    auto zeroByte = [](uint64_t v) { return (v - ones) & ~v & highs; };
    // Lets an AND switch the slash test inside the loop, without a branch.
    const uint64_t slashMask = escapeSlashes ? ~uint64_t(0) : 0;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // XOR with a repeated character turns its matches into zero bytes. The first term finds
        // control characters: 0x0A - 0x20 gives 0xEA, top bit set, while 'A' gives 0x21. & ~w
        // spares bytes from 0x80 up, so UTF-8 text counts as plain.
        const uint64_t hit = ((w - ones * 0x20) & ~w & highs) | zeroByte(w ^ (ones * '"')) |
            zeroByte(w ^ (ones * '\\')) | (zeroByte(w ^ (ones * '/')) & slashMask);
        // A match in byte 2 sets bit 23, and 23 / 8 is 2. This needs the first character in the
        // lowest byte of the word, as on little-endian machines.
        if (hit)
            return i + size_t(std::countr_zero(hit) / 8);
    }
    // The last bytes, fewer than eight, take the same tests singly: 11 plain bytes are one word
    // and three steps here.
    for (; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\' || (c == '/' && escapeSlashes))
            return i;
    }
    return i;
}

void appendEscaped(std::string &out, std::string_view s, bool escapeSlashes)
{
    static constexpr char hex[] = "0123456789abcdef";
    // Room for the quotes and the unescaped text; escapes may still make the string grow.
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    while (!s.empty()) {
        // Alternates between a plain run and one escaped character: for a"b it copies a, writes \"
        // and then copies b.
        const size_t plain = plainPrefix(s, escapeSlashes);
        out.append(s.data(), plain);
        // The run reached the end, so there is no s[plain] to read.
        if (plain == s.size())
            break;
        const unsigned char c = static_cast<unsigned char>(s[plain]);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '/':
            out.append("\\/");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        default: {
            const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(u, 6);
        }
        }
        s.remove_prefix(plain + 1);
    }
    out.push_back('"');
}

void appendDouble(std::string &out, double d)
{
    // JSON has no spelling for NaN or the infinities.
    if (!std::isfinite(d))
        throw JSONEncodingError("Unable to encode Double." + std::string(std::isnan(d) ? "nan" : "infinity") +
                                " directly in JSON.");
    char buf[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // at most 24 characters. 1e300 becomes "1e+300", whose exponent already marks it as a double,
    // so no ".0" follows.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, end - buf);
    out.append(text);
    // Keep the double case on a round trip: 1.0 stays "1.0", not "1".
    if (text.find_first_of(".eE") == std::string_view::npos)
        out.append(".0");
}

// Recurses once per nesting level and appends to the same string, so nested values are not built
// separately and copied.
void encodeInto(std::string &out, const JSONValue &v, const JSONValue::EncodingOptions &opt)
{
    switch (v.kind()) {
    case JSONValue::Kind::Null:
        out.append("null");
        break;
    case JSONValue::Kind::Bool:
        out.append(*v.boolValue() ? "true" : "false");
        break;
    case JSONValue::Kind::Int: {
        // The longest case, -9223372036854775808, has 20 characters, so the conversion cannot run
        // out of room.
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v.intCase());
        out.append(buf, end - buf);
        break;
    }
    case JSONValue::Kind::Double:
        appendDouble(out, *v.doubleCase());
        break;
    case JSONValue::Kind::String:
        appendEscaped(out, *v.stringValue(), opt.escapeSlashes);
        break;
    case JSONValue::Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (const auto &e : *v.arrayValue()) {
            if (!first)
                out.push_back(',');
            first = false;
            encodeInto(out, e, opt);
        }
        out.push_back(']');
        break;
    }
    case JSONValue::Kind::Object: {
        // The map is kept sorted, which satisfies both sorted and unordered output.
        out.push_back('{');
        bool first = true;
        for (const auto &[k, e] : *v.objectValue()) {
            if (!first)
                out.push_back(',');
            first = false;
            appendEscaped(out, k, opt.escapeSlashes);
            out.push_back(':');
            encodeInto(out, e, opt);
        }
        out.push_back('}');
        break;
    }
    }
}

}  // namespace

JSONValue::Object JSONValue::Object::fromTextOrder(Entries entries)
{
    // Stable, so equal keys stay in text order and the last of each run is the one kept.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const value_type &a, const value_type &b) { return a.first < b.first; });
    // Compacts in place, with out trailing it. b:1, a:2, b:3 sorts to a:2, b:1, b:3; b:1 is
    // skipped because the next key is equal, and b:3 moves into its slot.
    auto out = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it + 1 != entries.end() && (it + 1)->first == it->first)
            continue;
        // Skips moving an entry onto itself, which could leave it empty.
        if (out != it)
            *out = std::move(*it);
        ++out;
    }
    entries.erase(out, entries.end());
    return fromSorted(std::move(entries));
}

JSONValue JSONValue::object(std::initializer_list<std::pair<const std::string, JSONValue>> entries)
{
    return JSONValue(Object(entries));
}

JSONValue JSONValue::array(std::initializer_list<JSONValue> elements)
{
    return JSONValue(Array(elements));
}

// Gives null both for a value that is not an object and for a missing key; a key holding JSON null
// gives a pointer to that null value. The pointer leads into the object and must not outlive it.
const JSONValue *JSONValue::subscript(std::string_view key) const
{
    const Object *o = objectValue();
    if (!o)
        return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

const JSONValue::Object *JSONValue::objectValue() const
{
    auto p = std::get_if<std::shared_ptr<const Object>>(&m_value);
    return p ? p->get() : nullptr;
}

const JSONValue::Array *JSONValue::arrayValue() const
{
    auto p = std::get_if<std::shared_ptr<const Array>>(&m_value);
    return p ? p->get() : nullptr;
}

const std::string *JSONValue::stringValue() const
{
    return std::get_if<std::string>(&m_value);
}

std::optional<bool> JSONValue::boolValue() const
{
    auto p = std::get_if<bool>(&m_value);
    return p ? std::optional<bool>(*p) : std::nullopt;
}

// No conversion between the number kinds: a Double 1.0 gives nullopt here, as an Int 1 does in
// doubleCase.
std::optional<int64_t> JSONValue::intCase() const
{
    auto p = std::get_if<int64_t>(&m_value);
    return p ? std::optional<int64_t>(*p) : std::nullopt;
}

std::optional<double> JSONValue::doubleCase() const
{
    auto p = std::get_if<double>(&m_value);
    return p ? std::optional<double>(*p) : std::nullopt;
}

bool operator==(const JSONValue &a, const JSONValue &b)
{
    // Makes Int 1 and Double 1.0 unequal, and lets the cases below dereference both sides
    // unchecked.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case JSONValue::Kind::Null:
        return true;
    case JSONValue::Kind::Bool:
        return *a.boolValue() == *b.boolValue();
    case JSONValue::Kind::Int:
        return *a.intCase() == *b.intCase();
    case JSONValue::Kind::Double:
        return *a.doubleCase() == *b.doubleCase();  // IEEE: 0.0 == -0.0, NaN != NaN
    case JSONValue::Kind::String:
        return *a.stringValue() == *b.stringValue();
    case JSONValue::Kind::Array: {
        return *a.arrayValue() == *b.arrayValue();
    }
    case JSONValue::Kind::Object: {
        const auto *x = a.objectValue(), *y = b.objectValue();
        // Lets one pass over x suffice: without it {"a":1} would equal {"a":1,"b":2}.
        if (x->size() != y->size())
            return false;
        for (const auto &[k, v] : *x) {
            auto it = y->find(k);
            if (it == y->end() || !(v == it->second))
                return false;
        }
        return true;
    }
    }
    return false;
}

size_t JSONValue::hash() const
{
    Hasher h;
    hashInto(*this, h);
    return size_t(h.finalize());
}

JSONValue JSONValue::decode(std::string_view text)
{
    if (auto value = SimdJSONDecoder::tryDecode(text))
        return std::move(*value);
    // What simdjson refuses, the reference decoder explains with the usual messages, or reads
    // when simdjson merely cannot hold it (integers beyond 64 bits, a byte order mark).
    return NlohmannJSONDecoder::decode(text);
}

std::string JSONValue::jsonData(bool sortedKeys) const
{
    return encode({sortedKeys, true});
}

std::string JSONValue::encode(EncodingOptions options) const
{
    std::string out;
    encodeInto(out, *this, options);
    return out;
}

std::string JSONValue::jsonString(bool sortedKeys) const
{
    std::string data = jsonData(sortedKeys);
    // appendEscaped copies bytes from 0x80 up as they are, so a string with broken UTF-8 gets this
    // far. The whole text is then given up for "{}", not just that string.
    return isValidUTF8(data) ? data : std::string("{}");
}

bool isValidUTF8(std::string_view s)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        // Plain ASCII, the common case (base64 audio, identifiers), eight bytes a step.
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            // A top bit somewhere in the word means non-ASCII. The code below then moves on by one
            // character before the fast loop is tried again.
            if (word & 0x8080808080808080ull)
                break;
            p += 8;
        }
        if (p == end)
            break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        uint32_t cp;
        // n is the number of bytes that follow the lead byte, cp the code point so far. For C3 A9,
        // cp starts as 3 and becomes 3 << 6 | 0x29, which is 0xE9.
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte without a lead byte, or a lead byte of 0xF8 and above.
            return false;
        }
        // The character needs n + 1 bytes: a lone C3 at the end has 1 <= 1 and is cut short.
        if (end - p <= n)
            return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Smallest code point allowed for n following bytes, which rejects overlong forms: C0 AF
        // decodes to 0x2F, below 0x80. The test also rejects surrogates and values past 0x10FFFF,
        // such as F4 90 80 80, which is 0x110000.
        static constexpr uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += n + 1;
    }
    return true;
}
