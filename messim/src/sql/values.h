// The values of the SQL subset and SQL Server's conversions between them:
// what a literal, a variable or an RPC parameter holds (a Scalar), converted
// to the type of wherever it goes, with the error SQL Server gives when it
// doesn't convert.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend.h"
#include "sql/ast.h"
#include "text/compare.h"

namespace messim::sql {

// A value while it is being evaluated, before it is converted to the type
// of wherever it goes.
using Scalar = TypedValue;

// A value converted for a target type, or the error SQL Server gives.
struct Converted {
    Value value;
    std::optional<Message> failure;
};

// `s` as a value of `type` (for a variable, a parameter, a column), as SQL
// Server converts implicitly: text to numbers, numbers to text ('*' when too
// long), GBK or UTF-16 bytes to varchar or nvarchar, dates and times to and
// from text (in CONVERT's `style` when given, see temporal_values.h), and
// the errors 245, 248, 8114, 8115 and 257 where it can't.
Converted convert(const Scalar& s, ColumnType type, int line, std::optional<int> style = std::nullopt);

// The name of `s`'s type as a conversion error writes it: "nvarchar".
const char* type_word(const Scalar& s);

// A stored value of `type` as a Scalar again.
Scalar from_value(const Value& v, ColumnType type);

// What a literal as written holds.
Scalar from_literal(const Literal& lit);

// The type SQL Server gives a SELECT column of a value with no declared
// type: int, numeric(p, s) of its digits, (n)varchar of its length or
// (max) past the longest, varbinary.
ColumnType column_type_of(const Scalar& s);

// The comparison of IF: false when either side is NULL.
bool compare(const Scalar& a, const std::string& op, const Scalar& b);

// A value as the request log shows it: 42, 'text', NULL.
std::string printable(const Value& v);

}  // namespace messim::sql
