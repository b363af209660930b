/*
 * Makes error texts fit to show by cutting out what follows "key=". Both redactedErrorDescription
 * overloads end in redactKeyValues, which searches for the marker bytewise but decodes UTF-8 while
 * looking for the end of the value, so that multi-byte spaces end it too.
 */
#include "Backend/Store/ErrorRedaction.h"

#include <cstdint>

namespace {

// One UTF-8 sequence at text[i]: its code point and length. Malformed bytes count as
// one byte each and as no white space.
std::pair<char32_t, size_t> decodeAt(std::string_view text, size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    // The top bits of the lead byte give the length; 0 marks a byte that cannot start a sequence.
    // For C2 A0 the length is 2 and the bits join to 0x02 << 6 | 0x20 = 0xA0, a no-break space.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size())
        return {0xFFFD, 1};
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next >> 6) != 0x2)
            return {0xFFFD, 1};
        cp = (cp << 6) | (next & 0x3F);
    }
    return {cp, length};
}

// White space as regular expressions read \s: tab, line breaks, form feed and every
// Unicode space separator (Zs, Zl, Zp).
bool isWhiteSpace(char32_t c)
{
    switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool endsValue(char32_t c)
{
    return c == U'&' || c == U'}' || c == U'"' || c == U'\'' || isWhiteSpace(c);
}

}  // namespace

std::string redactKeyValues(std::string_view text)
{
    static constexpr std::string_view marker = "key=";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // The marker also matches inside a longer word, so "apikey=" is covered as well.
        const size_t at = text.find(marker, i);
        if (at == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        size_t end = at + marker.size();
        out.append(text.substr(i, end - i));
        while (end < text.size()) {
            auto [c, length] = decodeAt(text, end);
            if (endsValue(c))
                break;
            end += length;
        }
        // For "?key=abc&x=1" the value runs from 5 to 8, giving "?key=<redacted>"; the scan
        // resumes at the "&", which the next round copies. A second "key=" inside a value is
        // swallowed with it.
        if (end > at + marker.size())
            out.append("<redacted>");
        i = end;
    }
    return out;
}

std::string redactedErrorDescription(const std::exception &error)
{
    return redactKeyValues(error.what());
}

std::string redactedErrorDescription(const std::exception_ptr &error)
{
    // Rethrowing a null pointer is undefined behaviour, and rethrowing is the only standard way to
    // look inside the others.
    if (!error)
        return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return redactedErrorDescription(e);
    } catch (...) {
        return "unknown error";
    }
}
