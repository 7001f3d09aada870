/*
 * Answers what a client asks about the server from two sources: constants written here and the
 * session's context, which supplies the names, the process number and the transaction count. Each
 * lookup folds the name to lower case, compares it with literals in turn and returns at the first
 * match. An empty optional means that the name is unknown, while a NULL answer is a TypedValue
 * with nothing set, so callers can tell the two apart. The type catalog works differently: a
 * static table of rows is filtered by type code and spread into a result set whose values must
 * follow the order of its columns.
 */
#include "sql/server_facts.h"

#include <cctype>
#include <string>

#include "sql/text_functions.h"
#include "sql/volatile_functions.h"
#include "sql/values.h"
#include "text/compare.h"

namespace messim::sql {
namespace {

// The same version stands in kVersionText and, packed into one integer, in the answer for
// "microsoftversion". Change all of them together, with "productmajorversion" and
// "productminorversion", or clients get answers that disagree.
constexpr const char* kProductVersion = "15.0.2000.5";
// As SQL Server words it, so that drivers that read the version from it
// ("Microsoft SQL Server ... - 15.0.2000.5") find it.
constexpr const char* kVersionText =
    "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64) \n"
    "\tmessim, an MES simulator over SQLite \n"
    "\tDeveloper Edition (64-bit) on Linux (messim)";

TypedValue text(std::string value) {
    TypedValue v;
    v.kind = TypedValue::Kind::Text;
    v.text = std::move(value);
    v.national = true;  // sysname and nvarchar, as SQL Server's are
    return v;
}

TypedValue integer(std::int64_t value) {
    TypedValue v;
    v.kind = TypedValue::Kind::Int;
    v.integer = value;
    return v;
}

}  // namespace

// The literals compared with `n` must be lower case, since the name is folded first; a new entry
// with a capital letter would never match. Values taken from `context` are read at the call, so
// trancount is the count at that moment.
std::optional<TypedValue> system_variable(std::string_view name, const SessionContext& context) {
    std::string n = text::lower(name);
    if (n == "version") return text(kVersionText);
    if (n == "spid") return integer(context.info.spid);
    if (n == "trancount") return integer(context.trancount);
    if (n == "lock_timeout") return integer(context.options.lock_timeout_ms);
    if (n == "max_precision") return integer(38);
    if (n == "language") return text("us_english");
    if (n == "langid") return integer(0);
    if (n == "servername" || n == "servicename") return text(context.info.server);
    // The major version goes in the top byte and the build in the low bits: 15 << 24 is 251658240,
    // and with 2000 it makes 251660240.
    if (n == "microsoftversion") return integer((15 << 24) | 2000);
    if (n == "textsize") return integer(2147483647);
    // Not kept: what a batch's last statement left, as a fresh batch has it.
    if (n == "error" || n == "rowcount" || n == "options") return integer(0);
    return std::nullopt;
}

// Tries the names that are spelled out here first, then hands the rest on by the number of
// arguments: none goes to volatile_function, one to text_function. Two or more arguments to a name
// not listed here give nullopt. The names listed outside SERVERPROPERTY ignore their arguments, so
// DB_NAME answers the session's own database whatever it is given.
std::optional<TypedValue> builtin_function(std::string_view name, const std::vector<Literal>& arguments,
                                           const SessionContext& context) {
    std::string n = text::lower(name);
    if (n == "serverproperty") {
        // The test for no arguments has to come first, because arguments[0] of an empty vector is
        // undefined behaviour.
        std::string property = arguments.empty() ? "" : text::lower(arguments[0].text);
        if (property == "productversion") return text(kProductVersion);
        if (property == "productmajorversion") return text("15");
        if (property == "productminorversion") return text("0");
        if (property == "productlevel") return text("RTM");
        if (property == "edition") return text("Developer Edition (64-bit)");
        if (property == "engineedition") return integer(3);
        if (property == "editionid") return integer(-2117995310);
        if (property == "servername" || property == "machinename" || property == "instancename") {
            return text(context.info.server);
        }
        if (property == "collation") return text("Chinese_PRC_CI_AS");
        if (property == "isintegratedsecurityonly" || property == "isclustered" || property == "ishadrenabled") {
            return integer(0);
        }
        // Returning nullopt here would instead say that SERVERPROPERTY itself doesn't exist.
        return TypedValue{};  // NULL, as SQL Server answers a property it doesn't know
    }
    if (n == "schema_name" || n == "user_name" || n == "current_user") return text("dbo");
    if (n == "db_name") return text(context.info.database);
    if (n == "suser_sname" || n == "suser_name" || n == "original_login") return text(context.info.login);
    if (n == "is_srvrolemember" || n == "is_member") return integer(0);
    // A name that volatile_function doesn't know falls through both tests to nullopt, as the
    // argument count is then 0 and not 1.
    if (arguments.empty()) {
        if (auto value = volatile_function(n)) return *value;
    }
    if (arguments.size() == 1) return text_function(n, from_literal(arguments[0]));
    return std::nullopt;
}

// Only the last part counts, so a database or schema before it is accepted unread. The emptiness
// test guards back(), which needs at least one element.
bool is_datatype_info(const std::vector<std::string>& name_parts) {
    return !name_parts.empty() &&
           (text::iequals(name_parts.back(), "sp_datatype_info_100") || text::iequals(name_parts.back(), "sp_datatype_info"));
}

// Builds the columns first and then a row for each type that passes the filter. A code that no
// type has still gives a result set with all its columns and no rows.
ResultSet datatype_info(std::optional<std::int64_t> data_type) {
    ResultSet rs;
    const ColumnType name{TypeKind::NVarChar, 128};
    const ColumnType number{TypeKind::Int};
    const ColumnType short_text{TypeKind::VarChar, 32};
    const std::pair<const char*, ColumnType> columns[] = {
        {"TYPE_NAME", name},          {"DATA_TYPE", number},         {"PRECISION", number},
        {"LITERAL_PREFIX", short_text}, {"LITERAL_SUFFIX", short_text}, {"CREATE_PARAMS", short_text},
        {"NULLABLE", number},         {"CASE_SENSITIVE", number},    {"SEARCHABLE", number},
        {"UNSIGNED_ATTRIBUTE", number}, {"MONEY", number},           {"AUTO_INCREMENT", number},
        {"LOCAL_TYPE_NAME", name},    {"MINIMUM_SCALE", number},     {"MAXIMUM_SCALE", number},
        {"SQL_DATA_TYPE", number},    {"SQL_DATETIME_SUB", number},  {"NUM_PREC_RADIX", number},
        {"INTERVAL_PRECISION", number}, {"USERTYPE", number},
    };
    for (const auto& [n, t] : columns) rs.columns.push_back({n, t});

    // SQL Server's rows for the types this server has, by ODBC type code.
    struct Row {
        const char* name;
        int data_type;
        int precision;
        const char* prefix;  // nullptr for NULL
        const char* suffix;
        const char* create_params;
        int searchable;
        // This also serves as the mark of a number: the row builder gives AUTO_INCREMENT 0 where
        // it is set and NULL where it isn't. bit leaves it unset and so counts as a non-number
        // there.
        std::optional<int> is_unsigned;  // NULL for non-numbers
        std::optional<int> min_scale, max_scale, radix;
        int user_type;
        // SQL_DATA_TYPE and SQL_DATETIME_SUB where they aren't DATA_TYPE and NULL: the date and time types'.
        std::optional<int> sql_data_type = std::nullopt;
        std::optional<int> datetime_sub = std::nullopt;
    };
    // Rows are sent in this order. Those that stop at user_type leave the last two fields at their
    // nullopt defaults.
    static const Row rows[] = {
        {"bit", -7, 1, nullptr, nullptr, nullptr, 2, std::nullopt, 0, 0, std::nullopt, 16},
        {"tinyint", -6, 3, nullptr, nullptr, nullptr, 2, 1, 0, 0, 10, 5},
        {"bigint", -5, 19, nullptr, nullptr, nullptr, 2, 0, 0, 0, 10, 0},
        {"varbinary", -3, 8000, "0x", nullptr, "max length", 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 4},
        {"nvarchar", -9, 4000, "N'", "'", "max length", 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
        {"varchar", 12, 8000, "'", "'", "max length", 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2},
        {"decimal", 3, 38, nullptr, nullptr, "precision,scale", 2, 0, 0, 38, 10, 24},
        {"numeric", 2, 38, nullptr, nullptr, "precision,scale", 2, 0, 0, 38, 10, 25},
        {"int", 4, 10, nullptr, nullptr, nullptr, 2, 0, 0, 0, 10, 7},
        {"smallint", 5, 5, nullptr, nullptr, nullptr, 2, 0, 0, 0, 10, 6},
        {"float", 6, 53, nullptr, nullptr, nullptr, 2, 0, std::nullopt, std::nullopt, 2, 8},
        {"real", 7, 24, nullptr, nullptr, nullptr, 2, 0, std::nullopt, std::nullopt, 2, 23},
        {"uniqueidentifier", -11, 36, "'", "'", nullptr, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
        {"date", 91, 10, "'", "'", nullptr, 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 9, 1},
        {"time", -154, 16, "'", "'", "scale", 3, std::nullopt, 0, 7, std::nullopt, 0, -154, 0},
        // datetime first among the timestamps: ODBC drivers take the first one's precision for what they bind.
        {"datetime", 93, 23, "'", "'", nullptr, 3, std::nullopt, 3, 3, std::nullopt, 12, 9, 3},
        {"smalldatetime", 93, 16, "'", "'", nullptr, 3, std::nullopt, 0, 0, std::nullopt, 22, 9, 3},
        {"datetime2", 93, 27, "'", "'", "scale", 3, std::nullopt, 0, 7, std::nullopt, 0, 9, 3},
        {"datetimeoffset", -155, 34, "'", "'", "scale", 3, std::nullopt, 0, 7, std::nullopt, 0, -155, 0},
    };
    auto text_or_null = [](const char* t) { return t ? Value{std::string(t)} : Value{}; };
    auto int_or_null = [](std::optional<int> v) { return v ? Value{std::int64_t{*v}} : Value{}; };
    for (const Row& r : rows) {
        // For example, 93 keeps datetime, smalldatetime and datetime2, in that order, and 4 keeps
        // int alone.
        if (data_type && *data_type != 0 && *data_type != r.data_type) continue;
        bool number = r.is_unsigned.has_value();
        // The values match the columns by position alone, so a column added above needs its value
        // at the same place here. SQL_DATA_TYPE falls back to the type code: int gives 4 with a
        // NULL SQL_DATETIME_SUB, while datetime, whose code is 93, gives 9 and 3.
        rs.rows.push_back({std::string(r.name), std::int64_t{r.data_type}, std::int64_t{r.precision},
                           text_or_null(r.prefix), text_or_null(r.suffix), text_or_null(r.create_params),
                           std::int64_t{1}, std::int64_t{0}, std::int64_t{r.searchable}, int_or_null(r.is_unsigned),
                           std::int64_t{0}, number ? Value{std::int64_t{0}} : Value{}, std::string(r.name),
                           int_or_null(r.min_scale), int_or_null(r.max_scale),
                           std::int64_t{r.sql_data_type.value_or(r.data_type)}, int_or_null(r.datetime_sub),
                           int_or_null(r.radix), Value{}, std::int64_t{r.user_type}});
    }
    return rs;
}

}  // namespace messim::sql
