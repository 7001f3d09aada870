#include <gtest/gtest.h>

#include <iconv.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "text/charset.h"

namespace messim::text {
namespace {

// glibc's own answer for well-formed input, as the reference.
std::string iconv_all(const char* to, const char* from, std::string_view in) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    EXPECT_NE(iconv(cd, &src, &src_left, &dst, &dst_left), static_cast<std::size_t>(-1));
    iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

std::string utf16le(std::initializer_list<unsigned> units) {
    std::string out;
    for (unsigned u : units) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

std::string ucs2_text(const std::string& bytes) {
    return ucs2_to_utf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every code point of the Basic Multilingual Plane but the surrogates, both
// ways, exactly as iconv converts it; and text beyond it (a surrogate pair).
TEST(CharsetTest, AgreesWithIconvOnWellFormedText) {
    std::string ucs2;
    for (unsigned c = 1; c <= 0xFFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        ucs2 += static_cast<char>(c & 0xFF);
        ucs2 += static_cast<char>(c >> 8);
    }
    ucs2 += utf16le({0xD83D, 0xDE00, 'x'});  // U+1F600
    std::string utf8 = iconv_all("UTF-8", "UTF-16LE", ucs2);
    EXPECT_EQ(ucs2_text(ucs2), utf8);
    EXPECT_EQ(as_string(utf8_to_ucs2(utf8)), ucs2);
    for (const char* text : {"", "SET ANSI_NULLS ON", "条码 DEMO0001 当前工序 装配", "Grüße, ¥£€", "\xEF\xBF\xBF"}) {
        EXPECT_EQ(as_string(utf8_to_ucs2(text)), iconv_all("UTF-16LE", "UTF-8", text)) << text;
        EXPECT_EQ(ucs2_text(iconv_all("UTF-16LE", "UTF-8", text)), text);
    }
}

// ASCII goes several characters at a time: runs of every length around
// that stride, with a wider character or a broken byte at each place in
// them, convert as iconv converts them, in both directions.
TEST(CharsetTest, AsciiRunsOfAnyLengthConvertLikeTheRest) {
    for (const char* other : {"\xC3\xBC", "\xE6\x9D\xA1", "\xF0\x9F\x98\x80", "\x7F"}) {
        for (std::size_t length = 0; length <= 20; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a');
                for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('A' + i);
                text.insert(at, other);
                std::string ucs2 = iconv_all("UTF-16LE", "UTF-8", text);
                EXPECT_EQ(as_string(utf8_to_ucs2(text)), ucs2) << text;
                EXPECT_EQ(ucs2_text(ucs2), text) << text;
            }
        }
    }
    std::string broken = std::string(11, 'x') + "\xFF" + std::string(9, 'y');
    EXPECT_EQ(as_string(utf8_to_ucs2(broken)),
              iconv_all("UTF-16LE", "UTF-8", std::string(11, 'x')) + "\xFD\xFF" +
                  iconv_all("UTF-16LE", "UTF-8", std::string(9, 'y')));
}

// Appending leaves what the buffer held and counts the units it added,
// broken input and pairs included.
TEST(CharsetTest, AppendKeepsWhatWasThereAndCountsUnits) {
    struct Case {
        std::string utf8;
        std::size_t units;
    } cases[] = {
        {"", 0},
        {"SET ANSI_NULLS ON", 17},
        {"装配", 2},
        {"\xF0\x9F\x98\x80", 2},  // a pair
        {"a\xFF" "b", 3},           // the broken byte is one U+FFFD
    };
    for (const auto& c : cases) {
        Bytes out{1, 2, 3};
        EXPECT_EQ(append_ucs2(c.utf8, out), c.units) << c.utf8;
        Bytes alone = utf8_to_ucs2(c.utf8);
        ASSERT_EQ(out.size(), 3 + alone.size()) << c.utf8;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{1, 2, 3}));
        EXPECT_EQ(Bytes(out.begin() + 3, out.end()), alone) << c.utf8;
    }
}

// What no encoder makes still converts, with U+FFFD where it is broken.
TEST(CharsetTest, BrokenInputBecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Ucs2Case {
        std::string in;
        std::string out;
    } ucs2_cases[] = {
        {utf16le({'a'}) + "b", "a" + fffd},  // an odd trailing byte
    };
    for (const auto& c : ucs2_cases) EXPECT_EQ(ucs2_text(c.in), c.out);

    const std::string fffd16 = "\xFD\xFF";
    struct Utf8Case {
        std::string in;
        std::string out;
    } utf8_cases[] = {
        {"a\xFF" "b", utf16le({'a'}) + fffd16 + utf16le({'b'})},      // a byte UTF-8 never has
        {"a\x80", utf16le({'a'}) + fffd16},                           // a stray continuation byte
        {"\xC0\xAF", fffd16},                                         // overlong '/', skipped whole
        {"a\xE6\x9D", utf16le({'a'}) + fffd16},                       // cut short at the end
        {"\xF0\x9F\x98\x80", utf16le({0xD83D, 0xDE00})},             // beyond the BMP: a pair
    };
    for (const auto& c : utf8_cases) EXPECT_EQ(as_string(utf8_to_ucs2(c.in)), c.out);
}

// A lone surrogate is a unit nvarchar keeps like any other: it crosses to
// the backend in its three-byte form and comes back to the client as it went.
TEST(CharsetTest, LoneSurrogatesRoundTrip) {
    struct Case {
        std::string ucs2;
        std::string utf8;
    } cases[] = {
        {utf16le({'a', 0xD800, 'b'}), "a\xED\xA0\x80" "b"},                // a lone high surrogate
        {utf16le({'a', 0xDC00}), "a\xED\xB0\x80"},                        // a lone low surrogate at the end
        {utf16le({0xD83D}), "\xED\xA0\xBD"},                              // the high half of U+1F600 alone
        {utf16le({0xDE00, 0xD83D}), "\xED\xB8\x80\xED\xA0\xBD"},          // the halves in the wrong order
        {utf16le({0xD83D, 0xD83D, 0xDE00}), "\xED\xA0\xBD\xF0\x9F\x98\x80"},  // a lone high, then a pair
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ucs2_text(c.ucs2), c.utf8);
        EXPECT_EQ(as_string(utf8_to_ucs2(c.utf8)), c.ucs2);
    }
}

