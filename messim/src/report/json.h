// The little JSON that messim writes: strings as JSON string literals, made
// well-formed UTF-8 first.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace messim::report {

// `text` with every byte that isn't part of well-formed UTF-8 replaced by
// U+FFFD, so that a program reading the output as UTF-8 can't fail on it.
std::string well_formed_utf8(std::string_view text);

// `text` as a JSON string literal, quotes included. Control characters are
// escaped, and the text is made well-formed UTF-8 first.
std::string json_string(std::string_view text);

// A value or null.
std::string json_value(const std::optional<std::string>& text);
std::string json_value(const std::optional<std::int64_t>& number);
// A measurement in milliseconds and the like: three decimals, no exponent.
std::string json_number(double value);

}  // namespace messim::report
