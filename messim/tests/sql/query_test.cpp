// SELECT over a view, as the tools write it: parsed from their own texts and
// run over a small view, so that WHERE, CASE, ORDER BY and TOP can be seen
// row by row.
#include <gtest/gtest.h>

#include "sql/ast.h"
#include "sql/query.h"

namespace messim::sql {
namespace {

// A view of three procedures and a NULL, the shape of the catalog's.
ResultSet fixture() {
    ResultSet v;
    v.columns = {{"name", {TypeKind::NVarChar, 128}}, {"schema_id", {TypeKind::Int}}, {"type", {TypeKind::VarChar, 2}}};
    // Cells line up with the columns by position, and integers are std::int64_t, so expected
    // values must be written the same way to compare equal. Cases without ORDER BY expect this row
    // order back. The NULL schema_id of "orphan" is what the NOT IN, IS NULL, ORDER BY and CASE
    // cases turn on.
    v.rows = {{std::string("uspSaveResult"), std::int64_t{1}, std::string("P")},
              {std::string("uspGetUnitInfo"), std::int64_t{1}, std::string("P")},
              {std::string("dm_exec_sessions"), std::int64_t{4}, std::string("V")},
              {std::string("orphan"), Value{}, std::string("U")}};
    return v;
}

// Passed to select_from where a query should need nothing but the view's columns. It throws rather
// than making up a value, so a query that does ask for a variable fails its test with 137.
Scalar no_leaves(const Expr&) { throw QueryError{Message::error(137, Severity{15}, State{2}, "no variables here", 1)}; }

// The result is a reference into `r`, so the caller must keep the ParseResult in a variable for as
// long as the Select is used. ADD_FAILURE only records the parse error and goes on; after that
// at(0) throws if there is no statement, and std::get throws if the first one is not a SELECT.
const Select& parsed(const ParseResult& r) {
    if (r.error) ADD_FAILURE() << r.error->number << " " << r.error->text;
    return std::get<Select>(r.batch.statements.at(0));
}

std::vector<Value> first_column(const ResultSet& rs) {
    std::vector<Value> out;
    for (const auto& row : rs.rows) out.push_back(row.at(0));
    return out;
}

struct QueryCase {
    std::string name;
    std::string sql;
    std::vector<Value> names;  // the first column of the answer, in order
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// QueryCase. A failing case is then printed by its name.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class Queries : public testing::TestWithParam<QueryCase> {};

TEST_P(Queries, AnswerTheRowsInOrder) {
    ParseResult r = parse(GetParam().sql);
    ResultSet view = fixture();
    // The name after FROM does not choose the data here: the fixture is handed over directly, so
    // "FROM v" and "FROM sys.objects v" read the same rows.
    ResultSet out = select_from(parsed(r), {&view}, no_leaves);
    EXPECT_EQ(first_column(out), GetParam().names);
}

// Goes through std::string so that the Value holds text just as the fixture's cells do.
Value txt(const char* s) { return std::string(s); }

// AND binds tighter than OR: type = 'V' keeps dm_exec_sessions, type = 'P' AND LIKE '%Save%' keeps
// uspSaveResult, and they come in view order. NOT IN (4) drops "orphan" because NULL compared with
// 4 is unknown, not true. In 'usp_et%' the underscore takes the G of uspGetUnitInfo, while
// uspSaveResult has "av" where "et" is needed. TOP 2 cuts after the descending sort; cut before
// it, the first two view rows would be the answer whatever the sort. A CASE with no ELSE gives
// NULL for the NULL schema_id. Case names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Queries,
    testing::Values(
        QueryCase{"all", "SELECT name FROM v", {txt("uspSaveResult"), txt("uspGetUnitInfo"), txt("dm_exec_sessions"), txt("orphan")}},
        QueryCase{"equal_ignores_case", "SELECT name FROM v WHERE name = 'USPSAVERESULT'", {txt("uspSaveResult")}},
        QueryCase{"in_list", "SELECT name FROM v WHERE name IN ('dm_exec_sessions', 'dm_pdw_nodes_exec_sessions')",
                  {txt("dm_exec_sessions")}},
        QueryCase{"not_in_leaves_out_null", "SELECT name FROM v WHERE schema_id NOT IN (4)",
                  {txt("uspSaveResult"), txt("uspGetUnitInfo")}},
        QueryCase{"like_with_percent_and_underscore", "SELECT name FROM v WHERE name LIKE 'usp_et%'",
                  {txt("uspGetUnitInfo")}},
        QueryCase{"like_with_a_set", "SELECT name FROM v WHERE name LIKE '[a-e]%'", {txt("dm_exec_sessions")}},
        QueryCase{"and_or_precedence", "SELECT name FROM v WHERE type = 'V' OR type = 'P' AND name LIKE '%Save%'",
                  {txt("uspSaveResult"), txt("dm_exec_sessions")}},
        QueryCase{"parentheses", "SELECT name FROM v WHERE (type = 'V' OR type = 'P') AND NOT name LIKE '%Save%'",
                  {txt("uspGetUnitInfo"), txt("dm_exec_sessions")}},
        QueryCase{"is_null", "SELECT name FROM v WHERE schema_id IS NULL", {txt("orphan")}},
        QueryCase{"order_by_descending_then_top", "SELECT TOP 2 name FROM v ORDER BY name DESC",
                  {txt("uspSaveResult"), txt("uspGetUnitInfo")}},
        QueryCase{"order_by_position_nulls_first", "SELECT schema_id, name FROM v ORDER BY 1, 2",
                  {Value{}, std::int64_t{1}, std::int64_t{1}, std::int64_t{4}}},
        QueryCase{"order_by_alias", "SELECT name AS n FROM v WHERE schema_id = 1 ORDER BY n",
                  {txt("uspGetUnitInfo"), txt("uspSaveResult")}},
        QueryCase{"qualified_by_alias", "SELECT v.name FROM sys.objects v WHERE v.type = 'U'", {txt("orphan")}},
        QueryCase{"case_with_operand", "SELECT CASE schema_id WHEN 1 THEN 'dbo' WHEN 4 THEN 'sys' END FROM v",
                  {txt("dbo"), txt("dbo"), txt("sys"), Value{}}},
        QueryCase{"case_of_conditions", "SELECT CASE WHEN type IN ('P') THEN N'procedure' ELSE N'other' END FROM v "
                                        "WHERE name LIKE 'u%' OR name LIKE 'o%'",
                  {txt("procedure"), txt("procedure"), txt("other")}}),
    [](const auto& info) { return info.param.name; });

// SQLAlchemy's own text: a CASE over the isolation level, its column typed
// as its longest branch, the row picked by @@SPID.
TEST(Query, SqlAlchemysIsolationLevelRead) {
    ResultSet view;
    view.columns = {{"session_id", {TypeKind::Int}}, {"transaction_isolation_level", {TypeKind::Int}}};
    // Two sessions with different levels, so a WHERE that was ignored would show as a second row,
    // SERIALIZABLE.
    view.rows = {{std::int64_t{51}, std::int64_t{4}}, {std::int64_t{52}, std::int64_t{2}}};
    ParseResult r = parse(R"(
                    SELECT CASE transaction_isolation_level
                    WHEN 0 THEN NULL
                    WHEN 1 THEN 'READ UNCOMMITTED'
                    WHEN 2 THEN 'READ COMMITTED'
                    WHEN 3 THEN 'REPEATABLE READ'
                    WHEN 4 THEN 'SERIALIZABLE'
                    WHEN 5 THEN 'SNAPSHOT' END
                    AS TRANSACTION_ISOLATION_LEVEL
                    FROM sys.dm_exec_sessions
                    where session_id = @@SPID
                )");
    // Answers @@SPID with 52, which picks the second row. The check inside records a failure if
    // select_from asks for any other kind of expression, such as a column it should have read from
    // the view.
    auto spid = [](const Expr& e) -> Scalar {
        EXPECT_TRUE(std::holds_alternative<SystemVariable>(e));
        return Scalar{Scalar::Kind::Int, 52, "", false};
    };
    ResultSet out = select_from(parsed(r), {&view}, spid);
    ASSERT_EQ(out.columns.size(), 1u);
    EXPECT_EQ(out.columns[0].name, "TRANSACTION_ISOLATION_LEVEL");
    EXPECT_EQ(out.columns[0].type.kind, TypeKind::VarChar);
    // 16 is the length of 'READ UNCOMMITTED' (4 + 1 + 11), though the row returned holds 'READ
    // COMMITTED' with 14. The type comes from all the branches and not from the one taken, and the
    // NULL branch doesn't decide it.
    EXPECT_EQ(out.columns[0].type.length, 16);
    EXPECT_EQ(first_column(out), std::vector<Value>{txt("READ COMMITTED")});
}

TEST(Query, StarIsEveryColumn) {
    ParseResult r = parse("SELECT * FROM v WHERE type = 'V'");
    ResultSet view = fixture();
    ResultSet out = select_from(parsed(r), {&view}, no_leaves);
    // ASSERT, since columns[2] below would be read out of bounds if the star gave fewer columns.
    ASSERT_EQ(out.columns.size(), 3u);
    EXPECT_EQ(out.columns[2].name, "type");
    EXPECT_EQ(out.rows, (std::vector<std::vector<Value>>{{txt("dm_exec_sessions"), std::int64_t{4}, txt("V")}}));
}

struct FailureCase {
    std::string name;
    std::string sql;
    int number;
    std::string text;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class QueryFailures : public testing::TestWithParam<FailureCase> {};

// These queries are valid syntax and must get through parse; the error has to come from
// select_from, as a thrown QueryError. If nothing is thrown, ADD_FAILURE records that. It throws
// no QueryError of its own, so the catch below does not swallow it.
TEST_P(QueryFailures, AreSqlServersErrors) {
    ParseResult r = parse(GetParam().sql);
    ResultSet view = fixture();
    try {
        select_from(parsed(r), {&view}, no_leaves);
        ADD_FAILURE() << "no error";
    } catch (const QueryError& e) {
        EXPECT_EQ(e.message.number, GetParam().number);
        EXPECT_EQ(e.message.text, GetParam().text);
    }
}

// A qualifier that names no source gives 4104 even though the view has a column "name"; 207 is for
// a column missing from a known source. ORDER BY 2 is out of range because the position counts the
// select list, which has one item, and not the view's three columns.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryFailures,
    testing::Values(FailureCase{"unknown_column", "SELECT nme FROM v", 207, "Invalid column name 'nme'."},
                    FailureCase{"unknown_column_in_where", "SELECT name FROM v WHERE kind = 1", 207,
                                "Invalid column name 'kind'."},
                    FailureCase{"unbound_qualifier", "SELECT x.name FROM v", 4104,
                                "The multi-part identifier \"x.name\" could not be bound."},
                    FailureCase{"order_position_out_of_range", "SELECT name FROM v ORDER BY 2", 108,
                                "The ORDER BY position number 2 is out of range of the number of items in the select "
                                "list."}),
    [](const auto& info) { return info.param.name; });

TEST(Query, LikeAsSqlServerMatches) {
    EXPECT_TRUE(like("uspGetUnitInfo", "usp%"));
    EXPECT_TRUE(like("USP", "usp"));
    EXPECT_TRUE(like("ab  ", "ab"));  // trailing spaces of the text don't count
    // The underscore needs exactly one character, and the blanks forgiven at the end of a text are
    // not supplied where the text has none.
    EXPECT_FALSE(like("ab", "ab_"));
    // Inside brackets the underscore is an ordinary character, which is how a pattern asks for a
    // literal one.
    EXPECT_TRUE(like("a_b", "a[_]b"));
    EXPECT_TRUE(like("条码", "条%"));
    EXPECT_TRUE(like("x", "[^a-c]"));
    EXPECT_FALSE(like("b", "[^a-c]"));
    EXPECT_TRUE(like("", "%"));
}

}  // namespace
}  // namespace messim::sql

