// The parses of recent batch texts, kept per thread. Stations send the same
// texts again and again (a driver's SET options at every login, the same
// call with the same serial while a unit waits at a step); a text seen
// lately is not tokenized and parsed again.
#pragma once

#include <memory>
#include <string_view>

#include "sql/ast.h"

namespace messim::sql {

// What parse(sql) gives, from this thread's cache when the text is there.
// The result stays valid for as long as it is held.
std::shared_ptr<const ParseResult> parse_cached(std::string_view sql);

}  // namespace messim::sql
