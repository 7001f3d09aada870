// UTF-8 text measured as SQL Server measures its types: in characters for
// nvarchar, in code page 936 bytes for varchar (one for ASCII, two for
// anything else).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace messim::text {

// The length of the UTF-8 sequence that starts with `lead`: 1 for ASCII and
// for a byte that starts none.
std::size_t utf8_sequence_length(unsigned char lead);

// The first `count` characters of UTF-8 text (counted in code points, or in
// GBK bytes when `gbk_bytes`).
std::string truncate_text(std::string_view utf8, std::size_t count, bool gbk_bytes);

// Number of characters of UTF-8 text as truncate_text counts them.
std::size_t text_length(std::string_view utf8, bool gbk_bytes);

}  // namespace messim::text
