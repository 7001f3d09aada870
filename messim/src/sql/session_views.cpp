/*
 * Builds the rows of two system views from the session's context and constants, with no query to
 * the database. session_view picks the builder by name, and each call makes a new result set, so
 * the answer shows the session as it is at that moment. The list of view names comes in from the
 * caller, who can join session_view_names with those of other views.
 */
#include "sql/session_views.h"

#include <string>

#include "text/compare.h"

namespace messim::sql {
namespace {

const ColumnType kSysname{TypeKind::NVarChar, 128};
const ColumnType kInt{TypeKind::Int};
const ColumnType kBigInt{TypeKind::BigInt};
const ColumnType kBit{TypeKind::Bit};

// These two return Value rather than their own types, so that text, numbers and NULL (an empty
// Value) can stand side by side in one row.
Value text(std::string_view s) { return std::string(s); }
Value number(std::int64_t n) { return n; }

// This server's own database number, as DB_ID() would give it: the first
// after SQL Server's four system databases.
constexpr std::int64_t kDatabaseId = 5;

ResultSet exec_sessions(const SessionContext& context) {
    const SessionInfo& info = context.info;
    const SessionOptions& options = context.options;
    ResultSet rs;
    // The columns SQL Server has that drivers and ORMs read; the times
    // (login_time, last_request_start_time, ...) are left out.
    struct Field {
        const char* name;
        ColumnType type;
        Value value;
    };
    // Name, type and value are kept together so that a column can be added or moved in one place.
    // The table can't be static, because several values come from this session's context.
    const Field fields[] = {
        {"session_id", kInt, number(info.spid)},
        {"host_name", kSysname, Value{}},
        {"program_name", kSysname, Value{}},
        {"host_process_id", kInt, Value{}},
        {"client_version", kInt, number(7)},
        {"client_interface_name", {TypeKind::NVarChar, 32}, Value{}},
        {"login_name", kSysname, text(info.login)},
        {"nt_domain", kSysname, Value{}},
        {"nt_user_name", kSysname, Value{}},
        {"status", {TypeKind::NVarChar, 30}, text("running")},
        {"cpu_time", kInt, number(0)},
        {"memory_usage", kInt, number(0)},
        {"total_scheduled_time", kInt, number(0)},
        {"total_elapsed_time", kInt, number(0)},
        {"reads", kBigInt, number(0)},
        {"writes", kBigInt, number(0)},
        {"logical_reads", kBigInt, number(0)},
        {"is_user_process", kBit, number(1)},
        {"text_size", kInt, number(2147483647)},
        {"language", kSysname, text("us_english")},
        {"date_format", {TypeKind::NVarChar, 3}, text("mdy")},
        {"date_first", kInt, number(7)},
        // The options as the drivers set them at login: messim accepts
        // their SETs and keeps none of these.
        {"quoted_identifier", kBit, number(1)},
        {"arithabort", kBit, number(0)},
        {"ansi_null_dflt_on", kBit, number(1)},
        {"ansi_defaults", kBit, number(0)},
        {"ansi_warnings", kBit, number(1)},
        {"ansi_padding", kBit, number(1)},
        {"ansi_nulls", kBit, number(1)},
        {"concat_null_yields_null", kBit, number(1)},
        {"transaction_isolation_level", kInt, number(options.isolation_level)},
        {"lock_timeout", kInt, number(-1)},
        {"deadlock_priority", kInt, number(0)},
        {"row_count", kBigInt, number(0)},
        {"prev_error", kInt, number(0)},
        {"original_login_name", kSysname, text(info.login)},
        {"database_id", kInt, number(kDatabaseId)},
        {"authenticating_database_id", kInt, number(1)},
        {"open_transaction_count", kInt, number(context.trancount)},
    };
    std::vector<Value> row;
    // One pass fills the columns and the row, which keeps them the same length and in the same
    // order.
    for (const Field& f : fields) {
        rs.columns.push_back({f.name, f.type});
        row.push_back(f.value);
    }
    rs.rows.push_back(std::move(row));
    return rs;
}

ResultSet system_views(const std::vector<std::string_view>& names) {
    ResultSet rs;
    rs.columns = {{"name", kSysname},
                  {"object_id", kInt},
                  {"principal_id", kInt},
                  {"schema_id", kInt},
                  {"parent_object_id", kInt},
                  {"type", {TypeKind::VarChar, 2}},
                  {"type_desc", {TypeKind::NVarChar, 60}},
                  {"is_ms_shipped", kBit},
                  {"is_published", kBit},
                  {"is_schema_published", kBit}};
    // System objects have negative numbers; sys is schema 4.
    std::int64_t id = -100;
    // Numbers count down from -100 in the order of `names`: the first view gets -100, the second
    // -101. Reordering the list therefore changes the object_id of the views in it.
    for (std::string_view name : names) {
        rs.rows.push_back({text(name), number(id--), Value{}, number(4), number(0), text("V"), text("VIEW"), number(1),
                           number(0), number(0)});
    }
    return rs;
}

}  // namespace

// The vector is static, so the returned reference stays valid after the call. Its names must match
// those session_view tests, or sys.system_views would list a view that isn't answered or leave out
// one that is.
const std::vector<std::string_view>& session_view_names() {
    static const std::vector<std::string_view> names = {"dm_exec_sessions", "system_views"};
    return names;
}

// The name is matched without regard to case. `names` is used for system_views alone.
std::optional<ResultSet> session_view(std::string_view name, const SessionContext& context,
                                      const std::vector<std::string_view>& names) {
    if (text::iequals(name, "dm_exec_sessions")) return exec_sessions(context);
    if (text::iequals(name, "system_views")) return system_views(names);
    return std::nullopt;
}

}  // namespace messim::sql
