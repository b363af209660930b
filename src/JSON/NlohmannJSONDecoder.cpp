/*
 * Follows the parser's events with a stack of open containers instead of building a tree first. A
 * start event pushes a frame, a finished value goes through put() into the top frame, and an end
 * event pops that frame and puts the finished container into the one below. A value that arrives
 * while the stack is empty becomes the result. A callback that returns false stops the parse, and
 * decode() then throws with the error text recorded so far.
 */
#include "JSON/NlohmannJSONDecoder.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Builds JSONValues straight from the parser's events, without an intermediate tree.
class SaxBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<JSONValue> result;
    std::string error;

    bool null() override { return put(JSONValue()); }
    bool boolean(bool v) override { return put(JSONValue(v)); }
    bool number_integer(number_integer_t v) override { return put(JSONValue(int64_t(v))); }
    bool number_unsigned(number_unsigned_t v) override
    {
        // 9223372036854775807 still becomes an Int; 9223372036854775808 is one too large and
        // becomes a Double.
        if (v <= uint64_t(std::numeric_limits<int64_t>::max()))
            return put(JSONValue(int64_t(v)));
        return put(JSONValue(double(v)));  // does not fit a signed 64-bit integer
    }
    bool number_float(number_float_t v, const string_t &) override
    {
        if (!std::isfinite(v))
            return unsupported();
        return put(JSONValue(double(v)));
    }
    bool string(string_t &v) override { return put(JSONValue(std::move(v))); }
    bool binary(binary_t &) override { return unsupported(); }
    bool start_object(std::size_t) override { return push(true); }
    bool key(string_t &k) override
    {
        // The key waits in its object's frame until the value is complete. A nested object gets a
        // frame of its own, so its keys cannot overwrite this one.
        m_stack.back().key = std::move(k);
        return true;
    }
    bool end_object() override { return pop(); }
    bool start_array(std::size_t) override { return push(false); }
    bool end_array() override { return pop(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override
    {
        if (error.empty()) {
            // Numbers outside binary64 are values we cannot hold, not syntax errors.
            error = ex.id == 406 ? "Unsupported JSON value"
                                 : std::string("The given data was not valid JSON: ") + ex.what();
        }
        return false;
    }

private:
    struct Frame {
        bool isObject;
        JSONValue::Array array;
        JSONValue::Object::Entries object;
        std::string key;
    };
    std::vector<Frame> m_stack;

    bool unsupported()
    {
        if (error.empty())
            error = "Unsupported JSON value";
        return false;
    }
    bool push(bool isObject)
    {
        // With 512 containers open the next start event is refused, before its frame is allocated.
        if (int(m_stack.size()) >= JSONValue::kMaxDecodingDepth)
            return unsupported();
        m_stack.push_back(Frame{isObject, {}, {}, {}});
        return true;
    }
    bool pop()
    {
        // The frame must leave the stack before put() runs, or the container would be added to
        // itself instead of its parent.
        Frame f = std::move(m_stack.back());
        m_stack.pop_back();
        return f.isObject ? put(JSONValue(JSONValue::Object::fromTextOrder(std::move(f.object)))) : put(JSONValue(std::move(f.array)));
    }
    bool put(JSONValue v)
    {
        if (m_stack.empty()) {
            result = std::move(v);
            return true;
        }
        Frame &top = m_stack.back();
        if (top.isObject)
            top.object.emplace_back(std::move(top.key), std::move(v));
        else
            top.array.push_back(std::move(v));
        return true;
    }
};

}  // namespace

JSONValue NlohmannJSONDecoder::decode(std::string_view text)
{
    SaxBuilder builder;
    // The last two arguments make text after the value an error and refuse comments.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                              true, false);
    if (!ok || !builder.result)
        throw JSONDecodingError(builder.error.empty() ? "Unsupported JSON value" : builder.error);
    return std::move(*builder.result);
}
