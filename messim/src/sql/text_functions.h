// The built-in functions that measure text: LEN and DATALENGTH, counted as
// SQL Server counts them under a collation without supplementary-character
// support (nvarchar in UTF-16 units, varchar in code page 936 bytes).
#pragma once

#include <optional>
#include <string_view>

#include "backend.h"

namespace messim::sql {

// `name`(`argument`) for LEN and DATALENGTH, or nullopt for any other name.
std::optional<TypedValue> text_function(std::string_view name, const TypedValue& argument);

}  // namespace messim::sql
