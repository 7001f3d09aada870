// The built-in functions whose value is new at each call: the clock's
// (GETDATE, GETUTCDATE, SYSDATETIME, SYSUTCDATETIME, SYSDATETIMEOFFSET) and
// NEWID.
#pragma once

#include <optional>
#include <string_view>

#include "sql/values.h"

namespace messim::sql {

// The value of the function `name` (lower case) called with no arguments;
// nullopt when it isn't one of these.
std::optional<Scalar> volatile_function(std::string_view name);

}  // namespace messim::sql
