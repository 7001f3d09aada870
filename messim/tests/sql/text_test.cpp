/*
 * Checks the decoding of GBK and UTF-16LE bytes to UTF-8, and the measuring and cutting of UTF-8
 * text by UTF-16 units or GBK bytes. Bytes that can't be decoded give no value at all, never a
 * partial string. A surrogate without its partner is carried as a three-byte sequence, so cutting
 * a pair in half has a defined result. Tables of named cases drive the parameterised tests, and
 * the last test runs the GBK decoder on several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sql/text.h"

namespace messim::sql {
namespace {

struct GbkCase {
    std::string name;
    std::string bytes;
    // Empty means the bytes must be refused, which differs from an empty string as the result.
    std::optional<std::string> text;
};

void PrintTo(const GbkCase& c, std::ostream* os) { *os << c.name; }

class Gbk : public testing::TestWithParam<GbkCase> {};

TEST_P(Gbk, Decodes) { EXPECT_EQ(gbk_to_utf8(GetParam().bytes), GetParam().text); }

// The name of a case becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Gbk,
    testing::Values(GbkCase{"empty", "", std::string()}, GbkCase{"ascii", "PASS", std::string("PASS")},
                    GbkCase{"chinese", "\xb2\xe2\xca\xd4", std::string("测试")},
                    GbkCase{"mixed", "L1-\xd7\xb0\xc5\xe4", std::string("L1-装配")},
                    GbkCase{"euro_of_code_page_936", "\x80", std::string("€")},
                    GbkCase{"invalid_lead_byte", "\xff", std::nullopt},
                    GbkCase{"invalid_trail_byte", "\xb2\x20", std::nullopt},
                    GbkCase{"lead_byte_at_end", "AB\xb2", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(Text, Utf16) {
    EXPECT_EQ(utf16le_to_utf8(std::string("\x4b\x6d\xd5\x8b", 4)), std::string("测试"));
    EXPECT_EQ(utf16le_to_utf8("A"), std::nullopt);
    // The length is given because the first byte is NUL, which would otherwise end the string.
    EXPECT_EQ(utf16le_to_utf8(std::string("\x00\xd8", 2)), std::string("\xED\xA0\x80"));  // a lone surrogate, kept
    EXPECT_EQ(utf16le_to_utf8(std::string("\x3d\xd8\x00\xde", 4)), std::string("😀"));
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
    // A character GBK lacks counts two bytes if it is a surrogate pair: a😀b is 1 + 2 + 1 = 4.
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

TEST(Text, TruncateCountsCharactersOrGbkBytes) {
    EXPECT_EQ(truncate_text("a测试b", 2, false), "a测");
    // The a takes one byte and 测 two, so a limit of 2 would split 测 and it is dropped whole.
    EXPECT_EQ(truncate_text("a测试b", 2, true), "a");
    EXPECT_EQ(truncate_text("a测试b", 3, true), "a测");
    EXPECT_EQ(text_length("a测试b", true), 6u);
    EXPECT_EQ(text_length("a测试b", false), 4u);
}

TEST(Text, ConvertersWorkOnManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Good and bad input alternate, so a failure that left state behind in a converter
                // would spoil the next decode.
                if (gbk_to_utf8("\xb2\xe2\xca\xd4") != std::optional<std::string>("测试")) ++wrong;
                if (gbk_to_utf8("\xff")) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace messim::sql
