/*
 * Answers metadata queries by building rows on the spot from the procedure catalog and a small
 * fixed table of schemas; nothing is cached between calls except the list of view names. Views,
 * ODBC catalog procedures and functions each have an entry point that compares names without
 * regard to case and returns nullopt for a name it doesn't know. Catalog procedures first have
 * their arguments sorted into a Bound, which the row builders then query by parameter name. Type
 * columns all come from facts(), and object numbers from object_id(), so answers from different
 * views can be joined. Rows are positional: a value's place must match its column's place in the
 * list above it.
 */
#include "sql/catalog_views.h"

#include <algorithm>
#include <cstdint>

#include "sql/ast.h"
#include "sql/query.h"
#include "text/compare.h"
#include "sql/values.h"

namespace messim::sql {
namespace {

// The type SQL Server calls sysname: nvarchar(128).
const ColumnType kSysname{TypeKind::NVarChar, 128};
const ColumnType kInt{TypeKind::Int};
const ColumnType kBit{TypeKind::Bit};

// Copies the characters, so a row doesn't depend on the procedure or session it was read from.
Value text(std::string_view s) { return std::string(s); }
// Takes 64 bits so that ints, bits and bools all land in the same integer alternative of Value; a
// NULL is written as Value{} instead.
Value number(std::int64_t n) { return n; }

// The collation and character sets of the server's Chinese collation.
constexpr const char* kCollation = "Chinese_PRC_CI_AS";

struct Schema {
    const char* name;
    int id;
};
// Feeds SCHEMATA, sys.schemas, SCHEMA_ID and the schema_id column alike. No entry may have id 0,
// which schema_id() returns for an unknown schema.
constexpr Schema kSchemas[] = {{"dbo", 1}, {"INFORMATION_SCHEMA", 3}, {"sys", 4}};

// A procedure's number: the same for the same name in every process and
// every session, positive as a user object's is.
std::int64_t object_id(std::string_view name) {
    // 32-bit FNV-1a over the lower-cased name, so `MyProc` and `myproc` get the same number.
    // std::hash would not do, as its values may differ between programs and runs.
    std::uint32_t hash = 2166136261u;
    for (char c : text::lower(name)) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    // The mask keeps the number below 2^30, so it fits a positive int, and the set bit keeps it
    // from being zero: a hash of 0 gives 16777216, and one with all bits set gives 1073741823.
    return static_cast<std::int64_t>((hash & 0x3FFFFFFFu) | 0x01000000u);
}

// What SQL Server tells of a parameter's type, in each catalog's terms.
struct TypeFacts {
    // Points at a string literal, so a TypeFacts can be copied and kept freely.
    const char* name;
    int system_type_id;
    int max_length;  // bytes, -1 for (max)
    int precision;
    int scale;
    // The ODBC type code, such as 12 for SQL_VARCHAR or -9 for SQL_WVARCHAR; sp_sproc_columns
    // sends it as DATA_TYPE.
    int odbc_type;
    int odbc_precision;  // characters for text
    int ss_data_type;
    // Set for the character types and varbinary, and empty for the rest, which turns into NULL in
    // the views.
    std::optional<int> characters;  // INFORMATION_SCHEMA's CHARACTER_MAXIMUM_LENGTH
};

// The one place that maps a TypeKind to catalog numbers; a new kind needs its case here, and in
// is_text or is_number if it belongs there.
TypeFacts facts(ColumnType t) {
    bool max = t.length == kMaxLength;
    switch (t.kind) {
        case TypeKind::Int: return {"int", 56, 4, 10, 0, 4, 10, 38, std::nullopt};
        case TypeKind::BigInt: return {"bigint", 127, 8, 19, 0, -5, 19, 38, std::nullopt};
        case TypeKind::Bit: return {"bit", 104, 1, 1, 0, -7, 1, 50, std::nullopt};
        case TypeKind::Float: return {"float", 62, 8, 53, 0, 6, 15, 109, std::nullopt};
        case TypeKind::Decimal: return {"decimal", 106, 17, t.precision, t.scale, 3, t.precision, 106, std::nullopt};
        case TypeKind::NVarChar:
            // Two bytes per character: nvarchar(50) gives 100 bytes, ODBC precision 50 and 50
            // characters, while nvarchar(max) gives -1, 0 and -1.
            return {"nvarchar", 231, max ? -1 : 2 * t.length, 0, 0, -9, max ? 0 : t.length, 39, max ? -1 : t.length};
        case TypeKind::VarChar:
            return {"varchar", 167, max ? -1 : t.length, 0, 0, 12, max ? 0 : t.length, 39, max ? -1 : t.length};
        case TypeKind::VarBinary:
            return {"varbinary", 165, max ? -1 : t.length, 0, 0, -3, max ? 0 : t.length, 37, max ? -1 : t.length};
        case TypeKind::Date: return {"date", 40, 3, 10, 0, 91, 10, 0, std::nullopt};
        case TypeKind::Time: return {"time", 41, 5, 16, t.scale, -154, 16, 0, std::nullopt};
        case TypeKind::DateTime: return {"datetime", 61, 8, 23, 3, 11, 23, 111, std::nullopt};
        case TypeKind::SmallDateTime: return {"smalldatetime", 58, 4, 16, 0, 11, 16, 111, std::nullopt};
        case TypeKind::DateTime2: return {"datetime2", 42, 8, 27, t.scale, 93, 27, 0, std::nullopt};
        case TypeKind::DateTimeOffset: return {"datetimeoffset", 43, 10, 34, t.scale, -155, 34, 0, std::nullopt};
        case TypeKind::UniqueIdentifier: return {"uniqueidentifier", 36, 16, 0, 0, -11, 36, 37, std::nullopt};
    }
    // The switch has no default, so a compiler can warn about a TypeKind without a case. This
    // return covers a value outside the cases by describing it as int.
    return {"int", 56, 4, 10, 0, 4, 10, 38, std::nullopt};
}

// Leaves out varbinary, which has a length but no collation or character set; sproc_columns adds
// it back where only the length matters.
bool is_text(ColumnType t) { return t.kind == TypeKind::NVarChar || t.kind == TypeKind::VarChar; }
// Bit is not counted as a number, so its precision, radix and scale are NULL in
// INFORMATION_SCHEMA.PARAMETERS.
bool is_number(ColumnType t) { return t.kind == TypeKind::Int || t.kind == TypeKind::BigInt || t.kind == TypeKind::Decimal || t.kind == TypeKind::Float; }

int schema_id(std::string_view schema) {
    for (const Schema& s : kSchemas) {
        if (text::iequals(s.name, schema)) return s.id;
    }
    return 0;
}

// Also serves as the whole answer for views that exist but hold nothing: a client still gets the
// column headings.
ResultSet with_columns(std::initializer_list<Column> columns) {
    ResultSet rs;
    rs.columns = columns;
    return rs;
}

// The columns sys.objects and the views derived from it share.
std::vector<Column> object_columns() {
    return {{"name", kSysname},         {"object_id", kInt},           {"principal_id", kInt},
            {"schema_id", kInt},        {"parent_object_id", kInt},    {"type", {TypeKind::VarChar, 2}},
            {"type_desc", {TypeKind::NVarChar, 60}}, {"is_ms_shipped", kBit}, {"is_published", kBit},
            {"is_schema_published", kBit}};
}

// Ten values in the order of object_columns(); the two must be changed together. The type `P` is
// the same letter OBJECT_ID accepts as its second argument.
std::vector<Value> object_row(const Procedure& p) {
    return {text(p.name), number(object_id(p.name)), Value{}, number(schema_id(p.schema)), number(0), text("P"),
            text("SQL_STORED_PROCEDURE"), number(0), number(0), number(0)};
}

ResultSet schemata(const SessionContext& context) {
    ResultSet rs = with_columns({{"CATALOG_NAME", kSysname},
                                 {"SCHEMA_NAME", kSysname},
                                 {"SCHEMA_OWNER", kSysname},
                                 {"DEFAULT_CHARACTER_SET_CATALOG", {TypeKind::VarChar, 6}},
                                 {"DEFAULT_CHARACTER_SET_SCHEMA", {TypeKind::VarChar, 3}},
                                 {"DEFAULT_CHARACTER_SET_NAME", kSysname}});
    for (const Schema& s : kSchemas) {
        // The catalog is the session's current database, and each schema is shown as owned by a
        // principal of its own name. Code page 936 is the one that goes with the Chinese
        // collation.
        rs.rows.push_back({text(context.info.database), text(s.name), text(s.name), Value{}, Value{}, text("cp936")});
    }
    return rs;
}

ResultSet routines(Catalog& catalog, const SessionContext& context) {
    const ColumnType short_text{TypeKind::NVarChar, 30};
    ResultSet rs = with_columns({{"SPECIFIC_CATALOG", kSysname}, {"SPECIFIC_SCHEMA", kSysname},
                                 {"SPECIFIC_NAME", kSysname},    {"ROUTINE_CATALOG", kSysname},
                                 {"ROUTINE_SCHEMA", kSysname},   {"ROUTINE_NAME", kSysname},
                                 {"ROUTINE_TYPE", {TypeKind::NVarChar, 20}}, {"DATA_TYPE", kSysname},
                                 {"ROUTINE_BODY", short_text},   {"ROUTINE_DEFINITION", {TypeKind::NVarChar, 4000}},
                                 {"IS_DETERMINISTIC", {TypeKind::NVarChar, 10}}, {"SQL_DATA_ACCESS", short_text},
                                 {"SCHEMA_LEVEL_ROUTINE", {TypeKind::NVarChar, 10}},
                                 {"MAX_DYNAMIC_RESULT_SETS", kInt}});
    const std::string& db = context.info.database;
    // The database, schema and name appear twice, as the SPECIFIC_ and the ROUTINE_ columns.
    // DATA_TYPE is NULL because a procedure, unlike a function, has no return type.
    for (const Procedure& p : catalog.procedures()) {
        // The definition is NULL, as SQL Server shows it to a login that may not see it.
        rs.rows.push_back({text(db), text(p.schema), text(p.name), text(db), text(p.schema), text(p.name),
                           text("PROCEDURE"), Value{}, text("SQL"), Value{}, text("NO"), text("MODIFIES"), text("YES"),
                           number(-1)});
    }
    return rs;
}

ResultSet parameters_view(Catalog& catalog, const SessionContext& context) {
    const ColumnType word{TypeKind::NVarChar, 10};
    ResultSet rs = with_columns({{"SPECIFIC_CATALOG", kSysname},        {"SPECIFIC_SCHEMA", kSysname},
                                 {"SPECIFIC_NAME", kSysname},           {"ORDINAL_POSITION", kInt},
                                 {"PARAMETER_MODE", word},              {"IS_RESULT", word},
                                 {"AS_LOCATOR", word},                  {"PARAMETER_NAME", kSysname},
                                 {"DATA_TYPE", kSysname},               {"CHARACTER_MAXIMUM_LENGTH", kInt},
                                 {"CHARACTER_OCTET_LENGTH", kInt},      {"COLLATION_CATALOG", kSysname},
                                 {"COLLATION_SCHEMA", kSysname},        {"COLLATION_NAME", kSysname},
                                 {"CHARACTER_SET_CATALOG", kSysname},   {"CHARACTER_SET_SCHEMA", kSysname},
                                 {"CHARACTER_SET_NAME", kSysname},      {"NUMERIC_PRECISION", kInt},
                                 {"NUMERIC_PRECISION_RADIX", kInt},     {"NUMERIC_SCALE", kInt},
                                 {"DATETIME_PRECISION", kInt}});
    const std::string& db = context.info.database;
    for (const Procedure& p : catalog.procedures()) {
        for (std::size_t i = 0; i < p.parameters.size(); ++i) {
            const Parameter& q = p.parameters[i];
            TypeFacts f = facts(q.type);
            bool txt = is_text(q.type), num = is_number(q.type);
            // Turns an absent number into NULL rather than 0.
            auto opt = [](std::optional<int> v) { return v ? Value{std::int64_t{*v}} : Value{}; };
            // Positions count from 1. OUTPUT parameters are INOUT, since T-SQL lets them carry a
            // value in as well. The octet length is given only along with a character length:
            // nvarchar(50) shows 50 and 100, int shows NULL twice. Float has radix 2 because its
            // precision of 53 counts bits, and it has no scale; the other numbers use radix 10.
            rs.rows.push_back({text(db), text(p.schema), text(p.name), number(static_cast<std::int64_t>(i + 1)),
                               text(q.output ? "INOUT" : "IN"), text("NO"), text("NO"), text(q.name), text(f.name),
                               opt(f.characters), opt(f.characters ? std::optional<int>(f.max_length) : std::nullopt),
                               Value{}, Value{}, txt ? text(kCollation) : Value{}, Value{}, Value{},
                               txt ? text(q.type.kind == TypeKind::NVarChar ? "UNICODE" : "cp936") : Value{},
                               num ? number(f.precision) : Value{},
                               num ? number(q.type.kind == TypeKind::Float ? 2 : 10) : Value{},
                               num && q.type.kind != TypeKind::Float ? number(f.scale) : Value{}, Value{}});
        }
    }
    return rs;
}

ResultSet sys_parameters(Catalog& catalog) {
    ResultSet rs = with_columns({{"object_id", kInt},        {"name", kSysname},          {"parameter_id", kInt},
                                 {"system_type_id", kInt},   {"user_type_id", kInt},      {"max_length", kInt},
                                 {"precision", kInt},        {"scale", kInt},             {"is_output", kBit},
                                 {"is_cursor_ref", kBit},    {"has_default_value", kBit}, {"is_xml_document", kBit},
                                 {"default_value", kInt},    {"xml_collection_id", kInt}, {"is_readonly", kBit},
                                 {"is_nullable", kBit}});
    for (const Procedure& p : catalog.procedures()) {
        for (std::size_t i = 0; i < p.parameters.size(); ++i) {
            const Parameter& q = p.parameters[i];
            TypeFacts f = facts(q.type);
            // The object_id equals the one in sys.objects and from OBJECT_ID, so clients can join
            // on it. The user type repeats the system type, and has_default_value is 0, in line
            // with Runner::call, which refuses a call that leaves a parameter out.
            rs.rows.push_back({number(object_id(p.name)), text(q.name), number(static_cast<std::int64_t>(i + 1)),
                               number(f.system_type_id), number(f.system_type_id), number(f.max_length),
                               number(f.precision), number(f.scale), number(q.output), number(0), number(0), number(0),
                               Value{}, number(0), number(0), number(1)});
        }
    }
    return rs;
}

}  // namespace

const std::vector<std::string_view>& catalog_view_names() {
    // Built once, on the first call, and alive until the program ends, so the returned reference
    // stays valid. The list must match the names the sys branch of catalog_view answers.
    static const std::vector<std::string_view> names = {"columns", "objects", "parameters", "procedures",
                                                        "schemas", "tables",  "views"};
    return names;
}

// A result without rows and nullopt mean different things: the first is a view that exists and is
// empty, the second a name that is no catalog view.
std::optional<ResultSet> catalog_view(std::string_view schema, std::string_view name, Catalog& catalog,
                                      const SessionContext& context) {
    auto is = [&](std::string_view n) { return text::iequals(name, n); };
    if (text::iequals(schema, "INFORMATION_SCHEMA")) {
        const ColumnType short_word{TypeKind::VarChar, 10};
        if (is("SCHEMATA")) return schemata(context);
        if (is("ROUTINES")) return routines(catalog, context);
        if (is("PARAMETERS")) return parameters_view(catalog, context);
        if (is("TABLES")) {
            return with_columns({{"TABLE_CATALOG", kSysname}, {"TABLE_SCHEMA", kSysname}, {"TABLE_NAME", kSysname},
                                 {"TABLE_TYPE", short_word}});
        }
        if (is("VIEWS")) {
            return with_columns({{"TABLE_CATALOG", kSysname}, {"TABLE_SCHEMA", kSysname}, {"TABLE_NAME", kSysname},
                                 {"VIEW_DEFINITION", {TypeKind::NVarChar, 4000}}, {"CHECK_OPTION", {TypeKind::VarChar, 7}},
                                 {"IS_UPDATABLE", {TypeKind::VarChar, 2}}});
        }
        if (is("COLUMNS")) {
            return with_columns({{"TABLE_CATALOG", kSysname},        {"TABLE_SCHEMA", kSysname},
                                 {"TABLE_NAME", kSysname},           {"COLUMN_NAME", kSysname},
                                 {"ORDINAL_POSITION", kInt},         {"COLUMN_DEFAULT", {TypeKind::NVarChar, 4000}},
                                 {"IS_NULLABLE", {TypeKind::VarChar, 3}}, {"DATA_TYPE", kSysname},
                                 {"CHARACTER_MAXIMUM_LENGTH", kInt}, {"CHARACTER_OCTET_LENGTH", kInt},
                                 {"NUMERIC_PRECISION", kInt},        {"NUMERIC_PRECISION_RADIX", kInt},
                                 {"NUMERIC_SCALE", kInt},            {"DATETIME_PRECISION", kInt},
                                 {"CHARACTER_SET_NAME", kSysname},   {"COLLATION_NAME", kSysname}});
        }
        return std::nullopt;
    }
    if (!text::iequals(schema, "sys")) return std::nullopt;
    if (is("schemas")) {
        ResultSet rs = with_columns({{"name", kSysname}, {"schema_id", kInt}, {"principal_id", kInt}});
        for (const Schema& s : kSchemas) rs.rows.push_back({text(s.name), number(s.id), number(s.id == 1 ? 1 : s.id)});
        return rs;
    }
    // sys.procedures is sys.objects with four more bit columns, and since procedures are the only
    // objects listed, both have the same rows.
    if (is("objects") || is("procedures")) {
        ResultSet rs;
        rs.columns = object_columns();
        if (is("procedures")) {
            for (const char* c : {"is_auto_executed", "is_execution_replicated", "is_repl_serializable_only",
                                  "skips_repl_constraints"}) {
                rs.columns.push_back({c, kBit});
            }
        }
        for (const Procedure& p : catalog.procedures()) {
            std::vector<Value> row = object_row(p);
            // Pads the ten shared values with 0 up to the column count: to 14 for sys.procedures,
            // and not at all for sys.objects. A column added to the list above therefore reads 0
            // unless it is filled here.
            row.resize(rs.columns.size(), number(0));
            rs.rows.push_back(std::move(row));
        }
        return rs;
    }
    if (is("parameters")) return sys_parameters(catalog);
    // Shares the columns of sys.objects, so a query written against that view also compiles
    // against these.
    if (is("tables") || is("views")) {
        ResultSet rs;
        rs.columns = object_columns();
        return rs;
    }
    if (is("columns")) {
        return with_columns({{"object_id", kInt},    {"name", kSysname},       {"column_id", kInt},
                             {"system_type_id", kInt}, {"user_type_id", kInt},  {"max_length", kInt},
                             {"precision", kInt},    {"scale", kInt},          {"collation_name", kSysname},
                             {"is_nullable", kBit},  {"is_identity", kBit},    {"is_computed", kBit}});
    }
    return std::nullopt;
}

namespace {

// A catalog procedure's arguments by its parameters' names: positional
// ones in order, named ones by name.
class Bound {
public:
    // The order of `names` decides which parameter a positional argument fills. With names
    // @sp_name, @sp_owner, the call `'p', @sp_owner = 'dbo'` sets slot 0 to p and slot 1 to dbo.
    // Extra positional arguments and unknown names are dropped without an error, and a later value
    // for the same slot replaces the earlier one.
    Bound(const std::vector<CatalogArgument>& arguments, std::initializer_list<const char*> names) : names_(names) {
        // Slots start as default TypedValues, which count as NULL, so an omitted argument and an
        // explicit NULL look the same to text().
        values_.resize(names_.size());
        std::size_t position = 0;
        for (const CatalogArgument& a : arguments) {
            if (a.name.empty()) {
                if (position < values_.size()) values_[position++] = a.value;
                continue;
            }
            for (std::size_t i = 0; i < names_.size(); ++i) {
                if (text::iequals(a.name, names_[i])) values_[i] = a.value;
            }
        }
    }
    // The text of `name`, or nullopt when NULL or not given.
    std::optional<std::string> text(std::string_view name) const {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            // Inside this method `text` is also the method's own name, but a name before `::` is
            // not looked up among functions, so this still finds the namespace.
            if (!text::iequals(name, names_[i])) continue;
            const TypedValue& v = values_[i];
            if (v.kind == TypedValue::Kind::Null) return std::nullopt;
            // An integer is given as its decimal digits, so that callers can match it like any
            // other text.
            return v.kind == TypedValue::Kind::Int ? std::to_string(v.integer) : v.text;
        }
        return std::nullopt;
    }

private:
    // Only the pointers are copied from the initializer list, so the names passed in must be
    // string literals or otherwise outlive the object.
    std::vector<const char*> names_;
    std::vector<TypedValue> values_;
};

// True when `value` matches the pattern argument, or there is none.
bool matches(std::string_view value, const std::optional<std::string>& pattern) {
    // An empty pattern is not the same as none: it goes to like() as it is.
    return !pattern || like(value, *pattern);
}

ResultSet stored_procedures(const Bound& args, Catalog& catalog, const SessionContext& context) {
    ResultSet rs = with_columns({{"PROCEDURE_QUALIFIER", kSysname}, {"PROCEDURE_OWNER", kSysname},
                                 {"PROCEDURE_NAME", {TypeKind::NVarChar, 134}}, {"NUM_INPUT_PARAMS", kInt},
                                 {"NUM_OUTPUT_PARAMS", kInt}, {"NUM_RESULT_SETS", kInt},
                                 {"REMARKS", {TypeKind::VarChar, 254}}, {"PROCEDURE_TYPE", kInt}});
    auto qualifier = args.text("@sp_qualifier");
    // The qualifier is compared as a whole name, not as a pattern. Another database gives the
    // headings without rows rather than an error.
    if (qualifier && !text::iequals(*qualifier, context.info.database)) return rs;
    for (const Procedure& p : catalog.procedures()) {
        std::optional<std::string> name = args.text("@sp_name");
        if (name) {  // a name with its group number, as the answer writes it, matches too
            std::string n = *name;
            // `p;1` becomes `p`, because the catalog's names carry no group number. The size test
            // leaves a bare `;1` alone, so the name can't become empty, which would no longer
            // match as intended.
            if (n.size() > 2 && n.compare(n.size() - 2, 2, ";1") == 0) n.resize(n.size() - 2);
            name = n;
        }
        if (!matches(p.name, name) || !matches(p.schema, args.text("@sp_owner"))) continue;
        rs.rows.push_back({text(context.info.database), text(p.schema), text(p.name + ";1"), number(-1), number(-1),
                           number(-1), Value{}, number(2)});
    }
    return rs;
}

ResultSet sproc_columns(const Bound& args, Catalog& catalog, const SessionContext& context) {
    ResultSet rs = with_columns({{"PROCEDURE_QUALIFIER", kSysname}, {"PROCEDURE_OWNER", kSysname},
                                 {"PROCEDURE_NAME", {TypeKind::NVarChar, 134}}, {"COLUMN_NAME", kSysname},
                                 {"COLUMN_TYPE", kInt}, {"DATA_TYPE", kInt}, {"TYPE_NAME", kSysname},
                                 {"PRECISION", kInt}, {"LENGTH", kInt}, {"SCALE", kInt}, {"RADIX", kInt},
                                 {"NULLABLE", kInt}, {"REMARKS", {TypeKind::VarChar, 254}},
                                 {"COLUMN_DEF", {TypeKind::NVarChar, 4000}}, {"SQL_DATA_TYPE", kInt},
                                 {"SQL_DATETIME_SUB", kInt}, {"CHAR_OCTET_LENGTH", kInt}, {"ORDINAL_POSITION", kInt},
                                 {"IS_NULLABLE", {TypeKind::VarChar, 254}}, {"SS_DATA_TYPE", kInt}});
    auto qualifier = args.text("@procedure_qualifier");
    if (qualifier && !text::iequals(*qualifier, context.info.database)) return rs;
    auto name = args.text("@procedure_name");
    // Stripped once ahead of the loop, as the name is the same for each procedure.
    if (name && name->size() > 2 && name->compare(name->size() - 2, 2, ";1") == 0) name->resize(name->size() - 2);
    for (const Procedure& p : catalog.procedures()) {
        if (!matches(p.name, name) || !matches(p.schema, args.text("@procedure_owner"))) continue;
        // Writes one row for either the return value or a parameter, so both keep the same column
        // order. It captures `p` by reference and must not outlive this turn of the loop.
        auto row = [&](const std::string& column, int column_type, ColumnType type, std::int64_t ordinal) {
            TypeFacts f = facts(type);
            bool txt = is_text(type) || type.kind == TypeKind::VarBinary;
            // A decimal's length is that of its text form, its digits plus a sign and a point:
            // decimal(10,2) gives 12. Other types give their size in bytes, such as 100 for
            // nvarchar(50) or -1 for a (max) type.
            int length = txt ? f.max_length : type.kind == TypeKind::Decimal ? type.precision + 2 : f.max_length;
            // Column type 5 is ODBC's SQL_RETURN_VALUE, the only row marked as not nullable.
            // CHAR_OCTET_LENGTH is filled for text and binary types, which in turn have no scale
            // or radix.
            rs.rows.push_back({text(context.info.database), text(p.schema), text(p.name + ";1"), text(column),
                               number(column_type), number(f.odbc_type), text(f.name), number(f.odbc_precision),
                               number(length), txt || type.kind == TypeKind::Float ? Value{} : number(f.scale),
                               txt ? Value{} : number(type.kind == TypeKind::Float ? 2 : 10),
                               number(column_type == 5 ? 0 : 1), Value{}, Value{}, number(f.odbc_type),
                               Value{}, txt ? number(f.max_length) : Value{}, number(ordinal),
                               text(column_type == 5 ? "NO" : "YES"), number(f.ss_data_type)});
        };
        auto column = args.text("@column_name");
        // The return value comes first, with ordinal 0, so that parameters count from 1. It goes
        // through the same column filter: asking for `@id` leaves it out.
        if (matches("@RETURN_VALUE", column)) row("@RETURN_VALUE", 5, {TypeKind::Int}, 0);
        for (std::size_t i = 0; i < p.parameters.size(); ++i) {
            const Parameter& q = p.parameters[i];
            if (!matches(q.name, column)) continue;
            // SQL_PARAM_INPUT (1), or SQL_PARAM_INPUT_OUTPUT (2) for OUTPUT.
            row(q.name, q.output ? 2 : 1, q.type, static_cast<std::int64_t>(i + 1));
        }
    }
    return rs;
}

}  // namespace

