// The batch runner against a catalog that records each call, so that the
// binding of arguments and the order of events can be seen call by call.
#include <gtest/gtest.h>

#include "messim_limits.h"
#include "recording_catalog.h"

namespace messim::sql {
namespace {

using namespace recording;

// One session serves nearly all the tests here, so a test must not count on a batch before it
// having left anything behind; StatementsAtTheNestingLimitRun hides it with a local of the same
// name.
SessionInfo session{"127.0.0.1:1", "station", "MES", 51, "MESSIM"};

// Covers the whole path of a good call. The arguments are converted and recorded by the catalog,
// the outputs go back into the batch's variables, and the SELECT then reads them. Hence the order
// in the reply: the three tokens of the procedure first, the rows and their own DONE after.
TEST(Batch, CallThenSelectSendsTheRowAfterTheProcedure) {
    RecordingCatalog catalog;
    BatchReply reply = run_batch(fill({"N'SN1'", "0xb2e2cad4"}), catalog, session);
    EXPECT_EQ(shape(reply), (std::vector<std::string>{"DONEINPROC", "RETURNSTATUS", "DONEPROC", "ROWS", "DONE(1)"}));
    // ASSERT rather than EXPECT, because the lines below index calls[0] and must not run when
    // nothing was recorded.
    ASSERT_EQ(catalog.calls.size(), 1u);
    EXPECT_EQ(std::get<std::string>(catalog.calls[0][0]), "SN1");
    EXPECT_EQ(std::get<std::string>(catalog.calls[0][1]), "测试");  // GBK bytes read as GBK
    // The third argument is an OUT variable that has no value yet, so it reaches the catalog as
    // NULL.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(catalog.calls[0][2]));

    const ResultSet* rows = first_rows(reply);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->columns.size(), 2u);
    EXPECT_EQ(rows->columns[0].type.kind, TypeKind::NVarChar);
    // The length comes from the variable's declared type, not from its value: the text selected
    // here has only three characters, yet the column says 4000.
    EXPECT_EQ(rows->columns[0].type.length, 4000);
    EXPECT_EQ(rows->columns[1].type.kind, TypeKind::Int);
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(rows->rows[0][0]), "\"好\"");
    EXPECT_EQ(std::get<std::int64_t>(rows->rows[0][1]), 7);

    // The reply keeps its own record of each call, apart from what the catalog saw. Arguments are
    // written there as text: the N prefix is gone, the binary shows as the characters it decoded
    // to, and outputs show the caller's variable with OUT.
    ASSERT_EQ(reply.calls.size(), 1u);
    EXPECT_EQ(reply.calls[0].procedure, "dbo.uspProbe");
    EXPECT_EQ(reply.calls[0].arguments, (std::vector<std::string>{"'SN1'", "'测试'", "@Out OUT", "@Code OUT"}));
    // This is the same 7 that @Code brought back in the selected row. It is not the status that
    // EXEC @rc = stores, which is 0 in ReturnStatusGoesToTheStatusVariable.
    EXPECT_EQ(reply.calls[0].return_code, 7);
}

// Two statements give two DONEs; the semicolon after the last one does not start a third, empty
// statement.
TEST(Batch, SetOptionsAreAcceptedWithADonePerStatement) {
    RecordingCatalog catalog;
    BatchReply reply = run_batch("SET ARITHABORT ON;SET TEXTSIZE 2147483647;", catalog, session);
    EXPECT_EQ(shape(reply), (std::vector<std::string>{"DONE", "DONE"}));
}

// The name is taken in brackets and in lower case. A database that is not offered gets error 911
// instead, as the use_unknown_database case below shows.
TEST(Batch, UseOfAnOfferedDatabaseIsAccepted) {
    RecordingCatalog catalog;
    EXPECT_EQ(shape(run_batch("use [mes]", catalog, session)), (std::vector<std::string>{"DONE"}));
}

// A client waits for a DONE to know that the reply is over, so a batch that has nothing to report,
// be it only a comment or a DECLARE without a value, must still send one.
TEST(Batch, EmptyBatchGetsOneDone) {
    RecordingCatalog catalog;
    EXPECT_EQ(shape(run_batch("  -- nothing\n", catalog, session)), (std::vector<std::string>{"DONE"}));
    EXPECT_EQ(shape(run_batch("DECLARE @a int", catalog, session)), (std::vector<std::string>{"DONE"}));
}

