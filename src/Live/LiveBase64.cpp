/*
 * Converts bytes to Base64, either as plain characters or as UTF-16 for a JSON string, and
 * strictly back again. Tables built at compile time from one alphabet serve both directions: the
 * encoders look up 12 bits at a time, the decoder one character at a time. Where the processor has
 * SSSE3, the UTF-16 encoder first hands the bulk of the input to encodeSteps and continues after
 * the bytes it consumed. Both encoders finish a remainder of one or two bytes with padding.
 */
#include "Live/LiveBase64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define LIVE_BASE64_SSSE3 1
#endif
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet: "A" gives 0 and "/" gives 63. Everything else, "=" included, stays -1,
// so a negative value marks an invalid character.
constexpr std::array<int8_t, 256> makeDecodeTable()
{
    std::array<int8_t, 256> table{};
    for (auto &v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[uint8_t(kAlphabet[i])] = int8_t(i);
    return table;
}

constexpr auto kDecode = makeDecodeTable();

// Two output characters per 12 input bits: a group of three bytes is two lookups.
constexpr std::array<uint16_t, 4096> makePairTable()
{
    std::array<uint16_t, 4096> table{};
    // The first character goes in the low byte: index 1 gives "A" then "B", the value 0x4241,
    // which little-endian memory holds as "AB".
    for (int i = 0; i < 4096; ++i)
        table[size_t(i)] = uint16_t(uint8_t(kAlphabet[i >> 6]) | uint8_t(kAlphabet[i & 63]) << 8);
    return table;
}

// The same pairs as UTF-16 units, first character in the low half (stored little-endian).
constexpr std::array<uint32_t, 4096> makeWidePairTable()
{
    std::array<uint32_t, 4096> table{};
    for (int i = 0; i < 4096; ++i)
        table[size_t(i)] = uint32_t(uint8_t(kAlphabet[i >> 6])) | uint32_t(uint8_t(kAlphabet[i & 63])) << 16;
    return table;
}

constexpr auto kPairs = makePairTable();
constexpr auto kWidePairs = makeWidePairTable();

static_assert(std::endian::native == std::endian::little, "the pair tables are stored little-endian");

char16_t *putEscaped(char16_t *o, char c)
{
    if (c == '/')
        *o++ = u'\\';
    *o++ = char16_t(c);
    return o;
}

#ifdef LIVE_BASE64_SSSE3
// Twelve bytes to sixteen characters per step with byte shuffles (W. Mula's method), widened to
// UTF-16 as they are stored; a step whose characters hold a "/" (about one in five) writes them
// one by one with the escape. Reads 16 bytes per step. Returns the bytes consumed.
__attribute__((target("ssse3"))) size_t encodeSteps(char16_t *&out, const uint8_t *in, size_t size)
{
    // Each group of bytes b0 b1 b2 is laid out as b1 b0 b2 b1, so that every 6-bit field lies
    // whole within one 16-bit word.
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i shifts = _mm_setr_epi8(char('a' - 26), char('0' - 52), char('0' - 52), char('0' - 52),
                                         char('0' - 52), char('0' - 52), char('0' - 52), char('0' - 52),
                                         char('0' - 52), char('0' - 52), char('0' - 52), char('+' - 62),
                                         char('/' - 63), 'A', 0, 0);
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i zero = _mm_setzero_si128();
    char16_t *o = out;
    size_t i = 0;
    // Each step loads 16 bytes but uses 12, so the loop stops when fewer than 16 remain. For 28
    // bytes it runs twice and returns 24.
    for (; i + 16 <= size; i += 12) {
        __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i)), spread);
        // The multiplications act as a different shift for each word: right by 10 and 6 here, left
        // by 4 and 8 below. Together they leave one 6-bit value per byte, in output order.
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        const __m128i sextets = _mm_or_si128(high, low);
        // The saturating subtraction gives index 0 for values up to 51, 1 to 10 for the digits, 11
        // for "+" and 12 for "/"; values below 26 are then moved to 13. Value 5 thus picks "A" and
        // becomes "F", and 52 picks index 1 and becomes "0".
        __m128i lane = _mm_subs_epu8(sextets, _mm_set1_epi8(51));
        lane = _mm_or_si128(lane, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), sextets), _mm_set1_epi8(13)));
        const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(shifts, lane), sextets);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(text, slash)) == 0) {
            // Interleaving with zero bytes widens each ASCII character to a UTF-16 unit, eight per
            // store.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_unpacklo_epi8(text, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 8), _mm_unpackhi_epi8(text, zero));
            o += 16;
        } else {
            alignas(16) char chars[16];
            _mm_store_si128(reinterpret_cast<__m128i *>(chars), text);
            for (char c : chars)
                o = putEscaped(o, c);
        }
    }
    out = o;
    return i;
}

// Must be true before encodeSteps is called, as that function is compiled for SSSE3 whatever the
// rest of the build targets. The answer is cached after the first call.
bool hasSSSE3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

}  // namespace

