// The operators of expressions through the batch runner: SQL Server's type
// precedence, its result types, and its errors, which fail the statement
// and let the batch go on.
#include <gtest/gtest.h>

#include "session_helpers.h"

namespace messim::sql {
namespace {

using namespace recording;

// The name becomes part of the test's name, so it must be unique in its table and made of letters,
// digits and underscores. The type is what the column must report, checked apart from the value.
struct OperatorCase {
    std::string name;
    std::string sql;
    ColumnType type;
    Value value;
};

// GoogleTest finds this through the argument's namespace and prints the name in its output, where
// it would otherwise dump the struct's bytes.
void PrintTo(const OperatorCase& c, std::ostream* os) { *os << c.name; }

class Operators : public testing::TestWithParam<OperatorCase> {};

TEST_P(Operators, TypeAndValue) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_batch(GetParam().sql);
    const ResultSet* rows = first_rows(reply);
    // The rows are asserted before they are read through the pointer. A batch could end with
    // neither rows nor a message, so the message is tested for null too.
    ASSERT_TRUE(rows) << (first_message(reply) ? first_message(reply)->text : "");
    EXPECT_EQ(rows->columns[0].type.kind, GetParam().type.kind);
    EXPECT_EQ(rows->columns[0].type.length, GetParam().type.length);
    EXPECT_EQ(rows->columns[0].type.precision, GetParam().type.precision);
    EXPECT_EQ(rows->columns[0].type.scale, GetParam().type.scale);
    EXPECT_EQ(rows->rows.at(0).at(0), GetParam().value);
}

Value txt(const char* s) { return std::string(s); }
Value num(std::int64_t v) { return v; }
// Length, precision and scale stay at ColumnType's defaults, and the test compares them as well.
const ColumnType kInt{TypeKind::Int};

INSTANTIATE_TEST_SUITE_P(
    Table, Operators,
    testing::Values(
        OperatorCase{"precedence", "SELECT 1 + 2 * 3 - 4 / 2", kInt, num(5)},
        OperatorCase{"parentheses", "SELECT (1 + 2) * 3", kInt, num(9)},
        OperatorCase{"integer_division_goes_toward_zero", "SELECT -7 / 2", kInt, num(-3)},
        OperatorCase{"modulo_has_the_dividends_sign", "SELECT -7 % 3", kInt, num(-1)},
        OperatorCase{"unary_minus_of_a_variable", "DECLARE @x int = 5 SELECT -@x + 1", kInt, num(-4)},
        OperatorCase{"a_variable_plus_one", "DECLARE @x int = 41 SET @x = @x + 1 SELECT @x", kInt, num(42)},
        OperatorCase{"text_meets_int_and_becomes_int", "SELECT '40' + 2", kInt, num(42)},
        OperatorCase{"decimal_scale_of_a_sum", "SELECT 1.5 + 2.25", {TypeKind::Decimal, 0, 4, 2}, txt("3.75")},
        OperatorCase{"decimal_times_int", "SELECT 1.5 * 2", {TypeKind::Decimal, 0, 4, 1}, txt("3.0")},
        OperatorCase{"decimal_division_keeps_six_places", "SELECT 1.0 / 3", {TypeKind::Decimal, 0, 7, 6},
                     txt("0.333333")},
        OperatorCase{"bigint_stays_bigint", "SELECT 3000000000 + 1", {TypeKind::Decimal, 0, 11, 0}, txt("3000000001")},
        OperatorCase{"concatenation", "SELECT 'MES' + '-' + 'L1'", {TypeKind::VarChar, 6}, txt("MES-L1")},
        OperatorCase{"national_wins", "SELECT N'条码' + 'A'", {TypeKind::NVarChar, 3}, txt("条码A")},
        OperatorCase{"null_yields_null", "SELECT N'a' + NULL", {TypeKind::NVarChar, 2}, Value{}},
        OperatorCase{"with_spid", "SELECT @@SPID + 0", kInt, num(57)}),
    [](const auto& info) { return info.param.name; });

struct OperatorError {
    std::string name;
    std::string sql;
    int number;
    std::string text;
};

void PrintTo(const OperatorError& c, std::ostream* os) { *os << c.name; }

class OperatorErrors : public testing::TestWithParam<OperatorError> {};

TEST_P(OperatorErrors, FailTheStatementAndTheBatchGoesOn) {
    expect_statement_error(GetParam().sql, GetParam().number, GetParam().text);
}

// Text beside a number is converted to the number's type, so the error depends on the other
// operand: 245 for an int, 8114 for a decimal. Two ints stay int, which is why 2147483647 + 1
// overflows and doesn't widen. Subtraction and minus have no meaning for text and are refused by
// type, before a value matters.
INSTANTIATE_TEST_SUITE_P(
    Table, OperatorErrors,
    testing::Values(OperatorError{"divide_by_zero", "SELECT 1 / 0", 8134, "Divide by zero error encountered."},
                    OperatorError{"modulo_by_zero", "SELECT 5 % 0", 8134, "Divide by zero error encountered."},
                    OperatorError{"decimal_by_zero", "SELECT 1.5 / 0.0", 8134, "Divide by zero error encountered."},
                    OperatorError{"text_that_is_no_int", "SELECT 'abc' + 1", 245,
                                  "Conversion failed when converting the varchar value 'abc' to data type int."},
                    OperatorError{"text_that_is_no_number", "SELECT N'x' + 1.5", 8114,
                                  "Error converting data type nvarchar to numeric."},
                    OperatorError{"int_overflow", "SELECT 2147483647 + 1", 8115,
                                  "Arithmetic overflow error converting expression to data type int."},
                    OperatorError{"text_minus_text", "SELECT 'a' - 'b'", 8117,
                                  "Operand data type varchar is invalid for subtract operator."},
                    OperatorError{"minus_text", "DECLARE @s nvarchar(4) = N'a' SELECT -@s", 8117,
                                  "Operand data type nvarchar is invalid for minus operator."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace messim::sql
