// Text compared as the server's collation compares it: ASCII letters in
// either case are the same (other bytes only themselves), and for values,
// as SQL Server compares them, trailing spaces don't count.
#pragma once

#include <string>
#include <string_view>

namespace messim::text {

// True when `a` and `b` differ only in the case of ASCII letters: names
// (keywords, variables, procedures, databases, logins).
bool iequals(std::string_view a, std::string_view b);

// `s` with its ASCII letters in lower case, as names are kept for lookup.
std::string lower(std::string_view s);

// `s` without its trailing spaces.
std::string_view rtrim(std::string_view s);

// iequals, ignoring trailing spaces: values (serials, steps, verdicts).
bool same_text(std::string_view a, std::string_view b);

}  // namespace messim::text
