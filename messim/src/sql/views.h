// The views a SELECT ... FROM can read, by the name it writes: the session
// views of sys (session_views.h) and the catalog's views of sys and
// INFORMATION_SCHEMA (catalog_views.h). A name that is none of them is SQL
// Server's 208.
#pragma once

#include <optional>

#include "backend.h"
#include "sql/ast.h"
#include "sql/procedure.h"
#include "sql/session.h"

namespace messim::sql {

// The rows of the view `from` names, or nullopt when there is none.
std::optional<ResultSet> find_view(const TableRef& from, Catalog& catalog, const SessionContext& context);

// SQL Server's error for a name that is no view: 208 "Invalid object name".
Message invalid_object(const TableRef& from);

}  // namespace messim::sql
