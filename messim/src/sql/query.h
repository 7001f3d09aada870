// SELECT over views: the columns a query names, its JOINs, its WHERE (=,
// <>, <, >, IN, LIKE, IS NULL, AND, OR, NOT), CASE, CAST, ORDER BY and TOP,
// evaluated over the views' rows as SQL Server evaluates them under the
// server's case-insensitive collation.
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

// One view of a FROM and the row of it a query is reading (nullptr while
// only types are asked for).
struct BoundView {
    const TableRef* name = nullptr;
    const ResultSet* view = nullptr;
    const std::vector<Value>* row = nullptr;
};

// The views' rows being read; empty outside a FROM.
struct RowScope {
    std::vector<BoundView> views;
};

// `e` in the row `scope`; a column outside a FROM, or not in its view,
// throws QueryError 207.
Scalar evaluate_in(const Expr& e, const RowScope& scope, const LeafValue& leaf);

// The type of the column that `e` makes (a view's column keeps its own).
ColumnType type_in(const Expr& e, const RowScope& scope, const LeafValue& leaf);

// Runs `select` over `views`, one for its FROM and one for each JOIN, in
// order; throws QueryError for what fails.
ResultSet select_from(const Select& select, const std::vector<const ResultSet*>& views, const LeafValue& leaf);

// True when `text` matches the LIKE `pattern` (% _ [set] [^set]), letter
// case ignored.
bool like(std::string_view text, std::string_view pattern);

}  // namespace messim::sql
