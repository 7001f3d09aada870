/*
 * Checks the parser by itself, with no session: a text goes into parse, and out comes either a
 * batch of typed statements or an error with its number, text and line. One batch is taken apart
 * field by field, while tables of accepted and refused texts cover the rest of the grammar. The
 * nesting tests then build statements exactly at limits::kMaxNestingDepth, one level past it and
 * far past it, through nested calls and through the shapes in Deep. They hold the parser to error
 * 191 where deep recursion would otherwise exhaust the stack.
 */
#include <gtest/gtest.h>

#include <functional>

#include "messim_limits.h"
#include "sql/ast.h"

namespace messim::sql {
namespace {

const std::string kGetUnitInfo =
    "\nDECLARE @OutPutxmls nvarchar(4000), @RETURN int ;\nexec dbo.uspGetUnitInfo %s, %s, %s, %s, @OutPutxmls OUT, "
    "@RETURN OUT ;\nSELECT @OutPutxmls, @RETURN;\n";

// Fills the placeholders from left to right, as find returns the first one left. There must be a
// placeholder for each value: without one, find gives npos and replace throws std::out_of_range. A
// value that itself holds %s would be filled by the next value.
std::string fill(std::string text, const std::vector<std::string>& values) {
    for (const std::string& v : values) text.replace(text.find("%s"), 2, v);
    return text;
}

TEST(Parse, TheUnitInfoBatch) {
    ParseResult r = parse(fill(kGetUnitInfo, {"N'SN1'", "0xb2e2cad4", "0x41", "0x4c31"}));
    ASSERT_FALSE(r.error) << r.error->text;
    ASSERT_EQ(r.batch.statements.size(), 3u);

    const auto& d = std::get<Declare>(r.batch.statements[0]);
    ASSERT_EQ(d.variables.size(), 2u);
    EXPECT_EQ(d.variables[0].name, "@OutPutxmls");
    EXPECT_EQ(d.variables[0].type.kind, TypeKind::NVarChar);
    EXPECT_EQ(d.variables[0].type.length, 4000);
    EXPECT_EQ(d.variables[1].type.kind, TypeKind::Int);

    const auto& e = std::get<Exec>(r.batch.statements[1]);
    EXPECT_EQ(e.line, 3);
    EXPECT_EQ(e.name_parts, (std::vector<std::string>{"dbo", "uspGetUnitInfo"}));
    // Four filled placeholders and the two OUT variables.
    ASSERT_EQ(e.arguments.size(), 6u);
    EXPECT_EQ(std::get<Literal>(*e.arguments[0].value).kind, Literal::Kind::NString);
    // A hex constant is kept as the bytes it denotes, two digits to a byte, so 0xb2e2cad4 is four
    // bytes and not its ten characters.
    EXPECT_EQ(std::get<Literal>(*e.arguments[1].value).text, "\xb2\xe2\xca\xd4");
    EXPECT_TRUE(e.arguments[4].output);
    EXPECT_EQ(std::get<VariableRef>(*e.arguments[5].value).name, "@RETURN");

    const auto& s = std::get<Select>(r.batch.statements[2]);
    ASSERT_EQ(s.items.size(), 2u);
}

struct Accepted {
    std::string name;
    std::string sql;
    std::size_t statements;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class Accepts : public testing::TestWithParam<Accepted> {};

TEST_P(Accepts, Batch) {
    ParseResult r = parse(GetParam().sql);
    ASSERT_FALSE(r.error) << r.error->number << " " << r.error->text;
    EXPECT_EQ(r.batch.statements.size(), GetParam().statements);
}

// The count shows where one statement ends and the next begins without a semicolon. Empty
// statements and comments count for nothing. "set nocount, xact_abort off" is one statement with
// two options, so that case gives 4 and not 5. A procedure name without EXEC is accepted as the
// first statement of a batch; the table of refused texts has the same name after a SELECT. A line
// comment ends at its newline, so ",2" in the last case is still read.
INSTANTIATE_TEST_SUITE_P(
    Table, Accepts,
    testing::Values(
        Accepted{"empty", "", 0},
        Accepted{"only_semicolons_and_comments", ";; -- nothing\n/* at all */;", 0},
        Accepted{"pymssql_set_batch",
                 "SET ARITHABORT ON;SET CONCAT_NULL_YIELDS_NULL ON;SET ANSI_NULLS ON;SET ANSI_NULL_DFLT_ON ON;SET "
                 "ANSI_PADDING ON;SET ANSI_WARNINGS ON;SET ANSI_NULL_DFLT_ON ON;SET CURSOR_CLOSE_ON_COMMIT ON;SET "
                 "QUOTED_IDENTIFIER ON;SET TEXTSIZE 2147483647;",
                 10},
        Accepted{"set_option_list_and_values",
                 "set nocount, xact_abort off set lock_timeout -1 SET LANGUAGE us_english SET DATEFORMAT 'mdy'", 4},
        Accepted{"set_isolation_level", "SET TRANSACTION ISOLATION LEVEL READ COMMITTED", 1},
        Accepted{"keywords_in_any_case",
                 "DeClArE @x NVarChar(10) ExEcUtE dbo.uspGetUnitInfo @x oUtPuT sElEcT @x", 3},
        Accepted{"no_semicolons_one_line", "DECLARE @a int SELECT @a SELECT 1", 3},
        Accepted{"schema_less_and_bracketed", "exec uspGetUnitInfo; exec [dbo].[uspGetUnitInfo]; exec MES..uspX", 3},
        Accepted{"database_qualified", "EXEC MES.dbo.uspGetUnitInfo 1", 1},
        Accepted{"implicit_exec_first", "uspGetUnitInfo N'a', 'b'", 1},
        Accepted{"named_arguments_and_default", "DECLARE @r int; EXEC @r = p @a = 1, @b = DEFAULT, @c = NULL", 2},
        Accepted{"select_literals_and_aliases", "SELECT 1 AS one, N'二' two, 'x' AS 'three', -5, NULL", 1},
        Accepted{"declare_with_initial_values", "DECLARE @a int = 5, @b varchar(3) = 'x'; SET @a = @a", 2},
        Accepted{"variable_names_ignore_case", "DECLARE @Ret int; SELECT @RET", 2},
        Accepted{"decimal_arguments", "exec p 1.5, -2e3, .5", 1},
        Accepted{"use_database", "use [MES]; USE mes", 2},
        Accepted{"comment_between_tokens", "SELECT/*x*/1--y\n,2", 1}),
    [](const auto& info) { return info.param.name; });

// The line is where the error stands in the batch, counted from 1.
struct Refused {
    std::string name;
    std::string sql;
    int number;
    std::string text;
    int line;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class Refuses : public testing::TestWithParam<Refused> {};

TEST_P(Refuses, BatchWithTheServersError) {
    const Refused& c = GetParam();
    ParseResult r = parse(c.sql);
    ASSERT_TRUE(r.error) << "parsed " << r.batch.statements.size() << " statements";
    EXPECT_EQ(r.error->number, c.number);
    EXPECT_EQ(r.error->text, c.text);
    EXPECT_EQ(r.error->line, c.line);
    EXPECT_TRUE(r.batch.statements.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refuses,
    testing::Values(
        Refused{"stray_word_after_statement", "SELECT 1 2", 102, "Incorrect syntax near '2'.", 1},
        Refused{"select_from_nothing", "SELECT 1 FROM", 156, "Incorrect syntax near the keyword 'FROM'.", 1},
        Refused{"alter_table", "ALTER TABLE units", 156, "Incorrect syntax near the keyword 'ALTER'.", 1},
        Refused{"injection_after_string", "exec p N'x'); DROP TABLE x; --'", 102, "Incorrect syntax near ')'.", 1},
        Refused{"missing_comma", "exec p 1 2", 102, "Incorrect syntax near '2'.", 1},
        Refused{"dangling_comma", "exec p 1,", 102, "Incorrect syntax near ','.", 1},
        Refused{"exec_without_name", "\n\nEXEC", 156, "Incorrect syntax near the keyword 'EXEC'.", 3},
        Refused{"name_ends_with_dot", "exec dbo.", 102, "Incorrect syntax near '.'.", 1},
        Refused{"too_many_name_parts", "exec a.b.c.d", 102, "Incorrect syntax near 'd'.", 1},
        Refused{"undeclared_variable", "SELECT @x", 137, "Must declare the scalar variable \"@x\".", 1},
        Refused{"undeclared_out_variable", "DECLARE @a int\nexec p @a OUT, @b OUTPUT", 137,
                "Must declare the scalar variable \"@b\".", 2},
        Refused{"used_before_declared", "SELECT @a DECLARE @a int", 137, "Must declare the scalar variable \"@a\".", 1},
        Refused{"declared_twice", "DECLARE @a int, @A int", 134,
                "The variable name '@A' has already been declared. Variable names must be unique within a query batch "
                "or stored procedure.",
                1},
        Refused{"unknown_type", "DECLARE @a geography", 2715,
                "Column, parameter, or variable #1: Cannot find data type geography.", 1},
        Refused{"type_too_long", "DECLARE @a nvarchar(4001)", 2717,
                "The size (4001) given to the type 'nvarchar' exceeds the maximum allowed for any data type (4000).", 1},
        Refused{"type_length_zero", "DECLARE @a varchar(0)", 1001, "Line 1: Length or precision specification 0 is invalid.",
                1},
        Refused{"output_of_a_constant", "exec p 5 OUT", 179,
                "Cannot use the OUTPUT option when passing a constant to a stored procedure.", 1},
        Refused{"unknown_set_option", "SET FOO ON", 195, "'FOO' is not a recognized SET option.", 1},
        Refused{"set_option_without_value", "SET NOCOUNT", 102, "Incorrect syntax near 'NOCOUNT'.", 1},
        Refused{"implicit_exec_not_first", "SELECT 1; uspGetUnitInfo", 102, "Incorrect syntax near 'uspGetUnitInfo'.", 1},
        Refused{"unclosed_string", "exec p N'abc", 105, "Unclosed quotation mark after the character string 'abc'.", 1},
        Refused{"lone_symbol", "?", 102, "Incorrect syntax near '?'.", 1},
        Refused{"lone_at_sign", "SELECT @", 102, "Incorrect syntax near '@'.", 1},
        Refused{"select_nothing", "SELECT", 156, "Incorrect syntax near the keyword 'SELECT'.", 1},
        Refused{"use_without_name", "USE", 156, "Incorrect syntax near the keyword 'USE'.", 1},
        Refused{"declare_without_type", "DECLARE @a", 102, "Incorrect syntax near '@a'.", 1}),
    [](const auto& info) { return info.param.name; });

// A statement whose expression is `levels` deep: calls inside calls around a
// literal, in one of the places an expression may stand.
struct NestedIn {
    std::string name;
    std::string before;  // the statement up to the expression
    std::string after;
};

void PrintTo(const NestedIn& c, std::ostream* os) { *os << c.name; }

// The literal is the innermost level, so there is one call fewer than levels: 3 gives f(f(1)).
// levels must be at least 1, as 0 would turn the count of closing parentheses into a huge unsigned
// number.
std::string nested(const NestedIn& where, int levels) {
    std::string sql = where.before;
    for (int i = 1; i < levels; ++i) sql += "f(";
    sql += "1";
    sql.append(static_cast<std::size_t>(levels - 1), ')');
    return sql + where.after;
}

class Nesting : public testing::TestWithParam<NestedIn> {};

TEST_P(Nesting, AtTheLimitIsNotTooDeep) {
    ParseResult r = parse(nested(GetParam(), limits::kMaxNestingDepth));
    // Calls of calls are not in the subset; what matters is that the depth
    // alone doesn't refuse it.
    if (r.error) {
        EXPECT_NE(r.error->number, 191) << r.error->text;
    }
}

TEST_P(Nesting, OnePastTheLimitIsError191) {
    ParseResult r = parse(nested(GetParam(), limits::kMaxNestingDepth + 1));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->number, 191);
    EXPECT_EQ(r.error->severity, 15);
    EXPECT_EQ(r.error->text,
              "Some part of your SQL statement is nested too deeply. Rewrite the query or break it up into smaller "
              "queries.");
    EXPECT_TRUE(r.batch.statements.empty());
}

TEST_P(Nesting, FarPastTheLimitIsError191NotACrash) {
    // 60 000 levels overflowed the stack of a parser without a limit.
    ParseResult r = parse(nested(GetParam(), 60000));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->number, 191);
}

// The limit must be the same wherever an expression may stand, and the statement around it, the
// cast included, must not use up a level. set_variable declares @v first, so that error 137 for an
// undeclared name can't get in the way.
INSTANTIATE_TEST_SUITE_P(Table, Nesting,
                         testing::Values(NestedIn{"select", "select ", ""},
                                         NestedIn{"select_second_item", "select 1, ", " as x"},
                                         NestedIn{"set_variable", "declare @v int\nset @v = ", ""},
                                         NestedIn{"declare_initial", "declare @v int = ", ""},
                                         NestedIn{"if_condition", "if ", " = 1 select 1"},
                                         NestedIn{"exec_argument", "exec p @a = ", ""},
                                         NestedIn{"cast", "select cast(", " as int)"}),
                         [](const auto& info) { return info.param.name; });

// Parentheses and chains of operators count as nesting too: a chain read
// left to right makes a tree one level deeper per link, which the runner
// and the tree's destructor walk by recursion.
struct Deep {
    std::string name;
    // A statement `n` deep: n levels of the shape, or n links of the chain.
    std::function<std::string(int)> text;
    // Levels the statement's own place adds around them (a chain's
    // operands, a condition's expression).
    int around = 0;
};

void PrintTo(const Deep& c, std::ostream* os) { *os << c.name; }

class DeepShapes : public testing::TestWithParam<Deep> {};

// The shape gets the limit less the levels its place already uses. For plus_chain, with around 1,
// that is kMaxNestingDepth - 1 links: these must parse without an error, and one more link must
// give 191. This pins the count exactly, where a test far past the limit would also pass with a
// limit set too low.
TEST_P(DeepShapes, AtTheLimitParsesAndPastItIs191) {
    const int at_limit = limits::kMaxNestingDepth - GetParam().around;
    ParseResult at = parse(GetParam().text(at_limit));
    EXPECT_FALSE(at.error) << at.error->number << " " << at.error->text;
    ParseResult past = parse(GetParam().text(at_limit + 1));
    ASSERT_TRUE(past.error);
    EXPECT_EQ(past.error->number, 191);
    // Far past the limit the answer must still be an error and not an overflowed stack.
    ParseResult far = parse(GetParam().text(100000));
    ASSERT_TRUE(far.error);
    EXPECT_EQ(far.error->number, 191);
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// For 3 levels, parentheses gives "select ((1))" and unary_minus gives "select - - x"; the space
// after each minus matters, since two together would start a comment. Two links of plus_chain give
// "select 1+1+1", three operands for two operators. The chains in a condition and not_not sit
// inside a CASE, whose expression and comparison take levels of their own, hence the 3 at the end
// of their entries.
INSTANTIATE_TEST_SUITE_P(
    Table, DeepShapes,
    testing::Values(
        // `levels` counts the innermost operand's own level.
        Deep{"parentheses", [](int levels) { return "select " + repeat("(", levels - 1) + "1" + repeat(")", levels - 1); }},
        Deep{"unary_minus", [](int levels) { return "select " + repeat("- ", levels - 1) + "x"; }},
        Deep{"plus_chain", [](int links) { return "select 1" + repeat("+1", links); }, 1},
        Deep{"times_chain", [](int links) { return "select 2" + repeat("*2", links); }, 1},
        Deep{"or_chain",
             [](int links) { return "select case when 1 = 1" + repeat(" or 1 = 1", links) + " then 1 end"; }, 3},
        Deep{"and_chain",
             [](int links) { return "select case when 1 = 1" + repeat(" and 1 = 1", links) + " then 1 end"; }, 3},
        Deep{"not_not", [](int levels) { return "select case when " + repeat("not ", levels) + "1 = 1 then 1 end"; },
             3}),
    [](const auto& info) { return info.param.name; });

TEST(Nesting, TheTextPastTheLimitIsNotRead) {
    // What follows the limit is never tokenized: an unclosed string there
    // doesn't change the answer. Elsewhere a text that doesn't tokenize is
    // refused for that, whatever the parse met first.
    NestedIn deep{"select", "select ", " 'unclosed"};
    EXPECT_EQ(parse(nested(deep, limits::kMaxNestingDepth + 1)).error->number, 191);
    // The stray 2 comes first and would give 102 by itself, but the unclosed string is what is
    // reported. In the same way the open comment below gives 113 and not 137 for the undeclared
    // variable.
    EXPECT_EQ(parse("select 1 2 'unclosed").error->number, 105);
    EXPECT_EQ(parse("select @undeclared /* open").error->number, 113);
}

TEST(Nesting, TheLimitCountsTheDeepestPlaceNotTheSum) {
    // Many expressions side by side, each shallow, are no deeper than one.
    std::string sql = "select ";
    // Twice as many items as the limit has levels, with a comma before all but the first. A depth
    // counter that wasn't lowered again on leaving an item would pass the limit on the way and
    // give 191.
    for (int i = 0; i < 2 * limits::kMaxNestingDepth; ++i) sql += i ? ", f(1)" : "f(1)";
    ParseResult r = parse(sql);
    EXPECT_FALSE(r.error) << r.error->text;
}

}  // namespace
}  // namespace messim::sql
