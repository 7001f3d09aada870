// The views a SELECT ... FROM reads, through the batch runner: the session
// views a driver reads at connect, the catalog of the procedures, the ODBC
// catalog procedures, and SQL Server's errors for a name that is no view
// and for what would change the database.
#include <gtest/gtest.h>

#include "session_helpers.h"

namespace messim::sql {
namespace {

using namespace recording;

// Collects one cell from each row of the reply's first result set, in row order. A reply without a
// result set adds a test failure quoting the first message and yields an empty vector. So a case
// that expects no rows still fails when its statement ended in an error, although both vectors are
// empty.
std::vector<Value> column(const BatchReply& reply, std::size_t index = 0) {
    std::vector<Value> out;
    const ResultSet* rows = first_rows(reply);
    if (!rows) {
        ADD_FAILURE() << "no rows: " << (first_message(reply) ? first_message(reply)->text : "");
        return out;
    }
    // `at` throws for an index past the row's end, so a result with too few columns fails the test
    // instead of reading past the row.
    for (const auto& row : rows->rows) out.push_back(row.at(index));
    return out;
}

TEST(Views, SystemViewsListTheSessionViews) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_batch(
        "SELECT name FROM sys.system_views WHERE name IN ('dm_exec_sessions', 'dm_pdw_nodes_exec_sessions')");
    // The IN list asks for two names and one comes back: a view that is not listed gives no row
    // and no error, which is what a driver probing for it relies on.
    EXPECT_EQ(column(reply), std::vector<Value>{Value{std::string("dm_exec_sessions")}});
    EXPECT_EQ(shape(reply), (Strings{"ROWS", "DONE(1)"}));
}

TEST(Views, ExecSessionsIsThisSessionsRow) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    // The transaction is opened in a batch of its own, so the count of 1 expected below holds only
    // if the session keeps its transaction state from one run_batch call to the next.
    session.run_batch("BEGIN TRAN");
    // The view is named with its database in front, and the columns come both with the alias and
    // without it; each spelling has to resolve to the same source.
    BatchReply reply = session.run_batch(
        "SELECT s.session_id, s.login_name, open_transaction_count FROM MES.sys.dm_exec_sessions AS s");
    const ResultSet* rows = first_rows(reply);
    ASSERT_TRUE(rows) << first_message(reply)->text;
    ASSERT_EQ(rows->rows.size(), 1u);
    // The whole row is compared, so the order of the select list matters as well: the session's
    // own spid, then the login, then one open transaction.
    EXPECT_EQ(rows->rows[0], (std::vector<Value>{std::int64_t{info.spid}, std::string("station"), std::int64_t{1}}));
}

// SQLAlchemy's has_table(), as it writes it: a JOIN, CASTs in the WHERE.
TEST(Catalog, SqlAlchemysHasTableFindsNoTableButTheProcedure) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    const std::string sql =
        "SELECT sys.objects.name FROM sys.objects JOIN sys.schemas ON sys.objects.schema_id = sys.schemas.schema_id "
        "WHERE sys.schemas.name = CAST(N'dbo' AS NVARCHAR(max)) AND sys.objects.type IN ('U', 'V') "
        "AND sys.objects.name IN (CAST(N'alembic_version' AS NVARCHAR(max)))";
    BatchReply reply = session.run_batch(sql);
    // A result set without rows differs from no result set at all. The table probe must get the
    // first, so the pointer is checked before the emptiness of its rows.
    ASSERT_TRUE(first_rows(reply)) << first_message(reply)->text;
    EXPECT_TRUE(first_rows(reply)->rows.empty());
    // A second query over the same two views shows that the empty answer above came from the
    // filters and not from an empty sys.objects. It also takes aliases with and without AS.
    reply = session.run_batch(
        "SELECT o.name, s.name, o.type_desc FROM sys.objects AS o LEFT JOIN sys.schemas s ON o.schema_id = s.schema_id "
        "WHERE o.type = 'P' ORDER BY o.name");
    ASSERT_TRUE(first_rows(reply)) << first_message(reply)->text;
    // Comparing the full list of rows also proves that uspProbe is the one object of type 'P' in
    // this catalog.
    EXPECT_EQ(first_rows(reply)->rows, (std::vector<std::vector<Value>>{{std::string("uspProbe"), std::string("dbo"),
                                                                         std::string("SQL_STORED_PROCEDURE")}}));
}

// One query and the first column it must give, row by row. An empty `first_column` means a result
// set with no rows, while `{Value{}}` means one row that holds NULL, as for OBJECT_ID of a name
// that does not exist.
struct CatalogCase {
    std::string name;
    std::string sql;
    std::vector<Value> first_column;
};

