// A read-only catalog of what this server holds, answered as SQL Server
// answers it: the schemas dbo, INFORMATION_SCHEMA and sys; the catalog's
// procedures and their parameters (INFORMATION_SCHEMA.ROUTINES and
// PARAMETERS, sys.objects, sys.procedures, sys.parameters); no tables of a
// client's (INFORMATION_SCHEMA.TABLES, COLUMNS and VIEWS, sys.tables,
// sys.views and sys.columns have no rows); the ODBC catalog procedures
// sp_stored_procedures, sp_sproc_columns, sp_tables and sp_columns; and the
// functions OBJECT_ID and SCHEMA_ID. The create and modify dates are left
// out: the subset has no date types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"
#include "sql/procedure.h"
#include "sql/session.h"

namespace messim::sql {

// `schema`.`name` (sys or INFORMATION_SCHEMA), or nullopt when it is not a
// catalog view.
std::optional<ResultSet> catalog_view(std::string_view schema, std::string_view name, Catalog& catalog,
                                      const SessionContext& context);

// The names of the catalog views of sys, for sys.system_views.
const std::vector<std::string_view>& catalog_view_names();

// One argument of a catalog procedure: by name (with the @) or by position.
struct CatalogArgument {
    std::string name;
    TypedValue value;
};

// True when `name` (in any schema) is one of the catalog procedures.
bool is_catalog_procedure(std::string_view name);

// The answer of catalog procedure `name` (in any schema), or nullopt when
// `name` is none of them.
std::optional<ResultSet> catalog_procedure(std::string_view name, const std::vector<CatalogArgument>& arguments,
                                           Catalog& catalog, const SessionContext& context);

// OBJECT_ID(name [, type]) and SCHEMA_ID([name]): a number, NULL for what
// there is not; nullopt for any other function.
std::optional<TypedValue> catalog_function(std::string_view name, const std::vector<TypedValue>& arguments,
                                           Catalog& catalog);

}  // namespace messim::sql
