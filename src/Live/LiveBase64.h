// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for audio
// chunks. The decoder is strict: any other character, missing padding or a
// line break makes the text undecodable. Thread-safe.
#pragma once

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>

namespace LiveBase64 {

constexpr size_t encodedSize(size_t size)
{
    return (size + 2) / 3 * 4;
}

void encodeAppend(std::string &out, const char *data, size_t size);
std::string encode(const QByteArray &bytes);
std::optional<QByteArray> decode(std::string_view text);

// The Base64 text of data as UTF-16 at out, inside a JSON string: each "/" is written "\/", as our
// JSON encoder writes it. out needs room for 2 * encodedSize(size) units; returns the end.
char16_t *encodeJSONStringUTF16(char16_t *out, const char *data, size_t size);

}  // namespace LiveBase64