// GoogleTest finds this overload by the argument's namespace and prints the case's name instead of
// the struct's raw bytes.
void PrintTo(const CatalogCase& c, std::ostream* os) { *os << c.name; }

class CatalogRows : public testing::TestWithParam<CatalogCase> {};

// Each case gets a fresh catalog and session, so cases can be added or reordered without affecting
// one another. Only the first column is compared; the other columns of the procedures' answers are
// not looked at here.
TEST_P(CatalogRows, AnswerAsSqlServer) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    EXPECT_EQ(column(session.run_batch(GetParam().sql)), GetParam().first_column);
}

// These two build expected cells with the exact types the comparison needs, std::string and
// std::int64_t, where a bare literal would be a const char* or an int.
Value txt(const char* s) { return std::string(s); }
Value num(std::int64_t v) { return v; }

// Some expectations carry more than their names say. The schemata sort without regard to case: by
// byte value "INFORMATION_SCHEMA" would come before "dbo". uspProbe has four parameters, yet
// sproc_columns expects five rows, since SQL Server's procedure also lists the return value. The
// output parameters' max_length is in bytes, 4 for the int @Code. OBJECT_ID gives NULL when the
// name exists but the requested type, 'U', does not match.
INSTANTIATE_TEST_SUITE_P(
    Table, CatalogRows,
    testing::Values(
        CatalogCase{"schemata", "SELECT [INFORMATION_SCHEMA].[SCHEMATA].[SCHEMA_NAME] FROM [INFORMATION_SCHEMA].[SCHEMATA] "
                                "ORDER BY [INFORMATION_SCHEMA].[SCHEMATA].[SCHEMA_NAME]",
                    {txt("dbo"), txt("INFORMATION_SCHEMA"), txt("sys")}},
        CatalogCase{"sys_schemas", "SELECT schema_id FROM sys.schemas WHERE name LIKE 'sys'", {num(4)}},
        CatalogCase{"no_tables", "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = 'dbo'", {}},
        CatalogCase{"no_sys_tables", "SELECT name FROM sys.tables", {}},
        CatalogCase{"no_columns", "SELECT name FROM sys.columns", {}},
        CatalogCase{"routines", "SELECT ROUTINE_NAME FROM INFORMATION_SCHEMA.ROUTINES WHERE ROUTINE_TYPE = 'PROCEDURE'",
                    {txt("uspProbe")}},
        CatalogCase{"parameters_in_order", "SELECT PARAMETER_NAME FROM INFORMATION_SCHEMA.PARAMETERS "
                                           "WHERE SPECIFIC_NAME = 'uspProbe' ORDER BY ORDINAL_POSITION",
                    {txt("@A"), txt("@B"), txt("@Out"), txt("@Code")}},
        CatalogCase{"output_parameters_are_inout", "SELECT PARAMETER_MODE FROM INFORMATION_SCHEMA.PARAMETERS "
                                                   "WHERE PARAMETER_NAME = '@Out'",
                    {txt("INOUT")}},
        CatalogCase{"sys_parameters_of_the_procedure",
                    "SELECT p.max_length FROM sys.parameters p JOIN sys.procedures pr ON p.object_id = pr.object_id "
                    "WHERE pr.name = 'uspProbe' AND p.is_output = 1 ORDER BY p.parameter_id",
                    {num(100), num(4)}},
        CatalogCase{"object_id_is_sys_objects_number",
                    "SELECT name FROM sys.objects WHERE object_id = OBJECT_ID('dbo.uspProbe')", {txt("uspProbe")}},
        CatalogCase{"object_id_of_what_is_not", "SELECT OBJECT_ID(N'dbo.alembic_version')", {Value{}}},
        CatalogCase{"object_id_of_another_type", "SELECT OBJECT_ID('[dbo].[uspProbe]', 'U')", {Value{}}},
        CatalogCase{"schema_id", "SELECT SCHEMA_ID('INFORMATION_SCHEMA')", {num(3)}},
        CatalogCase{"schema_id_of_the_login", "SELECT SCHEMA_ID()", {num(1)}},
        CatalogCase{"system_views_list_the_catalog", "SELECT name FROM sys.system_views WHERE name LIKE 'p%' ORDER BY 1",
                    {txt("parameters"), txt("procedures")}},
        CatalogCase{"stored_procedures", "EXEC sp_stored_procedures", {txt("MES")}},
        CatalogCase{"stored_procedures_by_pattern", "EXEC sp_stored_procedures @sp_name = N'nothing%'", {}},
        CatalogCase{"sproc_columns", "EXEC sp_sproc_columns N'uspProbe;1'", {txt("MES"), txt("MES"), txt("MES"), txt("MES"), txt("MES")}},
        CatalogCase{"sp_tables", "EXEC sp_tables", {}},
        CatalogCase{"sp_columns", "exec sp_columns @table_name = N'units'", {}}),
    [](const auto& info) { return info.param.name; });

