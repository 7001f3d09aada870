// UTF-8 text measured as SQL Server measures its types under a collation
// without supplementary-character support: nvarchar in UTF-16 units (a
// character past U+FFFF is two, a surrogate pair), varchar in code page 936
// bytes. A lone surrogate (which nvarchar keeps as any other unit) is
// written in its three-byte form, as WTF-8 writes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace messim::text {

// The length of the UTF-8 sequence that starts with `lead`: 1 for ASCII and
// for a byte that starts none.
std::size_t utf8_sequence_length(unsigned char lead);

// The first `count` characters of UTF-8 text, counted in UTF-16 units (or
// in GBK bytes when `gbk_bytes`: one for ASCII and a lone surrogate, two for
// anything else, a character past U+FFFF becoming "??"). A cut between the
// halves of a pair keeps the high surrogate, as nvarchar does.
std::string truncate_text(std::string_view utf8, std::size_t count, bool gbk_bytes);

// Number of characters of UTF-8 text as truncate_text counts them: LEN
// without its trimming of trailing spaces, DATALENGTH of nvarchar halved.
std::size_t text_length(std::string_view utf8, bool gbk_bytes);

}  // namespace messim::text
