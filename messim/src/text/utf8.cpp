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

// The longest start of `utf8` at most `count` wide: its length in bytes and
// its width (a character is one wide, or two for GBK bytes when it isn't
// ASCII). A sequence cut short at the end counts as one character.
struct Prefix {
    std::size_t bytes = 0;
    std::size_t width = 0;
};

Prefix prefix(std::string_view utf8, std::size_t count, bool gbk_bytes) {
    Prefix p;
    while (p.bytes < utf8.size()) {
        std::size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(utf8[p.bytes])), utf8.size() - p.bytes);
        std::size_t width = (gbk_bytes && n > 1) ? 2 : 1;
        if (p.width + width > count) break;
        p.width += width;
        p.bytes += n;
    }
    return p;
}

}  // namespace

std::string truncate_text(std::string_view utf8, std::size_t count, bool gbk_bytes) {
    return std::string(utf8.substr(0, prefix(utf8, count, gbk_bytes).bytes));
}

std::size_t text_length(std::string_view utf8, bool gbk_bytes) {
    return prefix(utf8, std::numeric_limits<std::size_t>::max(), gbk_bytes).width;
}

}  // namespace messim::text
