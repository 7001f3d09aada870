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
