/*
 * Produces values that differ from call to call, chosen by an exact match on the function's name.
 * The clock functions read the system clock as UTC ticks plus the local offset, then share one
 * path that shifts, splits into day and time of day, and fits the target type. GUIDs come from a
 * random generator kept per thread.
 */
#include "sql/volatile_functions.h"

#include <chrono>
#include <ctime>
#include <random>

#include "calendar/date_time.h"

namespace messim::sql {
namespace {

// Days from 0001-01-01 to 1970-01-01: 1969 * 365 + 477 leap days.
constexpr std::int32_t kDaysTo1970 = 719162;

// Now in 100 ns ticks since 1970-01-01 UTC, and the local offset from UTC.
struct Now {
    std::int64_t ticks = 0;
    int offset_minutes = 0;
};

Now now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    Now n;
    n.ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(since).count();
    std::time_t seconds = static_cast<std::time_t>(n.ticks / 10'000'000);
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_gmtoff is seconds east of UTC at this very instant, daylight saving included.
    n.offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
    return n;
}

Scalar at(std::int64_t ticks_since_1970, int offset_minutes, ColumnType type) {
    // A minute is 600,000,000 ticks, so an offset of 480 adds 288,000,000,000.
    std::int64_t local = ticks_since_1970 + static_cast<std::int64_t>(offset_minutes) * 600'000'000;
    std::int64_t days = local / kTicksPerDay;
    // Division truncates toward zero, so a time before 1970 needs the earlier day: -1 tick becomes
    // day -1 with kTicksPerDay - 1 ticks, never a negative time of day.
    if (local % kTicksPerDay < 0) --days;
    Moment m;
    m.days = static_cast<std::int32_t>(days + kDaysTo1970);
    m.ticks = local - days * kTicksPerDay;
    m.offset_minutes = static_cast<std::int16_t>(type.kind == TypeKind::DateTimeOffset ? offset_minutes : 0);
    Scalar s;
    s.kind = Scalar::Kind::Temporal;
    // A moment that fit can't express in the type is kept as it is.
    s.moment = calendar::fit(m, type.kind, type.scale).value_or(m);
    s.temporal = type;
    return s;
}

// A version 4 (random) GUID.
Scalar new_guid() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string bytes(16, '\0');
    for (std::size_t i = 0; i < 16; i += 8) {
        std::uint64_t bits = random();
        for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<char>(bits >> (8 * k));
    }
    // Fixes the version and variant bits, leaving 122 random: 0xFF becomes 0x4F here and 0xBF in
    // byte 8.
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    Scalar s;
    s.kind = Scalar::Kind::Guid;
    s.text = std::move(bytes);
    return s;
}

}  // namespace

std::optional<Scalar> volatile_function(std::string_view name) {
    if (name == "newid") return new_guid();
    const ColumnType datetime{TypeKind::DateTime};
    const ColumnType datetime2{TypeKind::DateTime2, 0, 0, 7};
    const ColumnType offset{TypeKind::DateTimeOffset, 0, 0, 7};
    if (name == "getdate" || name == "current_timestamp") {
        Now n = now();
        return at(n.ticks, n.offset_minutes, datetime);
    }
    if (name == "getutcdate") return at(now().ticks, 0, datetime);
    if (name == "sysdatetime") {
        Now n = now();
        return at(n.ticks, n.offset_minutes, datetime2);
    }
    if (name == "sysutcdatetime") return at(now().ticks, 0, datetime2);
    if (name == "sysdatetimeoffset") {
        Now n = now();
        return at(n.ticks, n.offset_minutes, offset);
    }
    return std::nullopt;
}

}  // namespace messim::sql
