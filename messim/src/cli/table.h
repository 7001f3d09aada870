// Plain-text tables for `messim show`, aligned by display width (a Chinese
// character takes two columns on a terminal).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace messim::cli {

std::size_t display_width(std::string_view utf8);

void print_table(std::ostream& out, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows);

}  // namespace messim::cli
