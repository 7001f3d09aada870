#include "sql/server_facts.h"

#include <cctype>
#include <string>

#include "sql/token.h"

namespace messim::sql {
namespace {

constexpr const char* kProductVersion = "15.0.2000.5";
// As SQL Server words it, so that drivers that read the version from it
// ("Microsoft SQL Server ... - 15.0.2000.5") find it.
constexpr const char* kVersionText =
    "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64) \n"
    "\tmessim, an MES simulator over SQLite \n"
    "\tDeveloper Edition (64-bit) on Linux (messim)";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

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

std::optional<TypedValue> system_variable(std::string_view name, const SessionContext& context) {
    std::string n = lower(name);
    if (n == "version") return text(kVersionText);
    if (n == "spid") return integer(context.info.spid);
    if (n == "trancount") return integer(context.trancount);
    if (n == "max_precision") return integer(38);
    if (n == "language") return text("us_english");
    if (n == "langid") return integer(0);
    if (n == "servername" || n == "servicename") return text(context.info.server);
    if (n == "microsoftversion") return integer((15 << 24) | 2000);
    if (n == "textsize") return integer(2147483647);
    // Not kept: what a batch's last statement left, as a fresh batch has it.
    if (n == "error" || n == "rowcount" || n == "options") return integer(0);
    return std::nullopt;
}

std::optional<TypedValue> builtin_function(std::string_view name, const std::vector<Literal>& arguments,
                                           const SessionContext& context) {
    std::string n = lower(name);
    if (n == "serverproperty") {
        std::string property = arguments.empty() ? "" : lower(arguments[0].text);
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
        return TypedValue{};  // NULL, as SQL Server answers a property it doesn't know
    }
    if (n == "schema_name" || n == "user_name" || n == "current_user") return text("dbo");
    if (n == "db_name") return text(context.info.database);
    if (n == "suser_sname" || n == "suser_name" || n == "original_login") return text(context.info.login);
    if (n == "is_srvrolemember" || n == "is_member") return integer(0);
    return std::nullopt;
}

bool is_datatype_info(const std::vector<std::string>& name_parts) {
    return !name_parts.empty() &&
           (iequals(name_parts.back(), "sp_datatype_info_100") || iequals(name_parts.back(), "sp_datatype_info"));
}

ResultSet datatype_info() {
    ResultSet rs;
    const ColumnType name{TypeKind::NVarChar, 128};
    const ColumnType number{TypeKind::Int};
    rs.columns.push_back({"TYPE_NAME", name});
    rs.columns.push_back({"DATA_TYPE", number});
    rs.columns.push_back({"PRECISION", number});
    for (const char* n : {"LITERAL_PREFIX", "LITERAL_SUFFIX", "CREATE_PARAMS"}) {
        rs.columns.push_back({n, {TypeKind::VarChar, 32}});
    }
    for (const char* n : {"NULLABLE", "CASE_SENSITIVE", "SEARCHABLE", "UNSIGNED_ATTRIBUTE", "MONEY", "AUTO_INCREMENT"}) {
        rs.columns.push_back({n, number});
    }
    rs.columns.push_back({"LOCAL_TYPE_NAME", name});
    for (const char* n : {"MINIMUM_SCALE", "MAXIMUM_SCALE", "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "NUM_PREC_RADIX",
                          "INTERVAL_PRECISION", "USERTYPE"}) {
        rs.columns.push_back({n, number});
    }
    return rs;
}

}  // namespace messim::sql
