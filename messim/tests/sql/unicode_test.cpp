// Text over the planes of Unicode through the batch runner: literals,
// variables, casts and the measuring functions count nvarchar in UTF-16
// units, as SQL Server does under the server's Chinese collation, so that
// every character comes back whole and a cut between the halves of a pair
// keeps the high surrogate.
#include <gtest/gtest.h>

#include "recording_catalog.h"

namespace messim::sql {
namespace {

using namespace recording;

SessionInfo session{"127.0.0.1:1", "station", "MES", 51, "MESSIM"};

struct UnicodeCase {
    std::string name;
    std::string sql;
    TypeKind kind;
    int length;
    Value value;
};

void PrintTo(const UnicodeCase& c, std::ostream* os) { *os << c.name; }

class Unicode : public testing::TestWithParam<UnicodeCase> {};

TEST_P(Unicode, TypeAndValue) {
    RecordingCatalog catalog;
    BatchReply reply = run_batch(GetParam().sql, catalog, session);
    const ResultSet* rows = first_rows(reply);
    ASSERT_TRUE(rows) << (first_message(reply) ? first_message(reply)->text : "");
    EXPECT_EQ(rows->columns[0].type.kind, GetParam().kind);
    EXPECT_EQ(rows->columns[0].type.length, GetParam().length);
    EXPECT_EQ(rows->rows[0][0], GetParam().value);
}

const std::string kHighOfGrin = "\xED\xA0\xBD";  // U+D83D, the high half of U+1F600
const std::string kHighOfYoshi = "\xED\xA1\x82";  // U+D842, the high half of U+20BB7

INSTANTIATE_TEST_SUITE_P(
    Table, Unicode,
    testing::Values(
        UnicodeCase{"bmp_literal", "SELECT N'条码'", TypeKind::NVarChar, 2, Value{std::string("条码")}},
        UnicodeCase{"emoji_literal_whole", "SELECT N'a😀b'", TypeKind::NVarChar, 4, Value{std::string("a😀b")}},
        UnicodeCase{"extension_b_literal_whole", "SELECT N'𠮷田'", TypeKind::NVarChar, 3, Value{std::string("𠮷田")}},
        UnicodeCase{"last_plane", "SELECT N'\xF4\x8F\xBF\xBF'", TypeKind::NVarChar, 2,
                    Value{std::string("\xF4\x8F\xBF\xBF")}},
        UnicodeCase{"variable_of_the_pairs_length", "DECLARE @x nvarchar(2) = N'😀' SELECT @x", TypeKind::NVarChar, 2,
                    Value{std::string("😀")}},
        UnicodeCase{"variable_cut_in_the_pair", "DECLARE @x nvarchar(1) = N'😀' SELECT @x", TypeKind::NVarChar, 1,
                    Value{kHighOfGrin}},
        UnicodeCase{"cast_cut_in_the_pair", "SELECT CAST(N'𠮷田' AS nvarchar(1))", TypeKind::NVarChar, 1,
                    Value{kHighOfYoshi}},
        UnicodeCase{"cast_cut_after_the_pair", "SELECT CAST(N'a😀b' AS nvarchar(3))", TypeKind::NVarChar, 3,
                    Value{std::string("a😀")}},
        UnicodeCase{"lone_surrogate_from_bytes", "DECLARE @x nvarchar(4) = 0x3dd8 SELECT @x", TypeKind::NVarChar, 4,
                    Value{kHighOfGrin}},
        UnicodeCase{"pair_from_bytes", "DECLARE @x nvarchar(4) = 0x3dd800de SELECT @x", TypeKind::NVarChar, 4,
                    Value{std::string("😀")}},
        UnicodeCase{"emoji_into_varchar_takes_two_bytes", "DECLARE @x varchar(2) = N'a😀' SELECT @x",
                    TypeKind::VarChar, 2, Value{std::string("a")}},
        UnicodeCase{"len_counts_units", "SELECT LEN(N'a😀b  ')", TypeKind::Int, 0, Value{std::int64_t{4}}},
        UnicodeCase{"datalength_counts_bytes", "SELECT DATALENGTH(N'a😀b  ')", TypeKind::Int, 0,
                    Value{std::int64_t{12}}},
        UnicodeCase{"datalength_of_varchar_counts_gbk_bytes", "SELECT DATALENGTH('测试a')", TypeKind::Int, 0,
                    Value{std::int64_t{5}}},
        UnicodeCase{"len_of_varchar_counts_characters", "SELECT LEN('测试a')", TypeKind::Int, 0,
                    Value{std::int64_t{3}}},
        UnicodeCase{"len_of_null", "SELECT LEN(NULL)", TypeKind::Int, 0, Value{}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace messim::sql
