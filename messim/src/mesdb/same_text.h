// Text as the MES compares it: SQL Server ignores trailing spaces, and this
// server's collation ignores letter case.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace messim::mesdb {

inline std::string_view rtrim(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

inline bool same_text(std::string_view a, std::string_view b) {
    a = rtrim(a);
    b = rtrim(b);
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace messim::mesdb
