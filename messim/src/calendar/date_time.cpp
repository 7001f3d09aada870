/*
 * Converts dates and times between text, calendar fields and a Moment: a day count from
 * 0001-01-01, ticks into the day and an offset in minutes. parse runs a Reader over the text with
 * read_date, read_time and read_offset in that order, and gives a Moment that isn't rounded yet.
 * fit is the separate step that rounds it to what a type can hold and checks the type's range, and
 * format writes it out in a numbered CONVERT style. Failures come back as an empty optional, and
 * the functions share no mutable state.
 */
#include "calendar/date_time.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace messim::calendar {
namespace {

// One tick is 100 ns, the last digit at scale 7, so arithmetic on times stays in whole numbers.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr std::int64_t kTicksPerHour = 60 * kTicksPerMinute;
// Days from 0001-01-01 to 1970-01-01, where the civil algorithms count from.
constexpr std::int32_t kDaysTo1970 = 719162;

constexpr std::array<const char*, 12> kMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                                                     "July",    "August",   "September", "October", "November", "December"};

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_days(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// The width is a minimum: shorter values get leading zeros, longer ones are written whole.
std::string digits(std::int64_t value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
    return buffer;
}

std::string spaced(int value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%2d", value);
    return buffer;
}

// yyyy-mm-dd, or with another separator.
std::string ymd(const CivilDate& d, const char* separator = "-") {
    return digits(d.year, 4) + separator + digits(d.month, 2) + separator + digits(d.day, 2);
}

// hh:mm:ss with `fraction` digits of a second after a point (none for 0),
// cut, not rounded.
std::string hms(std::int64_t ticks, int fraction) {
    std::string out = digits(ticks / kTicksPerHour, 2) + ":" + digits(ticks / kTicksPerMinute % 60, 2) + ":" +
                      digits(ticks / kTicksPerSecond % 60, 2);
    // The division drops the digits beyond `fraction`: 1,234,567 ticks past the second at 3 digits
    // are divided by 10,000 and give .123. The zero padding matters too, since 50,000 ticks must
    // read .005 and not .5.
    if (fraction > 0) out += "." + digits(ticks % kTicksPerSecond / ticks_per_unit(fraction), fraction);
    return out;
}

// hh:miAM, the hour padded with a space, as style 0 writes it.
std::string clock12(std::int64_t ticks) {
    int hour = static_cast<int>(ticks / kTicksPerHour);
    // Hours 0 and 12 both show as 12, told apart by the suffix: 00:05 gives 12:05AM and 12:05
    // gives 12:05PM.
    int twelve = hour % 12 == 0 ? 12 : hour % 12;
    return spaced(twelve) + ":" + digits(ticks / kTicksPerMinute % 60, 2) + (hour < 12 ? "AM" : "PM");
}

std::string offset_text(int minutes) {
    // The sign is written apart from the hours, because -30 / 60 is 0 and would lose it: -30
    // minutes must read -00:30.
    int magnitude = minutes < 0 ? -minutes : minutes;
    return std::string(minutes < 0 ? "-" : "+") + digits(magnitude / 60, 2) + ":" + digits(magnitude % 60, 2);
}

// The digits of a second each type shows where a style shows a fraction.
int fraction_digits(TypeKind kind, int scale) {
    // A smalldatetime shows three digits too, which are zeros once fit has rounded it to whole
    // minutes.
    if (kind == TypeKind::DateTime || kind == TypeKind::SmallDateTime) return 3;
    return scale;
}

// ticks rounded to `fraction` digits of a second (the text of a datetime
// at 3 digits rounds, as SQL Server shows .997 for 299/300).
std::int64_t shown_ticks(std::int64_t ticks, TypeKind kind) {
    if (kind != TypeKind::DateTime) return ticks;
    // 299/300 s is held as 9,966,667 ticks, which a plain cut would show as .996; adding half a
    // millisecond first gives 997. The last 1/300 s of a day also rounds to .997, so this can't
    // spill into the next day.
    std::int64_t ms = (ticks + 5'000) / 10'000;
    return ms * 10'000;
}

// A cursor over the text being read.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool done() const { return at_ >= text_.size(); }
    // Past the end this gives '\0', which is no digit, letter or blank, so the loops below stop
    // there without a bounds check of their own.
    char peek(std::size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
    void skip() { ++at_; }
    // A letter in `c` must be upper case, because the text's character is raised before the
    // comparison: take('T') accepts t and T. The reader stays put when nothing matches.
    bool take(char c) {
        if (std::toupper(static_cast<unsigned char>(peek())) != c) return false;
        ++at_;
        return true;
    }
    void spaces() {
        while (peek() == ' ' || peek() == '\t') ++at_;
    }
    // A run of digits: its value and length (0 when none).
    std::pair<std::int64_t, int> number(int longest = 9) {
        // `longest` bounds the value as well as the run, and leaves the rest for the next read:
        // 1230 read with a limit of 2 gives 12 and leaves 30.
        std::int64_t value = 0;
        int length = 0;
        while (length < longest && std::isdigit(static_cast<unsigned char>(peek()))) {
            value = value * 10 + (peek() - '0');
            ++at_;
            ++length;
        }
        return {value, length};
    }
    std::string word() {
        std::string out;
        while (std::isalpha(static_cast<unsigned char>(peek()))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(peek()))));
            ++at_;
        }
        return out;
    }
    std::size_t position() const { return at_; }
    void rewind(std::size_t to) { at_ = to; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// A month's number from its name or its first three letters or more.
int month_of(const std::string& word) {
    // Three letters are enough to tell the months apart. The word must be a prefix of the name, in
    // lower case as Reader::word returns it: sept is September, while janx matches nothing and
    // gives 0.
    if (word.size() < 3) return 0;
    for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
        std::string name = kMonthNames[i];
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.compare(0, word.size(), word) == 0) return static_cast<int>(i) + 1;
    }
    return 0;
}