// Varchar under the Chinese collation: what GBK lacks is '?', a character
// past U+FFFF "??", one for each of its UTF-16 units, as SQL Server makes it.
TEST(CharsetTest, GbkMarksWhatItLacksPerUnit) {
    EXPECT_EQ(utf8_to_gbk("a\xF0\x9F\x98\x80" "b"), "a??b");  // U+1F600
    EXPECT_EQ(utf8_to_gbk("\xF0\xA0\xAE\xB7"), "??");         // U+20BB7, not in code page 936
    EXPECT_EQ(utf8_to_gbk("a\xED\xA0\x80" "b"), "a?b");        // a lone surrogate
    EXPECT_EQ(utf8_to_gbk("a\xF0\x9F" "b"), "a??b");             // a broken sequence, byte by byte
}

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

TEST(CharsetTest, Utf16ValuesKeepEveryUnit) {
    EXPECT_EQ(utf16le_to_utf8(std::string("\x4b\x6d\xd5\x8b", 4)), std::string("测试"));
    EXPECT_EQ(utf16le_to_utf8("A"), std::nullopt);
    EXPECT_EQ(utf16le_to_utf8(std::string("\x00\xd8", 2)), std::string("\xED\xA0\x80"));  // a lone surrogate, kept
    EXPECT_EQ(utf16le_to_utf8(utf16le({0xD83D, 0xDE00})), std::string("\xF0\x9F\x98\x80"));  // a pair
}

TEST(CharsetTest, ConvertersWorkOnManyThreads) {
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
}  // namespace messim::text
