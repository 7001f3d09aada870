// Text conversions the batch runner makes as a Chinese-collation SQL Server
// makes them: varchar data is code page 936 (GBK), nvarchar data is UTF-16.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace messim::sql {

// Code page 936 bytes to UTF-8; nullopt when they are not valid GBK.
std::optional<std::string> gbk_to_utf8(std::string_view gbk);

// UTF-16LE bytes to UTF-8; nullopt for an odd length or a lone surrogate.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes);

// The first `count` characters of UTF-8 text (counted in code points, or in
// GBK bytes when `gbk_bytes`: one for ASCII, two for anything else).
std::string truncate_text(std::string_view utf8, std::size_t count, bool gbk_bytes);

// Number of characters of UTF-8 text as truncate_text counts them.
std::size_t text_length(std::string_view utf8, bool gbk_bytes);

}  // namespace messim::sql