// The number of digits written decides, not the value: 49 becomes 2049 and 50 becomes 1950, while
// 0049 stays the year 49.
int full_year(std::int64_t year, int length) {
    // Two digits: up to 49 is this century, as SQL Server's two-digit year cutoff of 2049.
    if (length <= 2) return static_cast<int>(year < 50 ? 2000 + year : 1900 + year);
    return static_cast<int>(year);
}

// These styles put the day before the month: 03/04/2024 is 3 April with style 103, but 4 March
// with no style.
bool day_first(std::optional<int> style) {
    return style && (*style == 3 || *style == 103 || *style == 4 || *style == 104 || *style == 5 || *style == 105);
}

// The date at the reader, if one starts there.
std::optional<CivilDate> read_date(Reader& r, std::optional<int> style, bool& found) {
    // A failure has two meanings, which parse tells apart by the reader's position. Still at the
    // start, the text may be a time; moved on, it began like a date but is malformed. The fields
    // are split here without a look at the calendar; parse checks them with is_date.
    found = false;
    std::size_t start = r.position();
    if (std::isalpha(static_cast<unsigned char>(r.peek()))) {
        // Mon dd[,] yyyy
        int month = month_of(r.word());
        if (month == 0) return std::nullopt;
        r.spaces();
        auto [day, day_length] = r.number(2);
        if (day_length == 0) return std::nullopt;
        r.take(',');
        r.spaces();
        auto [year, year_length] = r.number(4);
        if (year_length != 4 && year_length != 2) return std::nullopt;
        found = true;
        return CivilDate{full_year(year, year_length), month, static_cast<int>(day)};
    }
    auto [first, first_length] = r.number(8);
    if (first_length == 0) return std::nullopt;
    char separator = r.peek();
    // Eight digits in a row are yyyymmdd: 20240115 splits into 2024, 1 and 15.
    if (first_length == 8 && separator != '-' && separator != '/' && separator != '.') {
        found = true;
        return CivilDate{static_cast<int>(first / 10000), static_cast<int>(first / 100 % 100), static_cast<int>(first % 100)};
    }
    // One or two digits before a colon, a space, a letter or the end are taken as an hour, as in
    // 10:30 or 10 PM, so read_time must get to see them again.
    if (separator == ':' || (first_length <= 2 && (separator == ' ' || separator == '\0' ||
                                                   std::isalpha(static_cast<unsigned char>(separator))))) {
        r.rewind(start);  // a time, not a date
        return std::nullopt;
    }
    if (separator != '-' && separator != '/' && separator != '.') return std::nullopt;
    r.skip();
    if (first_length == 4) {  // yyyy-mm-dd
        auto [month, month_length] = r.number(2);
        // The second separator must be the same as the first: 2024-01/15 is refused.
        if (month_length == 0 || !r.take(separator)) return std::nullopt;
        auto [day, day_length] = r.number(2);
        if (day_length == 0) return std::nullopt;
        found = true;
        return CivilDate{static_cast<int>(first), static_cast<int>(month), static_cast<int>(day)};
    }
    if (first_length > 2) return std::nullopt;
    auto [second, second_length] = r.number(2);
    if (second_length == 0 || !r.take(separator)) return std::nullopt;
    auto [year, year_length] = r.number(4);
    if (year_length != 4 && year_length != 2) return std::nullopt;
    found = true;
    int a = static_cast<int>(first), b = static_cast<int>(second);
    return day_first(style) ? CivilDate{full_year(year, year_length), b, a} : CivilDate{full_year(year, year_length), a, b};
}

