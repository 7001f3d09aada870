#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sql/parse_cache.h"

namespace messim::sql {
namespace {

const std::string kSetOptions = "SET ANSI_NULLS ON;SET QUOTED_IDENTIFIER ON;SET TEXTSIZE 2147483647";
const std::string kBroken = "EXEC";  // a compile error

// What the cache gives is what parse gives, for a batch that compiles and
// for one that doesn't, on the first use of a text and on a later one.
TEST(ParseCacheTest, GivesWhatParseGives) {
    for (const std::string& text : {kSetOptions, kBroken}) {
        ParseResult direct = parse(text);
        for (int use = 0; use < 2; ++use) {
            auto cached = parse_cached(text);
            ASSERT_EQ(cached->error.has_value(), direct.error.has_value()) << text;
            if (direct.error) {
                EXPECT_EQ(cached->error->number, direct.error->number);
                EXPECT_EQ(cached->error->text, direct.error->text);
                EXPECT_EQ(cached->error->line, direct.error->line);
            }
            EXPECT_EQ(cached->batch.statements.size(), direct.batch.statements.size()) << text;
        }
    }
}

TEST(ParseCacheTest, ATextSeenLatelyIsNotParsedAgain) {
    auto first = parse_cached(kSetOptions + " ");
    EXPECT_EQ(parse_cached(kSetOptions + " ").get(), first.get());
    // Texts that differ in one character are different batches.
    EXPECT_NE(parse_cached(kSetOptions + "  ").get(), first.get());
}

// Many texts push the oldest out; a result still held stays whole, and the
// text is parsed again when it comes back.
TEST(ParseCacheTest, OldTextsMakeRoomAndHeldResultsStayValid) {
    const std::string text = "SELECT 1";
    auto held = parse_cached(text);
    for (int i = 0; i < 1000; ++i) parse_cached("SELECT " + std::to_string(i + 2));
    ASSERT_EQ(held->batch.statements.size(), 1u);
    auto again = parse_cached(text);
    EXPECT_NE(again.get(), held.get());
    EXPECT_EQ(again->batch.statements.size(), 1u);
}

TEST(ParseCacheTest, LongTextsAreParsedEachTime) {
    std::string text = "SELECT 1" + std::string(10000, ' ');
    auto first = parse_cached(text);
    EXPECT_FALSE(first->error);
    EXPECT_NE(parse_cached(text).get(), first.get());
}

// Each thread has a cache of its own: no result is shared between threads.
TEST(ParseCacheTest, ThreadsKeepTheirOwn) {
    auto here = parse_cached(kSetOptions);
    const ParseResult* there = nullptr;
    std::thread([&] { there = parse_cached(kSetOptions).get(); }).join();
    EXPECT_NE(there, here.get());
}

}  // namespace
}  // namespace messim::sql
