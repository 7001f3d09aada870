/*
 * Turns text and numbers into JSON values that stay readable as UTF-8 whatever bytes come in.
 * json_string sends its text through well_formed_utf8, which walks it with utf8_length, and then
 * escapes the result; json_value adds the null case. No state is kept between calls.
 */
#include "report/json.h"

#include <cmath>
#include <cstdio>

namespace messim::report {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto continuation = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    // `s` must not be empty, which the loop in well_formed_utf8 guarantees.
    unsigned char c = byte(0);
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the 0 at the end, as
    // a stray continuation byte does.
    if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (c == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && byte(1) >= 0xA0) return 0;  // a surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (c == 0xF0 && byte(1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::string well_formed_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_length(text.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a good character right after a broken sequence
            // survives: E2 82 41 gives two U+FFFD and then A.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string json_string(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : well_formed_utf8(text)) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
        // character below 0x20.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

std::string json_value(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

std::string json_value(const std::optional<std::int64_t>& number) {
    return number ? std::to_string(*number) : "null";
}

std::string json_number(double value) {
    // JSON has no way to write NaN or infinity.
    if (!std::isfinite(value)) return "null";
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

}  // namespace messim::report
