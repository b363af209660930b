// Keeps only the newest bytes written to it (the child's standard-error tail).
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

class TextTailBuffer {
public:
    explicit TextTailBuffer(size_t limit) : m_limit(limit) { }

    void append(std::string_view bytes);
    // The bytes as UTF-8 text, invalid sequences replaced (a cut may fall inside a character).
    std::string text() const;
    size_t size() const;

private:
    const size_t m_limit;
    mutable std::mutex m_mutex;
    std::string m_data;
};
