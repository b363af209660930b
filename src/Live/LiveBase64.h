// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for audio
// chunks. The decoder is strict: any other character, missing padding or a
// line break makes the text undecodable. Thread-safe.
#pragma once

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>

namespace LiveBase64 {

void encodeAppend(std::string &out, const char *data, size_t size);
std::string encode(const QByteArray &bytes);
std::optional<QByteArray> decode(std::string_view text);

}  // namespace LiveBase64
