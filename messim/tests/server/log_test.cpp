#include "server/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace messim::server {
namespace {

// Each byte as the log writes it, one at a time.
std::string escaped_one_by_one(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        char hex[8];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

TEST(Printable, EveryByteToEscapeIsFoundWhereverItStands) {
    // Each byte that needs escaping, and its plain neighbours, at every place
    // in texts longer than the eight bytes looked at together.
    const std::string plain = std::string("station-01 ") + "\xD7\xB0\xC5\xE4" + "\x80\xFF ~!";  // GBK bytes stay as they are
    const std::string special = std::string("\\\"\n\r\t\x01\x1F\x7F") + '\0';
    for (char c : special + " \x20\x21\x5B\x5D\x7E\x80\x9F") {
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string text = plain;
            text.insert(at, 1, c);
            text += plain;
            EXPECT_EQ(printable(text), escaped_one_by_one(text)) << at << " " << int(static_cast<unsigned char>(c));
            std::string appended = "kept ";
            append_printable(appended, text);
            EXPECT_EQ(appended, "kept " + escaped_one_by_one(text));
        }
    }
    EXPECT_EQ(printable(""), "");
    EXPECT_EQ(printable(plain + plain), plain + plain);
}

// A turn attached to the test's thread, as a loop's thread has one; its
// `schedule` only counts, and the test ends the turn when it chooses.
class TurnTest : public ::testing::Test {
protected:
    TurnTest() { turn_.attach(); }
    ~TurnTest() override { turn_.close(); }

    // The texts of the lines written so far, without their stamps.
    std::vector<std::string> written() const {
        static const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) ([^\n]*)\n)");
        std::vector<std::string> out;
        std::string text = out_.str();
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) out.push_back((*it)[2]);
        return out;
    }

    std::ostringstream out_;
    RequestLog log_{out_};
    int scheduled_ = 0;
    RequestLog::Turn turn_{log_, [this] { ++scheduled_; }};
};

using Lines = std::vector<std::string>;

TEST_F(TurnTest, LinesOutsideAHoldWaitForTheScheduledEndOfTheTurn) {
    log_.line("one");
    log_.line("two");
    EXPECT_EQ(scheduled_, 1);
    EXPECT_EQ(written(), Lines{});
    turn_.end();
    EXPECT_EQ(written(), (Lines{"one", "two"}));
    log_.line("three");
    EXPECT_EQ(scheduled_, 2) << "a new turn schedules its end again";
}

TEST_F(TurnTest, AHoldsLinesGoOutAtFlushAndTheRestWhenTheOutermostHoldEnds) {
    {
        RequestLog::Turn::Hold handler;
        log_.line("request");
        EXPECT_EQ(written(), Lines{});
        turn_.flush();  // as before an answer
        EXPECT_EQ(written(), Lines{"request"});
        log_.line("after the answer");
        {
            RequestLog::Turn::Hold inner;
            log_.line("inner");
        }
        EXPECT_EQ(written(), Lines{"request"}) << "an inner hold's end writes nothing";
    }
    EXPECT_EQ(written(), (Lines{"request", "after the answer", "inner"}));
    EXPECT_EQ(scheduled_, 0) << "a handler that holds the turn costs the loop no extra turn";
}

TEST_F(TurnTest, LinesScheduledBeforeAHoldKeepTheirOrderWithItsLines) {
    log_.line("before");
    {
        RequestLog::Turn::Hold handler;
        log_.line("held");
    }
    turn_.end();  // the end scheduled for "before" finds nothing left
    EXPECT_EQ(written(), (Lines{"before", "held"}));
    EXPECT_EQ(scheduled_, 1);
}

TEST_F(TurnTest, AThreadWithoutATurnWritesEachLineAtOnce) {
    std::thread([this] {
        RequestLog::Turn::Hold nothing_to_hold;
        log_.line("from another thread");
        EXPECT_EQ(written(), Lines{"from another thread"});
    }).join();
    EXPECT_EQ(scheduled_, 0);
}

TEST_F(TurnTest, CloseWritesWhatIsKept) {
    log_.line("last");
    turn_.close();
    EXPECT_EQ(written(), Lines{"last"});
}

}  // namespace
}  // namespace messim::server