// The batch is compiled as a whole before its first statement runs. The call ahead of the bad
// SELECT is valid, yet it must not reach the catalog, and the reply holds just the error and a
// failed DONE.
TEST(Batch, CompileErrorRunsNothing) {
    RecordingCatalog catalog;
    BatchReply reply = run_batch(fill({"N'a'", "N'b'"}) + "SELECT @nope", catalog, session);
    EXPECT_EQ(shape(reply), (std::vector<std::string>{"ERROR 137", "DONE!"}));
    EXPECT_TRUE(catalog.calls.empty());
    EXPECT_EQ(first_message(reply)->severity, 15);
    // Lines count from the start of the batch, so the SELECT appended to the text from fill is on
    // the fifth line, not the first.
    EXPECT_EQ(first_message(reply)->line, 5);
}

// A batch with one failing statement and the message it must give. The procedure field is the bare
// name for errors in binding arguments, and empty where the procedure or database was not found or
// the argument list itself is malformed (119).
struct RunError {
    std::string name;
    std::string sql;
    int number;
    std::string text;
    std::string procedure;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// output; without it the parameter would be dumped as raw bytes.
void PrintTo(const RunError& c, std::ostream* os) { *os << c.name; }

class RunErrors : public testing::TestWithParam<RunError> {};

// A statement that fails at run time sends its error; the batch goes on, so
// the SELECT still answers (with NULLs), as SQL Server does.
TEST_P(RunErrors, FailTheStatementAndTheBatchGoesOn) {
    const RunError& c = GetParam();
    RecordingCatalog catalog;
    BatchReply reply = run_batch(c.sql, catalog, session);
    // Each of these errors is found before the procedure starts, so the catalog must see no call
    // at all.
    EXPECT_TRUE(catalog.calls.empty());
    const Message* m = first_message(reply);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->number, c.number);
    EXPECT_EQ(m->text, c.text);
    EXPECT_EQ(m->procedure, c.procedure);
    EXPECT_EQ(m->severity >= 15, true);
    std::vector<std::string> s = shape(reply);
    // The shortest right reply is ERROR, DONE!, ROWS, DONE. The check guards the indexing below,
    // where s[1] closes the failed statement and the last but one entry is the SELECT's rows.
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[1], "DONE!");
    EXPECT_EQ(s[s.size() - 2], "ROWS");
    const ResultSet* rows = first_rows(reply);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(rows->rows[0][0]));
}

// The semicolon ends the failing statement whatever came before it, so that the SELECT is a
// statement of its own and can still run.
const std::string kTail = " ;\nSELECT @Out, @Code;";
// The variables are declared without values, so a NULL in the SELECT shows that the failed
// statement wrote nothing into them.
const std::string kHead = "DECLARE @Out nvarchar(4000), @Code int ;\n";