namespace LiveBase64 {

void encodeAppend(std::string &out, const char *data, size_t size)
{
    const auto *in = reinterpret_cast<const uint8_t *>(data);
    const size_t start = out.size();
    // Grown once to the final size and then filled in place after the existing text. The resize
    // may reallocate, so data must not point into out.
    out.resize(start + encodedSize(size));
    char *o = out.data() + start;
    size_t i = 0;
    for (; i + 3 <= size; i += 3, o += 4) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        // For "Man" v is 0x4D616E: the upper half 0x4D6 gives "TW" and the lower half 0x16E gives
        // "Fu".
        const uint32_t quad = uint32_t(kPairs[v >> 12]) | uint32_t(kPairs[v & 0xFFF]) << 16;
        std::memcpy(o, &quad, 4);
    }
    // One byte left fills two characters, with zero bits at the end: "M" becomes "TQ==". Two bytes
    // fill three: "Ma" becomes "TWE=".
    if (size - i == 1) {
        const uint32_t v = uint32_t(in[i]) << 16;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (size - i == 2) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = '=';
    }
}

char16_t *encodeJSONStringUTF16(char16_t *o, const char *data, size_t size)
{
    constexpr uint64_t kOnes = 0x0001000100010001ull, kHighs = 0x8000800080008000ull;
    constexpr uint64_t kSlashes = kOnes * uint64_t(u'/');
    const auto *in = reinterpret_cast<const uint8_t *>(data);
    size_t i = 0;
#ifdef LIVE_BASE64_SSSE3
    // encodeSteps advances o itself and returns a multiple of 12, so the loop below resumes on a
    // three-byte boundary.
    if (hasSSSE3())
        i = encodeSteps(o, in, size);
#endif
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        const uint64_t quad = uint64_t(kWidePairs[v >> 12]) | uint64_t(kWidePairs[v & 0xFFF]) << 32;
        // A unit equal to "/" (one group in sixteen has one) needs its escape.
        const uint64_t x = quad ^ kSlashes;
        // The XOR turns a "/" unit into zero, and only a zero unit can start a borrow that leaves
        // a high bit set here. Four units are therefore copied at once only when none needs an
        // escape.
        if (((x - kOnes) & ~x & kHighs) == 0) {
            std::memcpy(o, &quad, 8);
            o += 4;
        } else {
            for (int k = 0; k < 4; ++k)
                o = putEscaped(o, char(quad >> (16 * k)));
        }
    }
    if (size - i == 1) {
        const uint32_t v = uint32_t(in[i]) << 16;
        o = putEscaped(o, kAlphabet[v >> 18]);
        o = putEscaped(o, kAlphabet[(v >> 12) & 63]);
        *o++ = u'=';
        *o++ = u'=';
    } else if (size - i == 2) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        o = putEscaped(o, kAlphabet[v >> 18]);
        o = putEscaped(o, kAlphabet[(v >> 12) & 63]);
        o = putEscaped(o, kAlphabet[(v >> 6) & 63]);
        *o++ = u'=';
    }
    return o;
}

std::string encode(const QByteArray &bytes)
{
    std::string out;
    encodeAppend(out, bytes.constData(), size_t(bytes.size()));
    return out;
}

std::optional<QByteArray> decode(std::string_view text)
{
    // Empty text passes and decodes to an empty array, which differs from the nullopt given for
    // invalid text.
    if (text.size() % 4 != 0)
        return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = 1;
        if (text[text.size() - 2] == '=')
            padding = 2;
    }
    QByteArray out;
    // The exact size is known up front: "TQ==" gives 4 / 4 * 3 - 2 = 1 byte.
    out.resize(qsizetype(text.size() / 4 * 3 - padding));
    auto *o = reinterpret_cast<uint8_t *>(out.data());
    // A padded last group is left out of the main loop, where its "=" would count as invalid.
    const size_t body = text.size() - (padding ? 4 : 0);
    for (size_t i = 0; i < body; i += 4) {
        const int a = kDecode[uint8_t(text[i])], b = kDecode[uint8_t(text[i + 1])];
        const int c = kDecode[uint8_t(text[i + 2])], d = kDecode[uint8_t(text[i + 3])];
        // Any -1 keeps the combined value negative, so one test covers all four characters.
        if ((a | b | c | d) < 0)
            return std::nullopt;
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        *o++ = uint8_t(v >> 16);
        *o++ = uint8_t(v >> 8);
        *o++ = uint8_t(v);
    }
    if (padding) {
        const size_t i = body;
        const int a = kDecode[uint8_t(text[i])], b = kDecode[uint8_t(text[i + 1])];
        // With two padding characters the third position is "=" and is replaced by 0 instead of
        // being looked up.
        const int c = padding == 1 ? kDecode[uint8_t(text[i + 2])] : 0;
        if ((a | b | c) < 0)
            return std::nullopt;
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
        *o++ = uint8_t(v >> 16);
        if (padding == 1)
            *o++ = uint8_t(v >> 8);
    }
    return out;
}

}  // namespace LiveBase64
