// The one dynamic JSON value of the system. Immutable once built, so values
// may be shared and read from any thread without locking.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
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
    // Objects have no order of their own; keeping them sorted gives the encoder sorted keys for free.
    class Object;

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
    JSONValue(Object o);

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

// A map from key to value kept as one sorted vector: a decoded object costs one allocation
// instead of one per key, and is read front to back. It answers like std::map (sorted
// iteration, the first of equal keys kept on insert, heterogeneous lookup), except that any
// insertion or erasure moves the entries after it, invalidating iterators and references.
class JSONValue::Object {
public:
    using key_type = std::string;
    using mapped_type = JSONValue;
    using value_type = std::pair<std::string, JSONValue>;
    using Entries = std::vector<value_type>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;
    using reverse_iterator = Entries::reverse_iterator;
    using const_reverse_iterator = Entries::const_reverse_iterator;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using reference = value_type &;
    using const_reference = const value_type &;

    Object() = default;
    Object(std::initializer_list<std::pair<const std::string, JSONValue>> entries) { insert(entries); }
    template <class It> Object(It first, It last) { insert(first, last); }

    // Entries in the order a text gave them: sorted here, and of equal keys the last one stays.
    static Object fromTextOrder(Entries entries);
    // Entries already sorted by key, each key once (a decoder that sorted them itself).
    static Object fromSorted(Entries entries)
    {
        Object o;
        o.m_entries = std::move(entries);
        return o;
    }

    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    const_iterator cbegin() const { return m_entries.cbegin(); }
    const_iterator cend() const { return m_entries.cend(); }
    reverse_iterator rbegin() { return m_entries.rbegin(); }
    reverse_iterator rend() { return m_entries.rend(); }
    const_reverse_iterator rbegin() const { return m_entries.rbegin(); }
    const_reverse_iterator rend() const { return m_entries.rend(); }

    bool empty() const { return m_entries.empty(); }
    size_t size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }
    void reserve(size_t n) { m_entries.reserve(n); }
    void swap(Object &other) noexcept { m_entries.swap(other.m_entries); }

    iterator lower_bound(std::string_view key)
    {
        return std::lower_bound(begin(), end(), key, [](const value_type &e, std::string_view k) { return e.first < k; });
    }
    const_iterator lower_bound(std::string_view key) const { return const_cast<Object *>(this)->lower_bound(key); }
    iterator upper_bound(std::string_view key)
    {
        auto it = lower_bound(key);
        return it != end() && it->first == key ? it + 1 : it;
    }
    const_iterator upper_bound(std::string_view key) const { return const_cast<Object *>(this)->upper_bound(key); }
    iterator find(std::string_view key)
    {
        auto it = lower_bound(key);
        return it != end() && it->first == key ? it : end();
    }
    const_iterator find(std::string_view key) const { return const_cast<Object *>(this)->find(key); }
    size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
    bool contains(std::string_view key) const { return find(key) != end(); }

    JSONValue &at(std::string_view key)
    {
        auto it = find(key);
        if (it == end())
            throw std::out_of_range("JSONValue::Object::at");
        return it->second;
    }
    const JSONValue &at(std::string_view key) const { return const_cast<Object *>(this)->at(key); }
    JSONValue &operator[](std::string_view key) { return try_emplace(key).first->second; }

    // Like std::map: nothing changes when the key is there already.
    template <class K, class... Args> std::pair<iterator, bool> try_emplace(K &&key, Args &&...args)
    {
        const std::string_view k(key);
        auto it = lower_bound(k);
        if (it != end() && it->first == k)
            return {it, false};
        it = m_entries.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                               std::forward_as_tuple(std::forward<Args>(args)...));
        return {it, true};
    }
    template <class K, class V> std::pair<iterator, bool> insert_or_assign(K &&key, V &&value)
    {
        auto [it, inserted] = try_emplace(std::forward<K>(key), std::forward<V>(value));
        if (!inserted)
            it->second = std::forward<V>(value);  // untouched by try_emplace when the key was there
        return {it, inserted};
    }
    std::pair<iterator, bool> insert(value_type entry) { return try_emplace(std::move(entry.first), std::move(entry.second)); }
    template <class It> void insert(It first, It last)
    {
        for (; first != last; ++first)
            insert(value_type(*first));
    }
    void insert(std::initializer_list<std::pair<const std::string, JSONValue>> entries)
    {
        insert(entries.begin(), entries.end());
    }
    template <class... Args> std::pair<iterator, bool> emplace(Args &&...args)
    {
        return insert(value_type(std::forward<Args>(args)...));
    }
    template <class... Args> iterator emplace_hint(const_iterator, Args &&...args)
    {
        return emplace(std::forward<Args>(args)...).first;
    }

    iterator erase(const_iterator pos) { return m_entries.erase(pos); }
    iterator erase(const_iterator first, const_iterator last) { return m_entries.erase(first, last); }
    size_t erase(std::string_view key)
    {
        auto it = find(key);
        if (it == end())
            return 0;
        m_entries.erase(it);
        return 1;
    }

    friend bool operator==(const Object &a, const Object &b) { return a.m_entries == b.m_entries; }
    friend bool operator!=(const Object &a, const Object &b) { return !(a == b); }

private:
    Entries m_entries;
};

inline JSONValue::JSONValue(Object o) : m_value(std::make_shared<const Object>(std::move(o))) { }

template <> struct std::hash<JSONValue> {
    size_t operator()(const JSONValue &v) const noexcept { return v.hash(); }
};

// Checks that bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);