bool is_catalog_procedure(std::string_view name) {
    // These must be the names catalog_procedure answers; one added in only one of the two places
    // would be recognised without an answer, or answered without being recognised.
    for (std::string_view n : {"sp_stored_procedures", "sp_sproc_columns", "sp_sproc_columns_100", "sp_tables",
                               "sp_columns", "sp_columns_100"}) {
        if (text::iequals(name, n)) return true;
    }
    return false;
}

std::optional<ResultSet> catalog_procedure(std::string_view name, const std::vector<CatalogArgument>& arguments,
                                           Catalog& catalog, const SessionContext& context) {
    auto is = [&](std::string_view n) { return text::iequals(name, n); };
    if (is("sp_stored_procedures")) {
        // The names stand in the order in which positional arguments fill them:
        // `sp_stored_procedures 'p', 'dbo'` filters by name, then by owner. Reordering them
        // changes what such calls mean.
        return stored_procedures(Bound(arguments, {"@sp_name", "@sp_owner", "@sp_qualifier", "@fUsePattern"}), catalog,
                                 context);
    }
    if (is("sp_sproc_columns") || is("sp_sproc_columns_100")) {
        // The order differs from sp_stored_procedures after the third name: the fourth positional
        // argument here is the column filter.
        return sproc_columns(Bound(arguments, {"@procedure_name", "@procedure_owner", "@procedure_qualifier",
                                               "@column_name", "@ODBCVer", "@fUsePattern"}),
                             catalog, context);
    }
    if (is("sp_tables")) {  // no tables of a client's
        return with_columns({{"TABLE_QUALIFIER", kSysname}, {"TABLE_OWNER", kSysname}, {"TABLE_NAME", kSysname},
                             {"TABLE_TYPE", {TypeKind::VarChar, 32}}, {"REMARKS", {TypeKind::VarChar, 254}}});
    }
    if (is("sp_columns") || is("sp_columns_100")) {
        // The arguments are not looked at, since no filter could change an answer without rows.
        return with_columns({{"TABLE_QUALIFIER", kSysname}, {"TABLE_OWNER", kSysname}, {"TABLE_NAME", kSysname},
                             {"COLUMN_NAME", kSysname}, {"DATA_TYPE", kInt}, {"TYPE_NAME", kSysname},
                             {"PRECISION", kInt}, {"LENGTH", kInt}, {"SCALE", kInt}, {"RADIX", kInt},
                             {"NULLABLE", kInt}, {"REMARKS", {TypeKind::VarChar, 254}},
                             {"COLUMN_DEF", {TypeKind::NVarChar, 4000}}, {"SQL_DATA_TYPE", kInt},
                             {"SQL_DATETIME_SUB", kInt}, {"CHAR_OCTET_LENGTH", kInt}, {"ORDINAL_POSITION", kInt},
                             {"IS_NULLABLE", {TypeKind::VarChar, 254}}, {"SS_DATA_TYPE", kInt}});
    }
    return std::nullopt;
}

