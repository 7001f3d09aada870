// What the server tells a client about itself: the system variables
// (@@VERSION, @@SPID, ...), the built-in functions drivers and ORMs call at
// connect (SERVERPROPERTY, DB_NAME, SCHEMA_NAME, ...), and the ODBC catalog
// procedure sp_datatype_info. The numbers are SQL Server 2019's, for drivers
// pick their dialect by them; the texts name messim.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "backend.h"
#include "sql/ast.h"
#include "sql/session.h"

namespace messim::sql {

// @@`name` (given without the @@), or nullopt when there is none.
std::optional<TypedValue> system_variable(std::string_view name, const SessionContext& context);

// `name`(`arguments`), or nullopt when there is no such function.
std::optional<TypedValue> builtin_function(std::string_view name, const std::vector<Literal>& arguments,
                                           const SessionContext& context);

// sp_datatype_info and sp_datatype_info_100, in any schema.
bool is_datatype_info(const std::vector<std::string>& name_parts);

// Their answer, as SQL Server gives it for the types this server has: the
// rows of ODBC type `data_type`, or of every type when it is 0 or not given.
// ODBC drivers read the types' largest sizes from it at connect.
ResultSet datatype_info(std::optional<std::int64_t> data_type);

}  // namespace messim::sql
