// The calendar arithmetic, each type's rounding and range, and the texts
// of CONVERT's styles, against values SQL Server documents or answers.
#include <gtest/gtest.h>

#include "calendar/date_time.h"

namespace messim::calendar {
namespace {

// Pins down the calendar code's answers with tables of inputs and expected results, whose rows
// SCOPED_TRACE names when one fails. A Moment holds a day number counted from 1 January of year 1,
// the ticks of 100 ns since midnight and an offset in minutes. The helpers at and clock build
// these values, so that rows read as dates and times. Moments then go through fit for rounding and
// range, format for output and parse for input, and an empty optional from any of the three means
// the value was refused.
constexpr std::int64_t kSecond = 10'000'000;

// The offset is in minutes east of UTC, so 480 is +08:00. It needs the cast because brace
// initialization refuses to narrow an int to 16 bits.
Moment at(int year, int month, int day, std::int64_t ticks = 0, int offset = 0) {
    return Moment{days_from_civil({year, month, day}), ticks, static_cast<std::int16_t>(offset)};
}

// The seconds are summed as int, at most 86,399 for a real time of day, and widen to 64 bits when
// multiplied by kSecond. For example, clock(15, 4, 5, 1'234'567) is 54,245 seconds, giving
// 542,451,234,567 ticks.
std::int64_t clock(int h, int m, int s, std::int64_t fraction_ticks = 0) {
    return ((h * 60 + m) * 60 + s) * kSecond + fraction_ticks;
}

TEST(Calendar, DaysCountFromTheFirstOfJanuaryOfYearOne) {
    struct Case {
        CivilDate date;
        std::int32_t days;
    };
    // Day 0 is 0001-01-01, so the last day of that common year is 364. The other rows sit on the
    // ends of the types' ranges and on either side of a leap day.
    const Case cases[] = {
        {{1, 1, 1}, 0},         {{1, 12, 31}, 364},       {{1753, 1, 1}, 639905}, {{1900, 1, 1}, kDaysTo1900},
        {{2000, 2, 29}, 730178}, {{2024, 3, 1}, 738945},  {{2079, 6, 6}, 759130}, {{9999, 12, 31}, kLastDay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(days_from_civil(c.date), c.days);
        // The way back must restore the same date, so an error that both conversions share still
        // shows against the fixed day number above.
        CivilDate back = civil_from_days(c.days);
        EXPECT_EQ(back.year, c.date.year);
        EXPECT_EQ(back.month, c.date.month);
        EXPECT_EQ(back.day, c.date.day);
    }
    // 2000 is a leap year because 400 divides it, while 1900 is not, being divisible by 100 alone.
    // The last check refuses a year past 9999, which the day arithmetic could otherwise carry on
    // into.
    EXPECT_TRUE(is_date({2000, 2, 29}));
    EXPECT_FALSE(is_date({1900, 2, 29}));
    EXPECT_FALSE(is_date({2023, 4, 31}));
    EXPECT_FALSE(is_date({10000, 1, 1}));
}

// datetime keeps 1/300 s: .000, .003 and .007 as SQL Server's documentation
// shows, .999 the next second.
TEST(Calendar, EachTypeRoundsAsSqlServerRounds) {
    struct Case {
        const char* name;
        TypeKind kind;
        int scale;
        std::int64_t in;
        std::int64_t out;  // ticks of the same day, or of the next when past a day
    };
    // The datetime rows follow from counting in 1/300 s: .992 is 297.6 units, rounds to 298 and
    // comes back as 9,933,333 ticks; .995 is 298.5 and goes up to 299; .999 is 299.7 and reaches
    // 300, a whole second. The two smalldatetime rows put the turn to the next minute between
    // 29.998 and 29.999 s, which is where rounding to 1/300 s first and to the minute second would
    // put it. For the scaled types a half goes up, so time(2) turns .125 into .13.
    const Case cases[] = {
        {"datetime .990", TypeKind::DateTime, 0, clock(1, 0, 0, 9'900'000), clock(1, 0, 0, 9'900'000)},
        {"datetime .991", TypeKind::DateTime, 0, clock(1, 0, 0, 9'910'000), clock(1, 0, 0, 9'900'000)},
        {"datetime .992", TypeKind::DateTime, 0, clock(1, 0, 0, 9'920'000), clock(1, 0, 0, 9'933'333)},
        {"datetime .995", TypeKind::DateTime, 0, clock(1, 0, 0, 9'950'000), clock(1, 0, 0, 9'966'667)},
        {"datetime .998", TypeKind::DateTime, 0, clock(1, 0, 0, 9'980'000), clock(1, 0, 0, 9'966'667)},
        {"datetime .999", TypeKind::DateTime, 0, clock(1, 0, 0, 9'990'000), clock(1, 0, 1)},
        {"smalldatetime 29.998 s", TypeKind::SmallDateTime, 0, clock(1, 0, 29, 9'980'000), clock(1, 0, 0)},
        {"smalldatetime 29.999 s", TypeKind::SmallDateTime, 0, clock(1, 0, 29, 9'990'000), clock(1, 1, 0)},
        {"datetime2(0) .5", TypeKind::DateTime2, 0, clock(1, 0, 0, 5'000'000), clock(1, 0, 1)},
        {"datetime2(3) .1234567", TypeKind::DateTime2, 3, clock(1, 0, 0, 1'234'567), clock(1, 0, 0, 1'230'000)},
        {"time(7) is whole", TypeKind::Time, 7, clock(1, 0, 0, 1'234'567), clock(1, 0, 0, 1'234'567)},
        {"time(2) .125", TypeKind::Time, 2, clock(1, 0, 0, 1'250'000), clock(1, 0, 0, 1'300'000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = fit(at(2024, 3, 1, c.in), c.kind, c.scale);
        // The checks below dereference m, so a refused value has to end the test here.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->ticks, c.out);
        // A time has no date, so fit sets its day to 0 whatever day came in.
        EXPECT_EQ(m->days, c.kind == TypeKind::Time ? 0 : days_from_civil({2024, 3, 1}));
    }
    // Past the last instant of a day: datetime2 goes to the next day, time wraps.
    auto next = fit(at(2024, 2, 29, clock(23, 59, 59, 9'999'999)), TypeKind::DateTime2, 0);
    ASSERT_TRUE(next);
    // The carry has to cross a leap day: 29 February 2024 is followed by 1 March.
    EXPECT_EQ(next->days, days_from_civil({2024, 3, 1}));
    EXPECT_EQ(next->ticks, 0);
    EXPECT_EQ(fit(at(2024, 2, 29, clock(23, 59, 59, 9'999'999)), TypeKind::Time, 0)->ticks, 0);
    // A date keeps its day and loses the time of day, without rounding 10:00 to anything.
    EXPECT_EQ(fit(at(2024, 3, 1, clock(10, 0, 0)), TypeKind::Date, 0)->ticks, 0);
}

TEST(Calendar, EachTypeKeepsToItsRange) {
    struct Case {
        TypeKind kind;
        Moment m;
        bool fits;
    };
    // Rows come in pairs around a limit where the type has one inside the calendar: 1753-01-01 for
    // datetime, 1900-01-01 and 2079-06-06 for smalldatetime. The .997 row is 299.1 units of 1/300
    // s, which rounds down to 299 and so stays within the last day.
    const Case cases[] = {
        {TypeKind::DateTime, at(1753, 1, 1), true},
        {TypeKind::DateTime, at(1752, 12, 31), false},
        {TypeKind::DateTime, at(9999, 12, 31, clock(23, 59, 59, 9'970'000)), true},
        {TypeKind::SmallDateTime, at(1900, 1, 1), true},
        {TypeKind::SmallDateTime, at(1899, 12, 31), false},
        {TypeKind::SmallDateTime, at(2079, 6, 6, clock(23, 59, 0)), true},
        {TypeKind::SmallDateTime, at(2079, 6, 7), false},
        {TypeKind::DateTime2, at(1, 1, 1), true},
        {TypeKind::DateTime2, at(9999, 12, 31, clock(23, 59, 59, 9'999'999)), true},
        {TypeKind::Date, at(9999, 12, 31), true},
    };
    for (const Case& c : cases) {
        // The kind is printed as its number because an enum class doesn't convert to text by
        // itself.
        SCOPED_TRACE(std::to_string(c.m.days) + " as kind " + std::to_string(static_cast<int>(c.kind)));
        // Scale 7 is a single tick, so the datetime2 row one tick before the end of 9999 has
        // nothing to round and must fit.
        EXPECT_EQ(fit(c.m, c.kind, 7).has_value(), c.fits);
    }
    // datetime2(0) at 9999-12-31 23:59:59.5 rounds past the last day.
    EXPECT_FALSE(fit(at(9999, 12, 31, clock(23, 59, 59, 5'000'000)), TypeKind::DateTime2, 0));
}

// One unit is 33,333.33 ticks and two are 66,666.67, so the conversion has to round to the nearest
// tick, not cut.
TEST(Calendar, DatetimeTicksAreThreeHundredthsOfASecond) {
    EXPECT_EQ(ticks_from_300ths(0), 0);
    EXPECT_EQ(ticks_from_300ths(1), 33'333);
    EXPECT_EQ(ticks_from_300ths(2), 66'667);
    EXPECT_EQ(ticks_from_300ths(300), kSecond);
    // Units must survive the trip through ticks despite that rounding. The largest, 25,919,999, is
    // the last of a day, which has 86,400 * 300 = 25,920,000.
    for (std::uint32_t t : {0u, 1u, 2u, 299u, 25'919'999u}) EXPECT_EQ(three_hundredths_from_ticks(ticks_from_300ths(t)), t);
}

TEST(Calendar, StylesWriteAsConvertWrites) {
    struct Case {
        TypeKind kind;
        int scale;
        // Without a value this is a CONVERT that names no style, and the type's own default text
        // is expected.
        std::optional<int> style;
        Moment m;
        const char* text;
    };
    // A one-digit day and a one-digit afternoon hour show which styles pad with a space, which
    // with a zero, and which write a 12-hour clock.
    const Moment afternoon = at(2024, 3, 1, clock(15, 4, 5, 1'234'567));
    // Half past midnight has to read 12:30AM, and with no fraction style 126 leaves the decimals
    // out.
    const Moment morning = at(2024, 3, 12, clock(0, 30, 0));
    // Rounding turns .1234567 s into 37/300 s, or 1,233,333 ticks, which the styles with
    // milliseconds write as 123.
    const Moment datetime = *fit(afternoon, TypeKind::DateTime, 0);
    // For datetimeoffset the ticks are the local clock: 07:00 with 480 is written as 07:00 +08:00.
    // Style 127 goes to UTC instead, and taking off eight hours leads back to 23:00 on 29
    // February. An offset of -330 minutes is -05:30, with the sign written once for hours and
    // minutes together.
    const Case cases[] = {
        {TypeKind::DateTime, 0, std::nullopt, datetime, "Mar  1 2024  3:04PM"},
        {TypeKind::DateTime, 0, 0, morning, "Mar 12 2024 12:30AM"},
        {TypeKind::DateTime, 0, 100, datetime, "Mar  1 2024  3:04PM"},
        {TypeKind::DateTime, 0, 1, datetime, "03/01/24"},
        {TypeKind::DateTime, 0, 101, datetime, "03/01/2024"},
        {TypeKind::DateTime, 0, 103, datetime, "01/03/2024"},
        {TypeKind::DateTime, 0, 112, datetime, "20240301"},
        {TypeKind::DateTime, 0, 23, datetime, "2024-03-01"},
        {TypeKind::DateTime, 0, 20, datetime, "2024-03-01 15:04:05"},
        {TypeKind::DateTime, 0, 120, datetime, "2024-03-01 15:04:05"},
        {TypeKind::DateTime, 0, 21, datetime, "2024-03-01 15:04:05.123"},
        {TypeKind::DateTime, 0, 121, datetime, "2024-03-01 15:04:05.123"},
        {TypeKind::DateTime, 0, 126, datetime, "2024-03-01T15:04:05.123"},
        {TypeKind::DateTime, 0, 126, morning, "2024-03-12T00:30:00"},
        {TypeKind::DateTime, 0, 108, datetime, "15:04:05"},
        {TypeKind::DateTime, 0, 105, datetime, "01-03-2024"},
        {TypeKind::DateTime, 0, 106, datetime, "01 Mar 2024"},
        {TypeKind::DateTime, 0, 107, datetime, "Mar 01, 2024"},
        {TypeKind::DateTime, 0, 109, datetime, "Mar  1 2024  3:04:05:123PM"},
        {TypeKind::DateTime, 0, 113, datetime, "01 Mar 2024 15:04:05:123"},
        {TypeKind::DateTime, 0, 114, datetime, "15:04:05:123"},
        {TypeKind::DateTime, 0, 22, datetime, "03/01/24  3:04:05 PM"},
        {TypeKind::DateTime2, 7, 109, afternoon, "Mar  1 2024  3:04:05:1234567PM"},
        {TypeKind::SmallDateTime, 0, std::nullopt, morning, "Mar 12 2024 12:30AM"},
        {TypeKind::Date, 0, std::nullopt, morning, "2024-03-12"},
        {TypeKind::Date, 0, 101, morning, "03/12/2024"},
        {TypeKind::Time, 7, std::nullopt, afternoon, "15:04:05.1234567"},
        {TypeKind::Time, 0, std::nullopt, *fit(afternoon, TypeKind::Time, 0), "15:04:05"},
        {TypeKind::Time, 3, 121, afternoon, "15:04:05.123"},
        {TypeKind::DateTime2, 7, std::nullopt, afternoon, "2024-03-01 15:04:05.1234567"},
        {TypeKind::DateTime2, 7, 120, afternoon, "2024-03-01 15:04:05"},
        {TypeKind::DateTime2, 7, 126, afternoon, "2024-03-01T15:04:05.1234567"},
        {TypeKind::DateTime2, 2, std::nullopt, *fit(afternoon, TypeKind::DateTime2, 2), "2024-03-01 15:04:05.12"},
        {TypeKind::DateTimeOffset, 7, std::nullopt, at(2024, 3, 1, clock(7, 0, 0), 480),
         "2024-03-01 07:00:00.0000000 +08:00"},
        {TypeKind::DateTimeOffset, 0, 126, at(2024, 3, 1, clock(7, 0, 0), -330), "2024-03-01T07:00:00-05:30"},
        {TypeKind::DateTimeOffset, 0, 127, at(2024, 3, 1, clock(7, 0, 0), 480), "2024-02-29T23:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The fallback text makes a missing result fail as an ordinary mismatch that shows what
        // was expected.
        EXPECT_EQ(format(c.m, c.kind, c.scale, c.style).value_or("(none)"), c.text);
    }
    // A style number that format doesn't know gives no text, rather than the default one.
    EXPECT_FALSE(format(datetime, TypeKind::DateTime, 0, 999));
}

TEST(Calendar, StringsReadAsSqlServerReadsThem) {
    struct Case {
        const char* text;
        TypeKind kind;
        std::optional<int> style;
        // Empty when parse has to refuse the text.
        std::optional<Moment> m;
    };
    const std::int32_t on1900 = kDaysTo1900;
    // Style 103 reads the day first, so 03/01/2024 becomes 3 January, where no style gives 1
    // March. A time without a date falls on 1900-01-01, for the time type too, though fit sets day
    // 0 there. An offset is dropped for datetime2, which keeps the clock as written, but makes a
    // datetime text invalid. Datetime takes three decimals and refuses four; datetime2 takes seven
    // and refuses eight.
    const Case cases[] = {
        {"2024-03-01", TypeKind::DateTime2, std::nullopt, at(2024, 3, 1)},
        {"20240301", TypeKind::Date, std::nullopt, at(2024, 3, 1)},
        {"2024-03-01 15:04", TypeKind::DateTime, std::nullopt, at(2024, 3, 1, clock(15, 4, 0))},
        {"2024-03-01T15:04:05.1234567", TypeKind::DateTime2, std::nullopt, at(2024, 3, 1, clock(15, 4, 5, 1'234'567))},
        {"2024/03/01 15:04:05.5", TypeKind::DateTime, std::nullopt, at(2024, 3, 1, clock(15, 4, 5, 5'000'000))},
        {"03/01/2024", TypeKind::DateTime, std::nullopt, at(2024, 3, 1)},
        {"03/01/2024", TypeKind::DateTime, 103, at(2024, 1, 3)},
        {"01/03/24", TypeKind::Date, 3, at(2024, 3, 1)},
        {"Mar  1 2024  3:04PM", TypeKind::DateTime, std::nullopt, at(2024, 3, 1, clock(15, 4, 0))},
        {"March 1, 2024", TypeKind::Date, std::nullopt, at(2024, 3, 1)},
        {"12:30AM", TypeKind::DateTime, std::nullopt, Moment{on1900, clock(0, 30, 0), 0}},
        {"15:04:05.1234567", TypeKind::Time, std::nullopt, Moment{on1900, clock(15, 4, 5, 1'234'567), 0}},
        {"2024-03-01 07:00:00 +08:00", TypeKind::DateTimeOffset, std::nullopt, at(2024, 3, 1, clock(7, 0, 0), 480)},
        {"2024-03-01T07:00:00Z", TypeKind::DateTimeOffset, std::nullopt, at(2024, 3, 1, clock(7, 0, 0), 0)},
        {"2024-03-01 07:00:00 +08:00", TypeKind::DateTime2, std::nullopt, at(2024, 3, 1, clock(7, 0, 0))},
        {"  2024-03-01  ", TypeKind::Date, std::nullopt, at(2024, 3, 1)},
        {"", TypeKind::DateTime, std::nullopt, Moment{on1900, 0, 0}},
        // Not dates and times, or not ones the type reads.
        {"2023-02-29", TypeKind::Date, std::nullopt, std::nullopt},
        {"2024-13-01", TypeKind::Date, std::nullopt, std::nullopt},
        {"2024-03-01 24:00", TypeKind::DateTime2, std::nullopt, std::nullopt},
        {"2024-03-01 10:60", TypeKind::DateTime2, std::nullopt, std::nullopt},
        {"2024-03-01 10:00:00.1234", TypeKind::DateTime, std::nullopt, std::nullopt},
        {"2024-03-01 10:00:00.12345678", TypeKind::DateTime2, std::nullopt, std::nullopt},
        {"2024-03-01 10:00 +08:00", TypeKind::DateTime, std::nullopt, std::nullopt},
        {"2024-03-01 +15:00", TypeKind::DateTimeOffset, std::nullopt, std::nullopt},
        {"hello", TypeKind::DateTime, std::nullopt, std::nullopt},
        {"2024-03-01 x", TypeKind::DateTime, std::nullopt, std::nullopt},
        {"13PM", TypeKind::Time, std::nullopt, std::nullopt},
        {"2024-03-01T", TypeKind::DateTime2, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        auto m = parse(c.text, c.kind, c.style);
        // Both sides must agree on being present before either is dereferenced, and two empty ones
        // complete the row.
        ASSERT_EQ(m.has_value(), c.m.has_value());
        if (m) {
            EXPECT_EQ(*m, *c.m);
        }
    }
}

}  // namespace
}  // namespace messim::calendar
