#include "server/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace messim::server {
namespace {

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
