// The one dynamic JSON value of the system. Immutable once built, so values
// may be shared and read from any thread without locking.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class JSONValue;

// Decoding failed: malformed text, or a value none of the seven cases can hold.
class JSONDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Encoding failed, for instance a NaN or infinite double.
class JSONEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JSONValue {
public:
    // Case numbers are fixed: hashing feeds them.
    enum class Kind : uint8_t { Null = 0, Bool = 1, Int = 2, Double = 3, String = 4, Array = 5, Object = 6 };

    using Array = std::vector<JSONValue>;
    // Objects have no order of their own; a sorted map gives the encoder sorted keys for free.
    using Object = std::map<std::string, JSONValue, std::less<>>;

    // Nesting deeper than this is refused on decoding rather than risking the stack.
    static constexpr int kMaxDecodingDepth = 512;

    JSONValue() = default;
    JSONValue(std::nullptr_t) { }
    JSONValue(bool b) : m_value(b) { }
    JSONValue(int i) : m_value(int64_t(i)) { }
    JSONValue(long i) : m_value(int64_t(i)) { }
    JSONValue(long long i) : m_value(int64_t(i)) { }
    JSONValue(unsigned i) : m_value(int64_t(i)) { }
    JSONValue(double d) : m_value(d) { }
    JSONValue(const char *s) : m_value(std::string(s)) { }
    JSONValue(std::string s) : m_value(std::move(s)) { }
    JSONValue(std::string_view s) : m_value(std::string(s)) { }
    JSONValue(Array a) : m_value(std::make_shared<const Array>(std::move(a))) { }
    JSONValue(Object o) : m_value(std::make_shared<const Object>(std::move(o))) { }

    // Literal helpers: JSONValue::object({{"k", 1}}) and JSONValue::array({1, "a"}).
    static JSONValue object(std::initializer_list<std::pair<const std::string, JSONValue>> entries);
    static JSONValue array(std::initializer_list<JSONValue> elements);

    Kind kind() const { return Kind(m_value.index()); }
    bool isNull() const { return kind() == Kind::Null; }

    // The value under key when this is an object holding it; nullptr otherwise (never an error).
    const JSONValue *subscript(std::string_view key) const;
    const JSONValue *operator[](std::string_view key) const { return subscript(key); }

    // Payload when the value is of that case, nothing otherwise.
    const Object *objectValue() const;
    const Array *arrayValue() const;
    const std::string *stringValue() const;
    std::optional<bool> boolValue() const;
    // Case matching for numbers (the record has no numeric accessors of its own).
    std::optional<int64_t> intCase() const;
    std::optional<double> doubleCase() const;

    friend bool operator==(const JSONValue &a, const JSONValue &b);
    friend bool operator!=(const JSONValue &a, const JSONValue &b) { return !(a == b); }

    // A hash that agrees with ==, ignores object key order and treats 0.0 and -0.0 alike.
    size_t hash() const;

    // Decoding of one JSON text; trailing non-space text is an error.
    static JSONValue decode(std::string_view text);

    struct EncodingOptions {
        bool sortedKeys = false;
        bool escapeSlashes = true;
    };
    // Compact UTF-8 JSON; "/" written as "\/" unless escapeSlashes is off.
    std::string jsonData(bool sortedKeys = false) const;
    std::string encode(EncodingOptions options) const;
    // The text of jsonData, or "{}" when the bytes are not valid UTF-8.
    std::string jsonString(bool sortedKeys = false) const;

private:
    friend class JSONValueBuilder;
    using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const Array>,
                                 std::shared_ptr<const Object>>;
    Storage m_value;
};

template <> struct std::hash<JSONValue> {
    size_t operator()(const JSONValue &v) const noexcept { return v.hash(); }
};

// Checks that bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);