// As ODBC drivers call them: by RPC, FreeTDS's with an empty database and
// schema (..sp_stored_procedures).
TEST(Catalog, ProceduresByRpc) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_rpc(RpcCall{"..sp_stored_procedures", 0, {}});
    // A procedure called by RPC closes its rows with DONEINPROC, then sends its return status and
    // DONEPROC, where the plain SELECT in a batch above ends in DONE.
    EXPECT_EQ(shape(reply), (Strings{"ROWS", "DONEINPROC(1)", "RETURNSTATUS", "DONEPROC"}));
    // The name column carries the procedure's number after a semicolon, the same form the batch
    // case hands to sp_sproc_columns.
    EXPECT_EQ(first_rows(reply)->rows.at(0).at(2), Value{std::string("uspProbe;1")});
    // The `text` helper takes the value first and the parameter's name second. The @column_name
    // filter cuts the procedure's rows down to the single one for @Code.
    reply = session.run_rpc(RpcCall{"sp_sproc_columns_100", 0, {text("uspProbe", "@procedure_name"),
                                                                text("@Code", "@column_name")}});
    const ResultSet* rows = first_rows(reply);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->rows.size(), 1u);
    // The column's name is checked beside its value, so a shifted column order can be told from a
    // wrong value at index 4.
    EXPECT_EQ(rows->columns[4].name, "COLUMN_TYPE");
    EXPECT_EQ(rows->rows[0][4], Value{std::int64_t{2}});  // SQL_PARAM_INPUT_OUTPUT
    EXPECT_EQ(rows->rows[0][6], Value{std::string("int")});
}

// A statement that must fail, with the error number and the exact message text the client is to
// see.
struct Unknown {
    std::string name;
    std::string sql;
    int number;
    std::string text;
};

void PrintTo(const Unknown& c, std::ostream* os) { *os << c.name; }

class UnknownNames : public testing::TestWithParam<Unknown> {};

// The check itself is in the shared helper, which gets the statement, the number and the full
// text, so a change in a message's wording fails here too.
TEST_P(UnknownNames, AreSqlServersErrorsAndTheBatchGoesOn) {
    expect_statement_error(GetParam().sql, GetParam().number, GetParam().text);
}

// The messages repeat names as the statement qualified them but without brackets: [df] becomes
// 'df', and dbo.t stays 'dbo.t'. system_views is found under sys in the tests above, so the master
// prefix alone causes that 208. In the ambiguous case, ON 1 = 1 keeps the join condition free of
// column names, so the error can only come from the select list.
INSTANTIATE_TEST_SUITE_P(
    Table, UnknownNames,
    testing::Values(Unknown{"unknown_view", "SELECT * FROM sys.no_such_view", 208, "Invalid object name 'sys.no_such_view'."},
                    Unknown{"user_table", "SELECT serial FROM units", 208, "Invalid object name 'units'."},
                    Unknown{"other_database", "SELECT name FROM master.sys.system_views", 208,
                            "Invalid object name 'master.sys.system_views'."},
                    Unknown{"unknown_column", "SELECT nope FROM sys.dm_exec_sessions", 207, "Invalid column name 'nope'."},
                    Unknown{"column_without_from", "SELECT nope", 207, "Invalid column name 'nope'."},
                    Unknown{"star_without_from", "SELECT *", 263, "Must specify table to select from."},
                    Unknown{"ambiguous_column", "SELECT name FROM sys.objects JOIN sys.schemas s ON 1 = 1", 209,
                            "Ambiguous column name 'name'."},
                    // What would change the database is refused as a login
                    // that may only read is refused.
                    Unknown{"create_table", "CREATE TABLE [df] (\n\t[index] BIGINT NULL, [a] BIGINT NULL\n)", 262,
                            "CREATE TABLE permission denied in database 'MES'."},
                    Unknown{"insert", "INSERT INTO [df] ([index], [a]) VALUES (1, 2)", 208, "Invalid object name 'df'."},
                    Unknown{"insert_select", "INSERT INTO dbo.t SELECT 1", 208, "Invalid object name 'dbo.t'."},
                    Unknown{"update", "UPDATE units SET serial = 'x' WHERE serial = 'y'", 208,
                            "Invalid object name 'units'."},
                    Unknown{"drop_table", "DROP TABLE units", 3701,
                            "Cannot drop the table 'units', because it does not exist or you do not have permission."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace messim::sql