// In missing_parameter, three positional arguments fill @A, @B and @Out, which leaves @Code. In
// parameter_twice, the positional 1 has already taken @A when the name gives it again. In
// output_for_an_input, the first position is @A, which is an input. In truncated_gbk_sequence,
// b2e2 is a whole character and ca is the first half of another, so the value is refused instead
// of cut. The lambda turns each name into part of a test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RunErrors,
    testing::Values(
        RunError{"unknown_procedure", kHead + "exec dbo.uspNothing 1" + kTail, 2812,
                 "Could not find stored procedure 'dbo.uspNothing'.", ""},
        RunError{"unknown_schema", kHead + "exec sales.uspProbe 1" + kTail, 2812,
                 "Could not find stored procedure 'sales.uspProbe'.", ""},
        RunError{"unknown_database", kHead + "exec other.dbo.uspProbe 1" + kTail, 911,
                 "Database 'other' does not exist. Make sure that the name is entered correctly.", ""},
        RunError{"use_unknown_database", kHead + "USE [other]" + kTail, 911,
                 "Database 'other' does not exist. Make sure that the name is entered correctly.", ""},
        RunError{"missing_parameter", kHead + "exec dbo.uspProbe N'a', N'b', @Out OUT" + kTail, 201,
                 "Procedure or function 'uspProbe' expects parameter '@Code', which was not supplied.", "uspProbe"},
        RunError{"default_for_parameter_without_one", kHead + "exec dbo.uspProbe N'a', DEFAULT, @Out OUT, @Code OUT" + kTail,
                 201, "Procedure or function 'uspProbe' expects parameter '@B', which was not supplied.", "uspProbe"},
        RunError{"too_many_arguments", kHead + "exec dbo.uspProbe 1, 2, @Out OUT, @Code OUT, 5" + kTail, 8144,
                 "Procedure or function uspProbe has too many arguments specified.", "uspProbe"},
        RunError{"unknown_named_parameter", kHead + "exec dbo.uspProbe @Z = 1" + kTail, 8145,
                 "@Z is not a parameter for procedure uspProbe.", "uspProbe"},
        RunError{"parameter_twice", kHead + "exec dbo.uspProbe 1, @A = 2" + kTail, 8143,
                 "Parameter '@A' was supplied multiple times.", "uspProbe"},
        RunError{"positional_after_named", kHead + "exec dbo.uspProbe @A = 1, 2" + kTail, 119,
                 "Must pass parameter number 2 and subsequent parameters as '@name = value'. After the form '@name = "
                 "value' has been used, all subsequent parameters must be passed in the form '@name = value'.",
                 ""},
        RunError{"output_for_an_input", kHead + "exec dbo.uspProbe @Out OUT, N'b', @Out OUT, @Code OUT" + kTail, 8162,
                 "The formal parameter \"@A\" was not declared as an OUTPUT parameter, but the actual parameter passed in "
                 "requested output.",
                 "uspProbe"},
        RunError{"invalid_gbk_bytes", kHead + "exec dbo.uspProbe N'a', 0xff41, @Out OUT, @Code OUT" + kTail, 8114,
                 "Error converting data type varbinary to varchar.", "uspProbe"},
        RunError{"truncated_gbk_sequence", kHead + "exec dbo.uspProbe N'a', 0xb2e2ca, @Out OUT, @Code OUT" + kTail, 8114,
                 "Error converting data type varbinary to varchar.", "uspProbe"}),
    [](const auto& info) { return info.param.name; });

// The arguments come in a different order from the parameters, and @b is written in lower case for
// @B. The catalog still records them in the procedure's own order, so calls[0][0] is @A and
// calls[0][1] is @B.
TEST(Batch, NamedArgumentsBindByName) {
    RecordingCatalog catalog;
    BatchReply reply = run_batch(
        "DECLARE @o nvarchar(50), @c int; EXEC uspProbe @Code = @c OUTPUT, @b = 42, @A = N'x''y', @Out = @o OUT; "
        "SELECT @o AS msg, @c",
        catalog, session);
    ASSERT_EQ(catalog.calls.size(), 1u);
    EXPECT_EQ(std::get<std::string>(catalog.calls[0][0]), "x'y");
    EXPECT_EQ(std::get<std::string>(catalog.calls[0][1]), "42");  // an integer given to a text parameter
    const ResultSet* rows = first_rows(reply);
    ASSERT_TRUE(rows);
    // The alias names the result column, while the value still comes from the variable.
    EXPECT_EQ(rows->columns[0].name, "msg");
    EXPECT_EQ(std::get<std::int64_t>(rows->rows[0][1]), 7);
}

TEST(Batch, ValuesThatLookLikeSqlAreOnlyData) {
    RecordingCatalog catalog;
    const std::string evil = "'); DROP TABLE x; -- /* ; \"";
    std::string literal = "N'";
    // Doubling each quote keeps the text one literal: the leading ' becomes '' and no longer ends
    // the string. The batch must undo this exactly, so the recorded value is compared with the
    // undoubled text.
    for (char ch : evil) literal += ch == '\'' ? std::string("''") : std::string(1, ch);
    literal += "'";
    BatchReply reply = run_batch(fill({literal, "N'--;'"}), catalog, session);
    // A single call shows that the semicolons and comment marks inside the literals split nothing
    // off and hid nothing.
    ASSERT_EQ(catalog.calls.size(), 1u);
    EXPECT_EQ(std::get<std::string>(catalog.calls[0][0]), evil);
    EXPECT_EQ(std::get<std::string>(catalog.calls[0][1]), "--;");
    EXPECT_EQ(shape(reply).back(), "DONE(1)");
}