std::optional<TypedValue> catalog_function(std::string_view name, const std::vector<TypedValue>& arguments,
                                           Catalog& catalog) {
    auto integer = [](std::int64_t v) {
        TypedValue t;
        t.kind = TypedValue::Kind::Int;
        t.integer = v;
        return t;
    };
    if (text::iequals(name, "SCHEMA_ID")) {
        if (arguments.empty()) return integer(1);  // the login's default schema, dbo
        // A NULL argument ends here too, as its kind isn't Text; only a call with no argument at
        // all means the default schema.
        if (arguments[0].kind != TypedValue::Kind::Text) return TypedValue{};
        int id = schema_id(arguments[0].text);
        // Id 0 stands for an unknown schema and must become NULL, not the number 0.
        return id ? integer(id) : TypedValue{};
    }
    if (!text::iequals(name, "OBJECT_ID")) return std::nullopt;
    if (arguments.empty() || arguments[0].kind != TypedValue::Kind::Text) return TypedValue{};
    if (arguments.size() > 1 && arguments[1].kind == TypedValue::Kind::Text) {
        // Trailing spaces are dropped because SQL Server's object types are char(2), so clients
        // may well send `P ` padded. A type argument that isn't text, NULL included, is ignored
        // rather than matched.
        std::string type = arguments[1].text;
        while (!type.empty() && type.back() == ' ') type.pop_back();
        if (!text::iequals(type, "P")) return TypedValue{};  // the catalog has procedures only
    }
    std::vector<std::string> parts = parse_name(arguments[0].text);
    if (parts.empty() || parts.size() > 3) return TypedValue{};
    // The database part is only checked for existence; the search below is the same whichever
    // database is named. An empty part, as in `..p`, passes.
    if (parts.size() == 3 && !parts[0].empty() && !catalog.has_database(parts[0])) return TypedValue{};
    std::string schema = parts.size() >= 2 ? parts[parts.size() - 2] : "";
    // `p` and `dbo.p` thus find the same procedure.
    if (schema.empty()) schema = "dbo";
    for (const Procedure& p : catalog.procedures()) {
        // Returns the number the views show for this procedure, computed from the catalog's
        // spelling of the name rather than the caller's.
        if (text::iequals(p.schema, schema) && text::iequals(p.name, parts.back())) return integer(object_id(p.name));
    }
    return TypedValue{};
}

}  // namespace messim::sql
