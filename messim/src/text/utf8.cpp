#include "text/utf8.h"

#include <algorithm>

namespace messim::text {

std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0xC0) return 1;  // ASCII, or a continuation byte out of place
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    return 1;
}

std::string truncate_text(std::string_view utf8, std::size_t count, bool gbk_bytes) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
        std::size_t width = (gbk_bytes && n > 1) ? 2 : 1;
        if (used + width > count) break;
        used += width;
        i += n;
    }
    return std::string(utf8.substr(0, i));
}

std::size_t text_length(std::string_view utf8, bool gbk_bytes) {
    std::size_t length = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
        length += (gbk_bytes && n > 1) ? 2 : 1;
        i += n;
    }
    return length;
}

}  // namespace messim::text
