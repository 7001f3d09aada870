#include "text/utf8.h"

#include <algorithm>
#include <limits>

namespace messim::text {

std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0xC0) return 1;  // ASCII, or a continuation byte out of place
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    return 1;
}

namespace {

// How much of the count one character of `n` UTF-8 bytes at `lead` takes:
// UTF-16 units (two for a character past U+FFFF), or GBK bytes (one for
// ASCII and for a lone surrogate, which becomes one '?', two for the rest).
std::size_t width(const char* lead, std::size_t n, bool gbk_bytes) {
    if (!gbk_bytes) return n == 4 ? 2 : 1;
    if (n == 1) return 1;
    bool surrogate = n == 3 && static_cast<unsigned char>(lead[0]) == 0xED && static_cast<unsigned char>(lead[1]) >= 0xA0;
    return surrogate ? 1 : 2;
}

// The high surrogate of a four-byte UTF-8 sequence, in its three-byte form.
std::string high_surrogate(std::string_view four) {
    char32_t c = (static_cast<char32_t>(four[0] & 0x07) << 18) | (static_cast<char32_t>(four[1] & 0x3F) << 12) |
                 (static_cast<char32_t>(four[2] & 0x3F) << 6) | static_cast<char32_t>(four[3] & 0x3F);
    char32_t high = 0xD800 + ((c - 0x10000) >> 10);
    return {static_cast<char>(0xE0 | (high >> 12)), static_cast<char>(0x80 | ((high >> 6) & 0x3F)),
            static_cast<char>(0x80 | (high & 0x3F))};
}

// The longest start of `utf8` at most `count` wide: its length in bytes and
// its width. A sequence cut short at the end counts as one character.
struct Prefix {
    std::size_t bytes = 0;
    std::size_t width = 0;
};

Prefix prefix(std::string_view utf8, std::size_t count, bool gbk_bytes) {
    Prefix p;
    while (p.bytes < utf8.size()) {
        std::size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(utf8[p.bytes])), utf8.size() - p.bytes);
        std::size_t w = width(utf8.data() + p.bytes, n, gbk_bytes);
        if (p.width + w > count) break;
        p.width += w;
        p.bytes += n;
    }
    return p;
}

}  // namespace

std::string truncate_text(std::string_view utf8, std::size_t count, bool gbk_bytes) {
    // No character is wider than its UTF-8 bytes: text no longer in bytes
    // than the count fits whole.
    if (utf8.size() <= count) return std::string(utf8);
    Prefix p = prefix(utf8, count, gbk_bytes);
    std::string out(utf8.substr(0, p.bytes));
    // One unit left and a pair next: nvarchar keeps its high surrogate.
    if (!gbk_bytes && p.width + 1 == count && p.bytes + 4 <= utf8.size() &&
        utf8_sequence_length(static_cast<unsigned char>(utf8[p.bytes])) == 4) {
        out += high_surrogate(utf8.substr(p.bytes, 4));
    }
    return out;
}

std::size_t text_length(std::string_view utf8, bool gbk_bytes) {
    return prefix(utf8, std::numeric_limits<std::size_t>::max(), gbk_bytes).width;
}

}  // namespace messim::text