TEST(Batch, TextIsCutToTheParameterLength) {
    RecordingCatalog catalog;
    // The first text has 50 characters and keeps 40. In the second, 37 bytes of b and two for 测
    // make 39; 试 would bring it to 41, so it is dropped whole rather than halved.
    run_batch(fill({"N'" + std::string(50, 'a') + "'", "N'" + std::string(37, 'b') + "测试'"}), catalog, session);
    ASSERT_EQ(catalog.calls.size(), 1u);
    EXPECT_EQ(std::get<std::string>(catalog.calls[0][0]), std::string(40, 'a'));
    // varchar lengths count GBK bytes: two per Chinese character.
    EXPECT_EQ(std::get<std::string>(catalog.calls[0][1]), std::string(37, 'b') + "测");
}

TEST(Batch, OutputIsCutToTheCallersVariable) {
    RecordingCatalog catalog;
    catalog.answer_text = "\"一二三四五\"";
    BatchReply reply = run_batch(
        "DECLARE @o nvarchar(3), @c int; exec uspProbe 1, 2, @o OUT, @c OUT; SELECT @o, @c", catalog, session);
    // The answer has seven characters counting its quotes, and nvarchar(3) keeps the first three:
    // the opening quote, 一 and 二. The closing quote is lost, since the cut knows nothing of what
    // the text means.
    EXPECT_EQ(std::get<std::string>(first_rows(reply)->rows[0][0]), "\"一二");
}

TEST(Batch, DisconnectEndsTheReply) {
    RecordingCatalog catalog;
    catalog.disconnect = true;
    BatchReply reply = run_batch(fill({"1", "2"}), catalog, session);
    // A disconnect ends everything at once: the call gets no RETURNSTATUS or DONEPROC, and the
    // SELECT after it does not run.
    EXPECT_EQ(shape(reply), (std::vector<std::string>{"DISCONNECT"}));
}

TEST(Batch, ProcedureErrorFailsTheProcedure) {
    RecordingCatalog catalog;
    catalog.fail = true;
    BatchReply reply = run_batch(fill({"1", "2"}), catalog, session);
    // Unlike the binding errors above, this one comes from a procedure that was called, so
    // RETURNSTATUS and DONEPROC are still sent, the latter marked as failed. The batch then goes
    // on to the SELECT.
    EXPECT_EQ(shape(reply),
              (std::vector<std::string>{"ERROR 50001", "RETURNSTATUS", "DONEPROC!", "ROWS", "DONE(1)"}));
    // The second column is @Code: a failed procedure hands back no output, so the variable stays
    // NULL instead of becoming 7.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(first_rows(reply)->rows[0][1]));
}

