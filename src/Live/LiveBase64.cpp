#include "Live/LiveBase64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

}  // namespace

namespace LiveBase64 {

void encodeAppend(std::string &out, const char *data, size_t size)
{
    const auto *in = reinterpret_cast<const uint8_t *>(data);
    const size_t start = out.size();
    out.resize(start + (size + 2) / 3 * 4);
    char *o = out.data() + start;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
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

std::string encode(const QByteArray &bytes)
{
    std::string out;
    encodeAppend(out, bytes.constData(), size_t(bytes.size()));
    return out;
}

std::optional<QByteArray> decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = 1;
        if (text[text.size() - 2] == '=')
            padding = 2;
    }
    QByteArray out;
    out.resize(qsizetype(text.size() / 4 * 3 - padding));
    auto *o = reinterpret_cast<uint8_t *>(out.data());
    const size_t body = text.size() - (padding ? 4 : 0);
    for (size_t i = 0; i < body; i += 4) {
        const int a = kDecode[uint8_t(text[i])], b = kDecode[uint8_t(text[i + 1])];
        const int c = kDecode[uint8_t(text[i + 2])], d = kDecode[uint8_t(text[i + 3])];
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
