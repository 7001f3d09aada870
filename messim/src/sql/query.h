// SELECT over a view: the columns a query names, its WHERE (=, <>, <, >,
// IN, LIKE, IS NULL, AND, OR, NOT), CASE, ORDER BY and TOP, evaluated over
// the rows of one view as SQL Server evaluates them under the server's
// case-insensitive collation.
#pragma once

#include <functional>
#include <optional>

#include "backend.h"
#include "sql/ast.h"
#include "sql/values.h"

namespace messim::sql {

// Thrown by evaluation for an expression that fails: the statement's error.
struct QueryError {
    Message message;
};

// The value of the leaves a query doesn't evaluate itself: variables,
// system variables, functions. May throw QueryError.
using LeafValue = std::function<Scalar(const Expr&)>;

// One row of a view while a query reads it; nullptr outside a FROM.
struct RowScope {
    const ResultSet* view = nullptr;
    const std::vector<Value>* row = nullptr;
    std::string_view view_name;  // the name or alias a column may be qualified with
};

// `e` in the row `scope`; a column outside a FROM, or not in its view,
// throws QueryError 207.
Scalar evaluate_in(const Expr& e, const RowScope& scope, const LeafValue& leaf);

// The type of the column that `e` makes (a view's column keeps its own).
ColumnType type_in(const Expr& e, const RowScope& scope, const LeafValue& leaf);

// Runs `select` over `view` (named `view_name` or its alias); throws
// QueryError for what fails.
ResultSet select_from(const Select& select, const ResultSet& view, std::string_view view_name, const LeafValue& leaf);

// True when `text` matches the LIKE `pattern` (% _ [set] [^set]), letter
// case ignored.
bool like(std::string_view text, std::string_view pattern);

}  // namespace messim::sql