// The expected type and value of the first column. The length is 0 for an int, UTF-16 units for
// nvarchar and GBK bytes for varchar; an empty Value{} stands for NULL.
struct SelectCase {
    std::string name;
    std::string sql;
    TypeKind kind;
    int length;
    Value value;
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class Selects : public testing::TestWithParam<SelectCase> {};

TEST_P(Selects, TypeAndValue) {
    RecordingCatalog catalog;
    BatchReply reply = run_batch(GetParam().sql, catalog, session);
    const ResultSet* rows = first_rows(reply);
    // When no rows came back, the first error's text is added to the failure, since it usually
    // tells why.
    ASSERT_TRUE(rows) << (first_message(reply) ? first_message(reply)->text : "");
    EXPECT_EQ(rows->columns[0].type.kind, GetParam().kind);
    EXPECT_EQ(rows->columns[0].type.length, GetParam().length);
    // The comparison covers the kind of value as well as its content: the integer 42 does not
    // equal the text "42", and NULL does not equal an empty string.
    EXPECT_EQ(rows->rows[0][0], GetParam().value);
}

// Untyped NULL comes back as an int, and N'' has length 1 though its value is empty. Binary put
// into nvarchar is read as little-endian UTF-16: 4b6d is U+6D4B (测) and d58b is U+8BD5 (试).
// Decimals keep their scale but lose leading zeros, so 007.50 becomes 7.50. The twenty nines
// exceed 64 bits, so the digits must survive without passing through an integer. A number too long
// for its text becomes "*", whereas text would be cut.
INSTANTIATE_TEST_SUITE_P(
    Table, Selects,
    testing::Values(SelectCase{"integer", "SELECT 42", TypeKind::Int, 0, Value{std::int64_t{42}}},
                    SelectCase{"negative", "SELECT -42", TypeKind::Int, 0, Value{std::int64_t{-42}}},
                    SelectCase{"null", "SELECT NULL", TypeKind::Int, 0, Value{}},
                    SelectCase{"national", "SELECT N'测试'", TypeKind::NVarChar, 2, Value{std::string("测试")}},
                    SelectCase{"varchar_counts_gbk_bytes", "SELECT '测试'", TypeKind::VarChar, 4,
                               Value{std::string("测试")}},
                    SelectCase{"empty_text_has_length_one", "SELECT N''", TypeKind::NVarChar, 1, Value{std::string()}},
                    SelectCase{"declared_variable_is_null", "DECLARE @x varchar(9) SELECT @x", TypeKind::VarChar, 9,
                               Value{}},
                    SelectCase{"set_text_to_int", "DECLARE @x int SET @x = ' 12 ' SELECT @x", TypeKind::Int, 0,
                               Value{std::int64_t{12}}},
                    SelectCase{"gbk_binary_into_varchar", "DECLARE @x varchar(9) = 0xb2e2cad4 SELECT @x",
                               TypeKind::VarChar, 9, Value{std::string("测试")}},
                    SelectCase{"utf16_binary_into_nvarchar", "DECLARE @x nvarchar(9) = 0x4b6dd58b SELECT @x",
                               TypeKind::NVarChar, 9, Value{std::string("测试")}},
                    SelectCase{"decimal_to_int_goes_toward_zero", "DECLARE @x int = -1.9 SELECT @x", TypeKind::Int, 0,
                               Value{std::int64_t{-1}}},
                    SelectCase{"decimal_to_text", "DECLARE @x varchar(9) = 007.50 SELECT @x", TypeKind::VarChar, 9,
                               Value{std::string("7.50")}},
                    SelectCase{"decimal_without_whole_part", "DECLARE @x varchar(9) = -.5 SELECT @x", TypeKind::VarChar, 9,
                               Value{std::string("-0.5")}},
                    SelectCase{"huge_integer_to_text", "DECLARE @x varchar(30) = 0099999999999999999999 SELECT @x",
                               TypeKind::VarChar, 30, Value{std::string("99999999999999999999")}},
                    SelectCase{"number_too_long_for_text", "DECLARE @x varchar(2) = 12345 SELECT @x", TypeKind::VarChar,
                               2, Value{std::string("*")}}),
    [](const auto& info) { return info.param.name; });

// Text over the planes of Unicode: literals, variables, casts and the
// measuring functions count nvarchar in UTF-16 units, as SQL Server does
// under the server's Chinese collation, so that every character comes back
// whole and a cut between the halves of a pair keeps the high surrogate.
const std::string kHighOfGrin = "\xED\xA0\xBD";  // U+D83D, the high half of U+1F600
// U+20BB7 less 0x10000 is 0x10BB7; its top ten bits are 0x42, and 0xD800 + 0x42 is 0xD842. The
// three bytes encode that half by itself, which strict UTF-8 does not allow, so this value must
// not go through a validating decoder.
const std::string kHighOfYoshi = "\xED\xA1\x82";  // U+D842, the high half of U+20BB7

// N'a😀b' is 1 + 2 + 1 = 4 units, so a cast to nvarchar(3) ends just after the pair. The bytes 3dd8
// 00de are D83D DE00, low byte first. In varchar(2) the "a" leaves one byte, too little for what
// the emoji needs, so it is dropped. LEN ignores the two trailing spaces and gives 4, while
// DATALENGTH counts them: 6 units of 2 bytes are 12. For varchar, 测试a is 2 + 2 + 1 = 5 bytes but 3
// characters.
INSTANTIATE_TEST_SUITE_P(
    Unicode, Selects,
    testing::Values(
        SelectCase{"bmp_literal", "SELECT N'条码'", TypeKind::NVarChar, 2, Value{std::string("条码")}},
        SelectCase{"emoji_literal_whole", "SELECT N'a😀b'", TypeKind::NVarChar, 4, Value{std::string("a😀b")}},
        SelectCase{"extension_b_literal_whole", "SELECT N'𠮷田'", TypeKind::NVarChar, 3, Value{std::string("𠮷田")}},
        SelectCase{"last_plane", "SELECT N'\xF4\x8F\xBF\xBF'", TypeKind::NVarChar, 2,
                    Value{std::string("\xF4\x8F\xBF\xBF")}},
        SelectCase{"variable_of_the_pairs_length", "DECLARE @x nvarchar(2) = N'😀' SELECT @x", TypeKind::NVarChar, 2,
                    Value{std::string("😀")}},
        SelectCase{"variable_cut_in_the_pair", "DECLARE @x nvarchar(1) = N'😀' SELECT @x", TypeKind::NVarChar, 1,
                    Value{kHighOfGrin}},
        SelectCase{"cast_cut_in_the_pair", "SELECT CAST(N'𠮷田' AS nvarchar(1))", TypeKind::NVarChar, 1,
                    Value{kHighOfYoshi}},
        SelectCase{"cast_cut_after_the_pair", "SELECT CAST(N'a😀b' AS nvarchar(3))", TypeKind::NVarChar, 3,
                    Value{std::string("a😀")}},
        SelectCase{"lone_surrogate_from_bytes", "DECLARE @x nvarchar(4) = 0x3dd8 SELECT @x", TypeKind::NVarChar, 4,
                    Value{kHighOfGrin}},
        SelectCase{"pair_from_bytes", "DECLARE @x nvarchar(4) = 0x3dd800de SELECT @x", TypeKind::NVarChar, 4,
                    Value{std::string("😀")}},
        SelectCase{"emoji_into_varchar_takes_two_bytes", "DECLARE @x varchar(2) = N'a😀' SELECT @x",
                    TypeKind::VarChar, 2, Value{std::string("a")}},
        SelectCase{"len_counts_units", "SELECT LEN(N'a😀b  ')", TypeKind::Int, 0, Value{std::int64_t{4}}},
        SelectCase{"datalength_counts_bytes", "SELECT DATALENGTH(N'a😀b  ')", TypeKind::Int, 0,
                    Value{std::int64_t{12}}},
        SelectCase{"datalength_of_varchar_counts_gbk_bytes", "SELECT DATALENGTH('测试a')", TypeKind::Int, 0,
                    Value{std::int64_t{5}}},
        SelectCase{"len_of_varchar_counts_characters", "SELECT LEN('测试a')", TypeKind::Int, 0,
                    Value{std::int64_t{3}}},
        SelectCase{"len_of_null", "SELECT LEN(NULL)", TypeKind::Int, 0, Value{}}),
    [](const auto& info) { return info.param.name; });

struct ConversionError {
    std::string name;
    std::string sql;
    int number;
    std::string text;
};

void PrintTo(const ConversionError& c, std::ostream* os) { *os << c.name; }

class ConversionErrors : public testing::TestWithParam<ConversionError> {};

// These errors arise in a DECLARE or SET, outside a procedure. They fail that statement alone, so
// each case ends with a SELECT 1 whose row must still arrive.
TEST_P(ConversionErrors, AreStatementErrors) {
    RecordingCatalog catalog;
    BatchReply reply = run_batch(GetParam().sql, catalog, session);
    const Message* m = first_message(reply);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->number, GetParam().number);
    EXPECT_EQ(m->text, GetParam().text);
    EXPECT_EQ(shape(reply).back(), "DONE(1)");  // the SELECT after it still runs
}

