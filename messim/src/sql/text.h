// Text conversions the batch runner makes as a Chinese-collation SQL Server
// makes them: varchar data is code page 936 (GBK), nvarchar data is UTF-16,
// counted in 16-bit units as a collation without supplementary-character
// support counts it (a character past U+FFFF is two, a surrogate pair). The
// text itself is UTF-8, where a lone surrogate (which nvarchar keeps as any
// other unit) is written in its three-byte form, as WTF-8 writes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace messim::sql {

// Code page 936 bytes to UTF-8; nullopt when they are not valid GBK.
std::optional<std::string> gbk_to_utf8(std::string_view gbk);

// UTF-16LE bytes to UTF-8, a lone surrogate in its three-byte form;
// nullopt for an odd length.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes);

// The first `count` characters of UTF-8 text, counted in UTF-16 units (or
// in GBK bytes when `gbk_bytes`: one for ASCII and a lone surrogate, two for
// anything else, a character past U+FFFF becoming "??"). A cut between the
// halves of a pair keeps the high surrogate, as nvarchar does.
std::string truncate_text(std::string_view utf8, std::size_t count, bool gbk_bytes);

// Number of characters of UTF-8 text as truncate_text counts them: LEN
// without its trimming of trailing spaces, DATALENGTH of nvarchar halved.
std::size_t text_length(std::string_view utf8, bool gbk_bytes);

}  // namespace messim::sql
