// The arithmetic and string operators of expressions (+ - * / % and unary
// minus) with SQL Server's type precedence: float over decimal over bigint
// over int over nvarchar over varchar, text converted to the number it
// meets (245, 8114 where it isn't one), + of two texts a concatenation,
// NULL for NULL, and errors 8134 (divide by zero), 8115 (int overflow) and
// 8117 (an operator text has no use for).
#pragma once

#include <optional>

#include "backend.h"
#include "sql/values.h"

namespace messim::sql {

// `a op b` (or `-a` when `b` is empty), or the error SQL Server gives.
struct Operated {
    Scalar value;
    std::optional<Message> failure;
};
Operated operate(char op, const Scalar& a, const std::optional<Scalar>& b, int line);

// The type of the column `a op b` makes from operands of types `a` and `b`.
ColumnType operated_type(char op, ColumnType a, std::optional<ColumnType> b);

}  // namespace messim::sql
