// SQL Server's date and time types over the proleptic Gregorian calendar:
// the days of a date counted from 0001-01-01, a time of day in 100 ns ticks
// (a Moment, backend.h), each type's precision and range, and the texts
// SQL Server writes and reads for them. Nothing here knows of SQL errors or
// of the wire; both sides build on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend.h"

namespace messim::calendar {

struct CivilDate {
    int year = 1;
    int month = 1;
    int day = 1;
};

// 1900-01-01, where datetime and smalldatetime count their days from.
inline constexpr std::int32_t kDaysTo1900 = 693595;
// 9999-12-31, the last day of every type.
inline constexpr std::int32_t kLastDay = 3652058;

// Days since 0001-01-01 of a date that exists (see is_date).
std::int32_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(std::int32_t days);
bool is_date(const CivilDate& date);

// Ticks (100 ns) of one unit of a time type's scale: 10^(7 - scale).
std::int64_t ticks_per_unit(int scale);

// `m` as a value of `kind` (one of the temporal kinds, with `scale` for
// time, datetime2 and datetimeoffset): rounded as SQL Server rounds (datetime
// to 1/300 s, smalldatetime to the minute, the others to `scale` digits),
// the date dropped for time and the time for date. Nullopt when the result
// is out of the type's range (datetime from 1753, smalldatetime from 1900 to
// 2079-06-06 23:59).
std::optional<Moment> fit(Moment m, TypeKind kind, int scale);

// datetime's time of day in 1/300 s, and back (ticks rounded to the nearest
// 1/300 s, which may be a whole day).
std::int64_t ticks_from_300ths(std::uint32_t three_hundredths);
std::uint32_t three_hundredths_from_ticks(std::int64_t ticks);

// The text of `m` as SQL Server converts a value of `kind` to a string in
// `style` (none: the type's default, which is style 0 for datetime and
// smalldatetime, ISO 8601 with a space for the others): 0 to 14 and 100 to
// 114 (two-digit years below 100), 20 to 25, 120, 121, 126 and 127. A date
// shows only its date, a time only its time. Nullopt for a style this
// server doesn't write.
std::optional<std::string> format(const Moment& m, TypeKind kind, int scale, std::optional<int> style = std::nullopt);

// The longest text of a value of `kind` in its default style: what SQL
// Server sends as nvarchar to clients before TDS 7.3.
int default_text_length(TypeKind kind, int scale);

// A string read as SQL Server reads it for `kind` under us_english
// (mdy): ISO 8601 ("2024-03-01", "2024-03-01T13:45:00.5", "20240301
// 13:45"), "03/01/2024" (dd/mm/yyyy in style 103 and 3), "Mar  1 2024
// 1:45PM", a time alone (on 1900-01-01), an offset ("+08:00", "Z") where it
// fits. The result is not yet fitted to `kind` (see fit). Nullopt when the
// text is not a date and time that exists, or not one `kind` reads.
std::optional<Moment> parse(std::string_view text, TypeKind kind, std::optional<int> style = std::nullopt);

}  // namespace messim::calendar
