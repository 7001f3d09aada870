/*
 * Compares and trims bytes without any locale, with one ASCII-only fold beneath both the
 * comparison and the lowering, so multi-byte UTF-8 passes through unchanged.
 */
#include "text/compare.h"

#include <algorithm>

namespace messim::text {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    // The sizes must match first: this std::equal reads b without checking its end.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = fold(c);
    return out;
}

std::string_view rtrim(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

bool same_text(std::string_view a, std::string_view b) { return iequals(rtrim(a), rtrim(b)); }

}  // namespace messim::text
