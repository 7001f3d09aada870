// Text conversions between the wire and the backend (which speaks UTF-8):
// UCS-2 (UTF-16LE) for nchar data and all protocol strings, code page 936
// (GBK, which glibc's iconv also calls CP936) for varchar data under the
// server's Chinese collation. All use glibc's
// iconv, but for well-formed UCS-2 and UTF-8 of the Basic Multilingual Plane,
// which are converted directly; each thread keeps its own converters, so the
// functions are safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace messim::text {

using Bytes = std::vector<std::uint8_t>;

// UTF-16LE to UTF-8. An odd trailing byte or a lone surrogate becomes U+FFFD:
// clients may send any 16-bit units, and the text must still reach the parser.
std::string ucs2_to_utf8(const std::uint8_t* data, std::size_t size);
inline std::string ucs2_to_utf8(const Bytes& data) { return ucs2_to_utf8(data.data(), data.size()); }

// UTF-16LE to UTF-8 as values are converted: nullopt for an odd length or a
// lone surrogate.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes);

// UTF-8 to UTF-16LE. Bytes that are not UTF-8 become U+FFFD.
Bytes utf8_to_ucs2(std::string_view utf8);

// UTF-8 to GBK, as SQL Server converts to varchar: a character GBK lacks
// becomes '?'.
std::string utf8_to_gbk(std::string_view utf8);

// GBK to UTF-8; nullopt when the bytes are not valid GBK.
std::optional<std::string> gbk_to_utf8(std::string_view gbk);

}  // namespace messim::text
