// Text conversions between the wire and the backend (which speaks UTF-8):
// UCS-2 (UTF-16LE) for nchar data and all protocol strings, code page 936
// (GBK, which glibc's iconv also calls CP936) for varchar data under the
// server's Chinese collation. The backend's UTF-8 writes a lone surrogate in
// its three-byte form (as WTF-8 does), so that nvarchar keeps every 16-bit
// unit a client sends, as SQL Server does. UTF-16 and well-formed UTF-8 are
// converted directly, the rest through glibc's iconv; each thread keeps its
// own converters, so the functions are safe to call from several threads at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace messim::text {

using Bytes = std::vector<std::uint8_t>;

// UTF-16LE to UTF-8, a lone surrogate in its three-byte form. An odd
// trailing byte becomes U+FFFD: clients may send any bytes, and the text
// must still reach the parser.
std::string ucs2_to_utf8(const std::uint8_t* data, std::size_t size);
inline std::string ucs2_to_utf8(const Bytes& data) { return ucs2_to_utf8(data.data(), data.size()); }

// UTF-16LE to UTF-8 as values are converted (a lone surrogate in its
// three-byte form): nullopt for an odd length.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes);

// UTF-8 to UTF-16LE, a lone surrogate's three-byte form to its unit. Bytes
// that are not UTF-8 become U+FFFD.
Bytes utf8_to_ucs2(std::string_view utf8);
// The same, appended to `out`; returns the number of 16-bit units appended.
std::size_t append_ucs2(std::string_view utf8, Bytes& out);

// UTF-8 to GBK, as SQL Server converts to varchar: a character GBK lacks
// becomes '?', one past U+FFFF "??" (one for each of its UTF-16 units).
std::string utf8_to_gbk(std::string_view utf8);

// GBK to UTF-8; nullopt when the bytes are not valid GBK.
std::optional<std::string> gbk_to_utf8(std::string_view gbk);

}  // namespace messim::text