namespace messim::sql {
namespace {

// Expressions and conditions inside one another stop at SQL Server's limit
// with its 191, before the parse (or the evaluation after it) runs out of stack.
TEST(Query, NestingPastTheLimitIs191) {
    // Four ways to nest: parentheses in an expression, unary minus, parentheses around a
    // condition, and NOT. Each text is well formed, so only its depth can be the reason for the
    // error.
    for (const std::string& deep : {"SELECT " + std::string(5000, '(') + "1" + std::string(5000, ')'),
                                    "SELECT " + [] {
                                        std::string s;  // "--" would start a comment
                                        for (int i = 0; i < 3000; ++i) s += "- ";
                                        return s;
                                    }() + "@@SPID",
                                    "SELECT 1 FROM v WHERE " + std::string(5000, '(') + "1 = 1" + std::string(5000, ')'),
                                    "SELECT 1 FROM v WHERE " + [] {
                                        std::string s;
                                        for (int i = 0; i < 3000; ++i) s += "NOT ";
                                        return s;
                                    }() + "1 = 1"}) {
        ParseResult r = parse(deep);
        // ASSERT, because the next line dereferences the error.
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->number, 191);
    }
    // The other side of the limit: a hundred levels must still parse, so refusing nesting
    // altogether would not pass.
    EXPECT_FALSE(parse("SELECT " + std::string(100, '(') + "1" + std::string(100, ')')).error);
}

}  // namespace
}  // namespace messim::sql
