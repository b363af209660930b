#include "JSON/SimdJSONDecoder.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>
#include <limits>
#include <memory>

namespace {

struct TooDeep { };

// An object's keys are sorted before its entries are laid out. Sorting compares the first
// eight bytes as one number, and only on a tie the rest.
struct KeyEntry {
    uint64_t prefix;
    std::string_view key;
    uint32_t order;  // position in the text: among equal keys the last one wins

    static uint64_t prefixOf(std::string_view key)
    {
        unsigned char bytes[8] = {};
        std::memcpy(bytes, key.data(), std::min<size_t>(key.size(), 8));
        uint64_t p = 0;
        for (unsigned char b : bytes)
            p = (p << 8) | b;
        return p;
    }
    friend bool operator<(const KeyEntry &a, const KeyEntry &b)
    {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        if (const int c = a.key.compare(b.key))
            return c < 0;
        return a.order < b.order;
    }
};

class Builder {
public:
    // simdjson has checked the whole text (structure, UTF-8, escapes, numbers) before this walks
    // its tape, so every accessor here succeeds.
    JSONValue build(simdjson::dom::element e, int depth)
    {
        using Type = simdjson::dom::element_type;
        switch (e.type()) {
        case Type::ARRAY: {
            if (depth >= JSONValue::kMaxDecodingDepth)
                throw TooDeep();
            // Elements gather on the shared stack and the array is allocated once, at its size,
            // after them: a large allocation before them would make malloc merge every small
            // free chunk first, which the elements could otherwise have reused as they are.
            const size_t base = m_values.size();
            const simdjson::dom::array array = e.get_array().value_unsafe();
            for (simdjson::dom::element child : array) {
                JSONValue value = build(child, depth + 1);
                m_values.push_back(std::move(value));
            }
            const auto first = m_values.begin() + ptrdiff_t(base);
            JSONValue::Array out(std::make_move_iterator(first), std::make_move_iterator(m_values.end()));
            m_values.resize(base);
            return JSONValue(std::move(out));
        }
        case Type::OBJECT: {
            if (depth >= JSONValue::kMaxDecodingDepth)
                throw TooDeep();
            return JSONValue(object(e.get_object().value_unsafe(), depth));
        }
        case Type::INT64:
            return JSONValue(int64_t(e.get_int64().value_unsafe()));
        case Type::UINT64:
            // simdjson gives unsigned only above the signed range: too big for our integer case.
            return JSONValue(double(e.get_uint64().value_unsafe()));
        case Type::DOUBLE:
            return JSONValue(e.get_double().value_unsafe());
        case Type::STRING:
            return JSONValue(e.get_string().value_unsafe());
        case Type::BOOL:
            return JSONValue(e.get_bool().value_unsafe());
        case Type::NULL_VALUE:
            return JSONValue();
        }
        return JSONValue();
    }

    // After a walk abandoned halfway.
    void reset()
    {
        m_keys.clear();
        m_values.clear();
    }

private:
    // Shared by every object of the text as stacks: an object's entries sit above those of the
    // objects that enclose it, and are gone again when it is built.
    std::vector<KeyEntry> m_keys;
    std::vector<JSONValue> m_values;

    JSONValue::Object object(simdjson::dom::object fields, int depth)
    {
        // Arrays use the value stack alone: the two stacks have their own bases.
        const size_t base = m_keys.size(), valueBase = m_values.size();
        uint32_t order = 0;
        bool sorted = true;
        for (simdjson::dom::key_value_pair field : fields) {
            JSONValue value = build(field.value, depth + 1);
            m_keys.push_back({KeyEntry::prefixOf(field.key), field.key, order++});
            m_values.push_back(std::move(value));
            if (m_keys.size() - base > 1 && !(m_keys[m_keys.size() - 2] < m_keys.back()))
                sorted = false;
        }
        const auto first = m_keys.begin() + ptrdiff_t(base);
        if (!sorted)
            std::sort(first, m_keys.end());
        JSONValue::Object::Entries out;
        out.reserve(m_keys.size() - base);
        for (auto it = first; it != m_keys.end(); ++it) {
            if (it + 1 != m_keys.end() && (it + 1)->key == it->key)
                continue;  // a later duplicate follows
            out.emplace_back(std::piecewise_construct, std::forward_as_tuple(it->key),
                             std::forward_as_tuple(std::move(m_values[valueBase + it->order])));
        }
        m_keys.resize(base);
        m_values.resize(valueBase);
        return JSONValue::Object::fromSorted(std::move(out));
    }
};

// Texts up to this size reuse the thread's parser; larger ones get their own, freed after.
constexpr size_t kKeptCapacity = size_t(4) << 20;

}  // namespace

std::optional<JSONValue> SimdJSONDecoder::tryDecode(std::string_view text, std::string *error)
{
    thread_local simdjson::dom::parser kept;
    std::unique_ptr<simdjson::dom::parser> once;
    simdjson::dom::parser *parser = &kept;
    if (text.size() > kKeptCapacity) {
        once = std::make_unique<simdjson::dom::parser>();
        parser = once.get();
    }
    simdjson::dom::element root;
    // The parser copies the text into its own padded buffer (simdjson reads past the end).
    if (const auto code = parser->parse(text.data(), text.size(), true).get(root)) {
        if (error)
            *error = simdjson::error_message(code);
        return std::nullopt;
    }
    thread_local Builder builder;
    try {
        return builder.build(root, 0);
    } catch (const TooDeep &) {
        builder.reset();
        if (error)
            *error = "nested too deep";
        return std::nullopt;
    }
}
