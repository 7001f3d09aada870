#include <gtest/gtest.h>

#include "text/compare.h"
#include "text/utf8.h"

namespace messim::text {
namespace {

TEST(Utf8, SequenceLengthFromTheLeadByte) {
    const std::pair<unsigned char, std::size_t> cases[] = {
        {0x00, 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1},  // ASCII; continuation bytes start nothing
        {0xC0, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3},
        {0xF0, 4}, {0xF7, 4}, {0xF8, 1}, {0xFF, 1},  // past four bytes: no sequence
    };
    for (const auto& [lead, length] : cases) EXPECT_EQ(utf8_sequence_length(lead), length) << int(lead);
}

TEST(Utf8, TruncateCountsCharactersOrGbkBytes) {
    EXPECT_EQ(truncate_text("a测试b", 2, false), "a测");
    EXPECT_EQ(truncate_text("a测试b", 2, true), "a");
    EXPECT_EQ(truncate_text("a测试b", 3, true), "a测");
    EXPECT_EQ(text_length("a测试b", true), 6u);
    EXPECT_EQ(text_length("a测试b", false), 4u);
}

// Text over the planes, counted and cut in UTF-16 units as nvarchar counts
// them (a character past U+FFFF is two), or in GBK bytes as varchar does.
struct PlaneCase {
    std::string name;
    std::string text;
    std::size_t units;      // LEN of nvarchar, DATALENGTH / 2
    std::size_t gbk_bytes;  // DATALENGTH of varchar
    std::size_t cut;        // nvarchar(cut)
    std::string kept;
};

void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.name; }

class Planes : public testing::TestWithParam<PlaneCase> {};

TEST_P(Planes, CountsAndCutsInUtf16Units) {
    const PlaneCase& c = GetParam();
    EXPECT_EQ(text_length(c.text, false), c.units);
    EXPECT_EQ(text_length(c.text, true), c.gbk_bytes);
    EXPECT_EQ(truncate_text(c.text, c.cut, false), c.kept);
    EXPECT_EQ(truncate_text(c.text, c.units, false), c.text);  // its own length keeps it whole
}

INSTANTIATE_TEST_SUITE_P(
    Table, Planes,
    testing::Values(PlaneCase{"ascii", "abc", 3, 3, 2, "ab"},
                    PlaneCase{"bmp_chinese", "田中", 2, 4, 1, "田"},
                    PlaneCase{"emoji_between", "a😀b", 4, 4, 3, "a😀"},
                    PlaneCase{"emoji_cut_in_half_keeps_high_surrogate", "a😀b", 4, 4, 2, "a\xED\xA0\xBD"},
                    PlaneCase{"cjk_extension_b_then_bmp", "𠮷田", 3, 4, 2, "𠮷"},
                    PlaneCase{"cjk_extension_b_cut_in_half", "𠮷田", 3, 4, 1, "\xED\xA1\x82"},
                    PlaneCase{"plane_16", "\xF4\x8F\xBF\xBF", 2, 2, 1, "\xED\xAF\xBF"},
                    PlaneCase{"lone_high_surrogate", "x\xED\xA0\xBD", 2, 2, 1, "x"},
                    PlaneCase{"lone_low_surrogate", "\xED\xB8\x80y", 2, 2, 1, "\xED\xB8\x80"}),
    [](const auto& info) { return info.param.name; });


TEST(Compare, NamesIgnoreAsciiCaseAndValuesAlsoTrailingSpaces) {
    EXPECT_TRUE(iequals("uspGetUnitInfo", "USPGETUNITINFO"));
    EXPECT_FALSE(iequals("uspGetUnitInfo", "uspGetUnitInfo "));
    EXPECT_FALSE(iequals("\xC3\xA4", "\xC3\x84"));  // ä and Ä: only ASCII letters fold
    EXPECT_TRUE(same_text("DEMO0001  ", "demo0001"));
    EXPECT_FALSE(same_text(" DEMO0001", "DEMO0001"));  // leading spaces count
    EXPECT_EQ(lower("@SN_\xC3\x84"), "@sn_\xC3\x84");
    EXPECT_EQ(rtrim("a b  "), "a b");
}

}  // namespace
}  // namespace messim::text