// The error depends on the source: 2147483648 is one past the largest int and gives 8115 as a
// number, while digits in a string give 248 and text that is no number gives 245. The messages
// name the literal's own type, nvarchar with the N prefix and varchar without. In odd_utf16, three
// bytes do not make whole two-byte units.
INSTANTIATE_TEST_SUITE_P(
    Table, ConversionErrors,
    testing::Values(
        ConversionError{"text_to_int", "DECLARE @x int; SET @x = N'abc'; SELECT 1", 245,
                        "Conversion failed when converting the nvarchar value 'abc' to data type int."},
        ConversionError{"int_overflow", "DECLARE @x int = 2147483648; SELECT 1", 8115,
                        "Arithmetic overflow error converting expression to data type int."},
        ConversionError{"huge_literal", "DECLARE @x int = 99999999999999999999999; SELECT 1", 8115,
                        "Arithmetic overflow error converting expression to data type int."},
        ConversionError{"float_overflow", "DECLARE @x int = 3e9; SELECT 1", 8115,
                        "Arithmetic overflow error converting expression to data type int."},
        ConversionError{"text_overflow", "DECLARE @x int = '99999999999'; SELECT 1", 248,
                        "The conversion of the varchar value '99999999999' overflowed an int column."},
        ConversionError{"bad_gbk", "DECLARE @x varchar(5) = 0x80ff; SELECT 1", 8114,
                        "Error converting data type varbinary to varchar."},
        ConversionError{"odd_utf16", "DECLARE @x nvarchar(5) = 0x414243; SELECT 1", 8114,
                        "Error converting data type varbinary to nvarchar."}),
    [](const auto& info) { return info.param.name; });