// hh:mm[:ss[.fffffff]][ AM|PM] at the reader, as ticks; `fraction_length`
// says how many digits of a second were written.
std::optional<std::int64_t> read_time(Reader& r, int& fraction_length) {
    fraction_length = 0;
    auto [hour, hour_length] = r.number(2);
    if (hour_length == 0) return std::nullopt;
    std::int64_t minute = 0, second = 0, fraction = 0;
    bool clock = r.take(':');
    if (clock) {
        auto [m, m_length] = r.number(2);
        if (m_length == 0) return std::nullopt;
        minute = m;
        if (r.take(':')) {
            auto [s, s_length] = r.number(2);
            if (s_length == 0) return std::nullopt;
            second = s;
            if (r.take('.')) {
                auto [f, f_length] = r.number(7);
                if (f_length == 0) return std::nullopt;
                if (std::isdigit(static_cast<unsigned char>(r.peek()))) return std::nullopt;  // past 7 digits
                fraction = f;
                fraction_length = f_length;
                // Scales the digits written up to ticks: .5 is read as 5 with one digit, then
                // multiplied by ten six times to give 5,000,000, half a second.
                for (int i = f_length; i < 7; ++i) fraction *= 10;
            }
        }
    }
    // Kept from before the blanks, because word() also swallows letters that aren't AM or PM. In
    // 10:30Z it takes the Z, which read_offset needs, so the reader goes back.
    std::size_t before = r.position();
    r.spaces();
    std::string word = r.word();
    if (word == "am" || word == "pm") {
        if (hour > 12) return std::nullopt;
        // 12 AM is hour 0 and 12 PM is hour 12: setting 12 to 0 first lets the same addition serve
        // 12 PM and 1 PM, which becomes 13.
        if (hour == 12) hour = 0;
        if (word == "pm") hour += 12;
    } else if (!clock) {
        return std::nullopt;  // an hour alone needs its AM or PM
    } else {
        r.rewind(before);
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return hour * kTicksPerHour + minute * kTicksPerMinute + second * kTicksPerSecond + fraction;
}

// [+|-]hh:mm or Z, as minutes east of UTC.
std::optional<int> read_offset(Reader& r) {
    if (r.take('Z')) return 0;
    char sign = r.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    r.skip();
    auto [hours, hours_length] = r.number(2);
    if (hours_length == 0 || !r.take(':')) return std::nullopt;
    auto [minutes, minutes_length] = r.number(2);
    if (minutes_length != 2 || minutes > 59) return std::nullopt;
    // The sign is applied to the whole sum, so -03:30 is -210 and not -150. Fourteen hours either
    // way is the limit.
    int total = static_cast<int>(hours * 60 + minutes);
    if (total > 14 * 60) return std::nullopt;
    return sign == '-' ? -total : total;
}

}  // namespace

bool is_date(const CivilDate& d) {
    // The month must be checked before month_days is called, since that indexes its table with
    // month - 1.
    return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           d.day <= month_days(d.year, d.month);
}

