#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sql/text.h"

namespace messim::sql {
namespace {

struct GbkCase {
    std::string name;
    std::string bytes;
    std::optional<std::string> text;
};

void PrintTo(const GbkCase& c, std::ostream* os) { *os << c.name; }

class Gbk : public testing::TestWithParam<GbkCase> {};

TEST_P(Gbk, Decodes) { EXPECT_EQ(gbk_to_utf8(GetParam().bytes), GetParam().text); }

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
    EXPECT_EQ(utf16le_to_utf8(std::string("\x00\xd8", 2)), std::nullopt);  // a lone surrogate
}

TEST(Text, TruncateCountsCharactersOrGbkBytes) {
    EXPECT_EQ(truncate_text("a测试b", 2, false), "a测");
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