// @rc starts at 5 so that the 0 found afterwards can only have been stored by the EXEC; from a
// NULL or 0 start, a lost assignment would be harder to tell.
TEST(Batch, ReturnStatusGoesToTheStatusVariable) {
    RecordingCatalog catalog;
    BatchReply reply = run_batch("DECLARE @rc int = 5, @o nvarchar(9), @c int; EXEC @rc = uspProbe 1, 2, @o OUT, @c OUT; "
                                 "SELECT @rc",
                                 catalog, session);
    EXPECT_EQ(std::get<std::int64_t>(first_rows(reply)->rows[0][0]), 0);
}

// Both batches use the same catalog and session, yet @x lives only as long as the batch that
// declares it, so the second one fails to compile with 137.
TEST(Batch, FailingBatchLeavesNothingForTheNext) {
    RecordingCatalog catalog;
    run_batch("DECLARE @x int = 3", catalog, session);
    BatchReply reply = run_batch("SELECT @x", catalog, session);
    EXPECT_EQ(first_message(reply)->number, 137);
}

// A statement at the nesting limit runs: its evaluation, and the syntax
// tree's destruction, recurse as deep as the parse did, no deeper.
TEST(Batch, StatementsAtTheNestingLimitRun) {
    const int depth = limits::kMaxNestingDepth;
    // The parentheses stop at depth - 1 to leave one level for the expression around them, which
    // puts the statement right at the limit.
    std::string parentheses = "select " + std::string(depth - 1, '(') + "7" + std::string(depth - 1, ')');
    std::string chain = "select 1";
    // A chain of additions nests as well, since 1+1+1 is (1+1)+1. The loop adds depth - 2 terms to
    // the first one, so the sum is depth - 1: with a depth of 5, it builds 1+1+1+1 and expects 4.
    for (int i = 1; i < depth - 1; ++i) chain += "+1";
    // Both values are spelled as std::int64_t because the braced list needs its pairs to have one
    // type, which is also the type std::get asks for below.
    for (const auto& [sql, value] : {std::pair{parentheses, std::int64_t{7}}, std::pair{chain, std::int64_t{depth - 1}}}) {
        RecordingCatalog catalog;
        SessionContext session;
        BatchReply reply = run_batch(sql, catalog, session);
        const ResultSet* rows = first_rows(reply);
        // The statement grows with the limit, so only its first 40 characters are printed; that is
        // enough to tell the parentheses from the chain.
        ASSERT_NE(rows, nullptr) << sql.substr(0, 40);
        // Using at() makes an empty result throw, which GoogleTest reports as a failure, rather
        // than read past the end.
        EXPECT_EQ(std::get<std::int64_t>(rows->rows.at(0).at(0)), value);
    }
}

}  // namespace
}  // namespace messim::sql