// Howard Hinnant's days_from_civil, moved to count from 0001-01-01.
std::int32_t days_from_civil(const CivilDate& date) {
    // Years run from March here, so that a leap day comes last and shifts no later month; January
    // and February count with the year before. For 0001-01-01, y is 0, mp is 10 and doy is 306,
    // and 306 - 719468 + 719162 gives day 0. The date itself isn't checked: callers that read text
    // use is_date first.
    int y = date.year - (date.month <= 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int mp = (date.month + 9) % 12;
    // (153 * mp + 2) / 5 is the number of days before month mp, counted from March: 31 for April
    // (mp 1), 61 for May (mp 2).
    int doy = (153 * mp + 2) / 5 + date.day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + kDaysTo1970;
}

CivilDate civil_from_days(std::int32_t days) {
    int z = days - kDaysTo1970 + 719468;
    int era = (z >= 0 ? z : z - 146096) / 146097;
    int doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of a
    // 400-year era: doe 146096 comes down to 145999 and gives year 399, where 146000 would give
    // 400.
    int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int mp = (5 * doy + 2) / 153;
    int day = doy - (153 * mp + 2) / 5 + 1;
    // mp 0 to 9 is March to December, 10 and 11 are January and February; those two get back the
    // year that the March count took from them.
    int month = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The ticks in one step of the last digit at `scale`: 1 at 7, 10,000 at 3, 10,000,000 at 0.
std::int64_t ticks_per_unit(int scale) {
    std::int64_t unit = 1;
    for (int i = scale; i < 7; ++i) unit *= 10;
    return unit;
}

// Adding 3 before dividing by 6 rounds to the nearest: 1 gives 33,333 and 2 gives 66,667. The cast
// comes first because a day's 25,920,000 units times 200,000 don't fit in 32 bits.
std::int64_t ticks_from_300ths(std::uint32_t three_hundredths) {
    // The nearest tick: 1/300 s is 33 333 1/3 ticks.
    return (static_cast<std::int64_t>(three_hundredths) * 200'000 + 3) / 6;
}

// Rounds to the nearest 1/300 s: 20,000 ticks (2 ms) give 1, shown as .003, and 50,000 (5 ms) give
// 2, shown as .007. The last moments of a day round up to 25,920,000, a full day, which fit then
// carries over.
std::uint32_t three_hundredths_from_ticks(std::int64_t ticks) {
    return static_cast<std::uint32_t>((ticks * 3 + 50'000) / 100'000);
}

// The order matters: round, carry a full day into the date, then check the range, since rounding
// can push a value past the last day a type holds.
std::optional<Moment> fit(Moment m, TypeKind kind, int scale) {
    auto carry = [&m] {
        if (m.ticks >= kTicksPerDay) {
            m.ticks -= kTicksPerDay;
            ++m.days;
        }
    };
    switch (kind) {
    case TypeKind::Date:
        // The time is dropped, not rounded, so 23:59 stays on its own day.
        m.ticks = 0;
        m.offset_minutes = 0;
        break;
    case TypeKind::Time: {
        std::int64_t unit = ticks_per_unit(scale);
        // Half a unit added before the whole-number division rounds halves up: at scale 0,
        // 15,000,000 ticks (1.5 s) become 20,000,000. At scale 7 the half is 0 and nothing
        // changes.
        m.ticks = (m.ticks + unit / 2) / unit * unit;
        if (m.ticks >= kTicksPerDay) m.ticks -= kTicksPerDay;  // time wraps at midnight
        m.days = 0;
        m.offset_minutes = 0;
        return m;
    }
    case TypeKind::DateTime2:
    case TypeKind::DateTimeOffset: {
        std::int64_t unit = ticks_per_unit(scale);
        m.ticks = (m.ticks + unit / 2) / unit * unit;
        carry();
        if (kind == TypeKind::DateTime2) m.offset_minutes = 0;
        break;
    }
    case TypeKind::DateTime: {
        std::uint32_t t = three_hundredths_from_ticks(m.ticks);
        m.ticks = ticks_from_300ths(t);
        carry();
        m.offset_minutes = 0;
        // Just the lower end is special to datetime; the upper one is the common check after the
        // switch.
        if (m.days < days_from_civil({1753, 1, 1})) return std::nullopt;
        break;
    }
    case TypeKind::SmallDateTime: {
        // 29.998 s and less round down, 29.999 s and more up.
        m.ticks = (m.ticks + 300'010'000) / kTicksPerMinute * kTicksPerMinute;
        carry();
        m.offset_minutes = 0;
        // Checked after the carry: 2079-06-06 23:59:30 rounds into the 7th and is refused.
        if (m.days < kDaysTo1900 || m.days > days_from_civil({2079, 6, 6})) return std::nullopt;
        break;
    }
    default:
        return std::nullopt;
    }
    if (m.days < 0 || m.days > kLastDay) return std::nullopt;
    return m;
}

std::optional<std::string> format(const Moment& m, TypeKind kind, int scale, std::optional<int> style) {
    const CivilDate d = civil_from_days(m.days);
    const bool has_date = kind != TypeKind::Time;
    const bool has_time = kind != TypeKind::Date;
    const bool offset = kind == TypeKind::DateTimeOffset;
    const std::int64_t ticks = shown_ticks(m.ticks, kind);
    const int fraction = fraction_digits(kind, scale);
    const bool legacy = kind == TypeKind::DateTime || kind == TypeKind::SmallDateTime;
    // With no style, datetime and smalldatetime use the old month-name form, and the other types
    // the ISO-like 121.
    int s = style.value_or(legacy ? 0 : 121);
    auto joined = [&](const std::string& date, const std::string& time, const char* between) {
        if (!has_date) return time;
        if (!has_time) return date;
        return date + between + time;
    };
    auto with_offset = [&](std::string text, const char* between) {
        return offset ? text + between + offset_text(m.offset_minutes) : text;
    };
    std::string month = std::string(kMonthNames[static_cast<std::size_t>(d.month - 1)]).substr(0, 3);
    // Adding 100 to a style asks for the century: 1 writes 01/15/24 and 101 writes 01/15/2024.
    // Styles that write d.year themselves show four digits either way.
    bool four = s >= 100;
    std::string year = four ? digits(d.year, 4) : digits(d.year % 100, 2);
    switch (s) {
    case 0:
    case 100:
        return with_offset(joined(month + " " + spaced(d.day) + " " + digits(d.year, 4), clock12(ticks), " "), " ");
    case 1:
    case 101: return digits(d.month, 2) + "/" + digits(d.day, 2) + "/" + year;
    case 2:
    case 102: return year + "." + digits(d.month, 2) + "." + digits(d.day, 2);
    case 3:
    case 103: return digits(d.day, 2) + "/" + digits(d.month, 2) + "/" + year;
    case 4:
    case 104: return digits(d.day, 2) + "." + digits(d.month, 2) + "." + year;
    case 5:
    case 105: return digits(d.day, 2) + "-" + digits(d.month, 2) + "-" + year;
    case 6:
    case 106: return digits(d.day, 2) + " " + month + " " + year;
    case 7:
    case 107: return month + " " + digits(d.day, 2) + ", " + year;
    case 8:
    case 24:
    case 108: return hms(ticks, 0);
    case 9:
    case 109: {
        // mon dd yyyy hh:mi:ss:mmmAM, the fraction after a colon.
        std::string clock = clock12(ticks);
        std::string seconds = ":" + digits(ticks / kTicksPerSecond % 60, 2) +
                              (fraction > 0 ? ":" + digits(ticks % kTicksPerSecond / ticks_per_unit(fraction), fraction) : "");
        // The seconds go in before the two letters of AM or PM: 1:05PM becomes 1:05:09:123PM.
        clock.insert(clock.size() - 2, seconds);
        return with_offset(joined(month + " " + spaced(d.day) + " " + digits(d.year, 4), clock, " "), " ");
    }
    case 13:
    case 113: {
        std::string clock = hms(ticks, 0) + (fraction > 0 ? ":" + digits(ticks % kTicksPerSecond / ticks_per_unit(fraction), fraction) : "");
        return with_offset(joined(digits(d.day, 2) + " " + month + " " + digits(d.year, 4), clock, " "), " ");
    }
    case 14:
    case 114: return hms(ticks, 0) + (fraction > 0 ? ":" + digits(ticks % kTicksPerSecond / ticks_per_unit(fraction), fraction) : "");
    case 22: {
        int hour = static_cast<int>(ticks / kTicksPerHour);
        int twelve = hour % 12 == 0 ? 12 : hour % 12;
        std::string clock = spaced(twelve) + ":" + digits(ticks / kTicksPerMinute % 60, 2) + ":" +
                            digits(ticks / kTicksPerSecond % 60, 2) + (hour < 12 ? " AM" : " PM");
        return joined(digits(d.month, 2) + "/" + digits(d.day, 2) + "/" + year, clock, " ");
    }
    case 10:
    case 110: return digits(d.month, 2) + "-" + digits(d.day, 2) + "-" + year;
    case 11:
    case 111: return year + "/" + digits(d.month, 2) + "/" + digits(d.day, 2);
    case 12:
    case 112: return year + digits(d.month, 2) + digits(d.day, 2);
    case 23: return ymd(d);
    case 20:
    case 120: return with_offset(joined(ymd(d), hms(ticks, 0), " "), " ");
    case 21:
    case 25:
    case 121: return with_offset(joined(ymd(d), hms(ticks, fraction), " "), " ");
    case 126:
    case 127: {
        // The fraction only when it isn't zero.
        int shown = ticks % kTicksPerSecond == 0 ? 0 : fraction;
        if (s == 127 && offset) {
            Moment utc = m;
            // The ticks are local time, so taking the offset away gives UTC: 2024-01-01 01:00
            // +02:00 comes to minus one hour, which turns into 23:00 on 2023-12-31. One day's
            // correction is enough for offsets of up to 14 hours.
            utc.ticks -= static_cast<std::int64_t>(m.offset_minutes) * kTicksPerMinute;
            if (utc.ticks < 0) {
                utc.ticks += kTicksPerDay;
                --utc.days;
            } else if (utc.ticks >= kTicksPerDay) {
                utc.ticks -= kTicksPerDay;
                ++utc.days;
            }
            return joined(ymd(civil_from_days(utc.days)), hms(utc.ticks, shown), "T") + "Z";
        }
        return with_offset(joined(ymd(d), hms(ticks, shown), "T"), "");
    }
    default: return std::nullopt;
    }
}

int default_text_length(TypeKind kind, int scale) {
    // hh:mm:ss takes 8 characters, and a fraction adds its point and digits. The date and its
    // blank add 11, and a blank with +hh:mm adds 7, so at scale 7 a datetime2 takes 27 and a
    // datetimeoffset 34.
    int time = 8 + (scale > 0 ? scale + 1 : 0);
    switch (kind) {
    case TypeKind::Date: return 10;
    case TypeKind::Time: return time;
    case TypeKind::DateTime2: return 11 + time;
    case TypeKind::DateTimeOffset: return 11 + time + 7;
    default: return 30;
    }
}

std::optional<Moment> parse(std::string_view text, TypeKind kind, std::optional<int> style) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    Moment m;
    // A time with no date keeps this day, 1900-01-01.
    m.days = kDaysTo1900;
    if (text.empty()) return m;  // '' reads as 1900-01-01, as SQL Server reads it
    Reader r(text);
    bool date_found = false;
    std::optional<CivilDate> date = read_date(r, style, date_found);
    if (date_found) {
        if (!date || !is_date(*date)) return std::nullopt;
        // read_date moved on without finding a date, so the text is malformed; at position 0 it
        // may still be a time.
        m.days = days_from_civil(*date);
    } else if (r.position() != 0) {
        return std::nullopt;
    }
    // A T must have its time straight after it. Without one, blanks may come between date and
    // time, and the time may be left out, which leaves midnight.
    bool iso_t = date_found && r.take('T');
    if (!iso_t) r.spaces();
    bool time_found = false;
    int fraction_length = 0;
    if (!r.done() && std::isdigit(static_cast<unsigned char>(r.peek()))) {
        std::optional<std::int64_t> ticks = read_time(r, fraction_length);
        if (!ticks) return std::nullopt;
        m.ticks = *ticks;
        time_found = true;
    } else if (iso_t) {
        return std::nullopt;
    }
    if (!date_found && !time_found) return std::nullopt;
    r.spaces();
    bool offset_found = false;
    if (!r.done()) {
        std::optional<int> minutes = read_offset(r);
        if (!minutes) return std::nullopt;
        m.offset_minutes = static_cast<std::int16_t>(*minutes);
        offset_found = true;
    }
    r.spaces();
    if (!r.done()) return std::nullopt;
    // datetime and smalldatetime read no more than milliseconds, and no offset.
    bool legacy = kind == TypeKind::DateTime || kind == TypeKind::SmallDateTime;
    // The digits written count, not their value: a datetime takes .123 but refuses .1230.
    if (legacy && (fraction_length > 3 || offset_found)) return std::nullopt;
    // For other types an offset is read and dropped without moving the clock: 10:00 +02:00 stays
    // 10:00 as a datetime2.
    if (kind != TypeKind::DateTimeOffset) m.offset_minutes = 0;
    return m;
}

}  // namespace messim::calendar
