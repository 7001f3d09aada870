/*
 * Prints UTF-8 text as a table whose columns line up on a terminal, where one character can take
 * one column or two. print_table escapes the cells, measures them together with the header, and
 * only then writes, because a column's width depends on its longest cell. Header, rule and rows go
 * through the same padding step, so they share one layout.
 */
#include <algorithm>
#include <cstdint>

#include "cli/table.h"

namespace messim::cli {
namespace {

// East Asian wide and full-width ranges, enough for Chinese text.
bool is_wide(std::uint32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
           (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
           (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

}  // namespace

// Decodes UTF-8 by hand: the lead byte gives the length and the top bits, and each following byte
// adds six more. For E4 B8 AD, cp goes 0x4, 0x138, 0x4E2D, which is wide and counts 2. A sequence
// cut off by the end of the text still counts as one character, and a stray continuation byte
// counts 1.
std::size_t display_width(std::string_view s) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = c;
        std::size_t n = 1;
        if (c >= 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else if (c >= 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if (c >= 0xC0) {
            n = 2;
            cp = c & 0x1F;
        }
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        width += is_wide(cp) ? 2 : 1;
        i += n;
    }
    return width;
}

namespace {
// A cell's text with control characters shown as \xNN, so that a value
// can't break the table's lines.
std::string visible(const std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        // Bytes from 0x80 up pass through, which keeps UTF-8 sequences whole. A tab (0x09) comes
        // out as the four characters \x09.
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}
}  // namespace

void print_table(std::ostream& out, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& raw_rows) {
    // Escaping comes before measuring, since an escaped character takes four columns.
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : raw_rows) {
        std::vector<std::string> cells;
        for (const auto& cell : row) cells.push_back(visible(cell));
        rows.push_back(std::move(cells));
    }
    std::vector<std::size_t> widths(header.size(), 0);
    for (std::size_t c = 0; c < header.size(); ++c) widths[c] = display_width(header[c]);
    for (const auto& row : rows) {
        // The header decides the number of columns: a longer row loses its extra cells, and a
        // shorter one is filled with empty cells in line().
        for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
            widths[c] = std::max(widths[c], display_width(row[c]));
        }
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t c = 0; c < widths.size(); ++c) {
            std::string cell = c < cells.size() ? cells[c] : "";
            text += cell;
            // The subtraction is unsigned and can't wrap, because widths[c] is the maximum over
            // the header and the cells printed here. With width 6, a cell of width 4 gets 2 + 2
            // spaces.
            if (c + 1 < widths.size()) text += std::string(widths[c] - display_width(cell) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << "\n";
    };
    line(header);
    std::vector<std::string> rule;
    for (std::size_t w : widths) rule.push_back(std::string(w, '-'));
    line(rule);
    for (const auto& row : rows) line(row);
}

}  // namespace messim::cli
