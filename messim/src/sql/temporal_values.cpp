/*
 * Converts scalars to date and time values and to uniqueidentifiers, writes them back as text or
 * day counts, and orders them against other values. Conversions to a date or time pass through a
 * Moment, and calendar::fit decides last whether the target type can hold it. A GUID travels as 16
 * raw bytes in the order of its text, so binary input is reordered on the way in. A failed
 * conversion is returned as a Message in the result, not thrown, and the ordering code turns it
 * into nullopt.
 */
#include "sql/temporal_values.h"

#include <cmath>
#include <cstdio>

#include "calendar/date_time.h"

namespace messim::sql {
namespace {

// Names the source type for error 529: 1e3 is reported as float, while 1.5 keeps the name
// type_word gives it.
const char* source_word(const Scalar& s) {
    // A number written with an exponent is a float literal.
    if (s.kind == Scalar::Kind::Numeric && s.text.find_first_of("eE") != std::string::npos) return "float";
    return type_word(s);
}

Message not_allowed(const char* from, const char* to, int line) {
    return Message::error(529, Severity{16}, State{2},
                          std::string("Explicit conversion from data type ") + from + " to " + to + " is not allowed.",
                          line);
}

// State 3 is the default; the string branch of to_temporal overwrites it with 1.
Message out_of_range(const char* from, const char* to, int line) {
    return Message::error(242, Severity{16}, State{3},
                          std::string("The conversion of a ") + from + " data type to a " + to +
                              " data type resulted in an out-of-range value.",
                          line);
}

Converted moment(const Moment& m) { return {m, {}}; }

// Gives -1 for anything but a hex digit, which guid_from_text must test before it joins two digits
// into a byte.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 16 bytes of 'xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx', braces or not.
std::optional<std::string> guid_from_text(std::string_view t) {
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    // Braces are dropped only as a pair around 36 characters. A single brace leaves a wrong length
    // or a bad digit, and fails below.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < t.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Every group has an even number of digits, so a pair never straddles a valid dash and i +
        // 1 stays inside the 36 characters.
        int high = hex_digit(t[i]), low = hex_digit(t[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// A date and time as one count of ticks in UTC, to order by.
__extension__ typedef __int128 Instant;
Instant instant(const Scalar& s) {
    Moment m = s.moment;
    // A time beside a date is on 1900-01-01, as SQL Server converts it.
    if (s.temporal.kind == TypeKind::Time) m.days = calendar::kDaysTo1900;
    // The offset is subtracted to reach UTC: 12:00 at 120 minutes loses 72,000,000,000 ticks and
    // equals 10:00 at offset 0.
    return static_cast<Instant>(m.days) * kTicksPerDay + m.ticks -
           static_cast<Instant>(m.offset_minutes) * 600'000'000;
}

// A uniqueidentifier's order: its last six bytes first, then the groups before them, right to left.
int guid_order(const std::string& a, const std::string& b) {
    static constexpr int order[] = {10, 11, 12, 13, 14, 15, 8, 9, 6, 7, 4, 5, 0, 1, 2, 3};
    for (int i : order) {
        // Bytes are compared unsigned; as signed chars, 0x80 would sort below 0x7F.
        auto x = static_cast<unsigned char>(a[static_cast<std::size_t>(i)]);
        auto y = static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace

// Each source kind builds a Moment its own way and then has it fitted to the target's kind and
// scale. Null stays null without an error, and the style matters only for text.
Converted to_temporal(const Scalar& s, ColumnType type, int line, std::optional<int> style) {
    const char* target = type_name(type.kind);
    switch (s.kind) {
        case Scalar::Kind::Null: return {std::monostate{}, {}};
        case Scalar::Kind::Temporal: {
            Moment m = s.moment;
            TypeKind from = s.temporal.kind;
            // A date and a time share no part, so neither converts to the other; this must be
            // refused before a time is given a date below.
            if ((from == TypeKind::Time && type.kind == TypeKind::Date) ||
                (from == TypeKind::Date && type.kind == TypeKind::Time)) {
                return {{}, not_allowed(type_name(from), target, line)};
            }
            if (from == TypeKind::Time) m.days = calendar::kDaysTo1900;
            auto fitted = calendar::fit(m, type.kind, type.scale);
            if (!fitted) return {{}, out_of_range(type_name(from), target, line)};
            return moment(*fitted);
        }
        case Scalar::Kind::Text: {
            auto read = calendar::parse(s.text, type.kind, style);
            if (!read) {
                return {{}, Message::error(241, Severity{16}, State{1},
                                           "Conversion failed when converting date and/or time from character string.",
                                           line)};
            }
            auto fitted = calendar::fit(*read, type.kind, type.scale);
            if (!fitted) {
                Message m = out_of_range(s.national ? "nvarchar" : "varchar", target, line);
                m.state = 1;
                return {{}, std::move(m)};
            }
            return moment(*fitted);
        }
        case Scalar::Kind::Int:
        case Scalar::Kind::Numeric: {
            // A number is datetime's days since 1900-01-01; no other type takes one.
            if (type.kind != TypeKind::DateTime && type.kind != TypeKind::SmallDateTime) {
                return {{}, not_allowed(source_word(s), target, line)};
            }
            long double days =
                s.kind == Scalar::Kind::Int ? static_cast<long double>(s.integer) : std::strtold(s.text.c_str(), nullptr);
            // Floor, not truncation, keeps the time of day positive for days before 1900: -1.25
            // splits into day -2 and 0.75 of a day, which is 1899-12-30 18:00.
            long double whole = std::floor(days);
            // This wide bound keeps the cast to int32 in range; the type's own limits are left to
            // fit. Written as a negation, it rejects NaN too.
            if (!(whole > -700000 && whole < 3000000)) return {{}, out_of_range("expression", target, line)};
            Moment m;
            m.days = calendar::kDaysTo1900 + static_cast<std::int32_t>(whole);
            m.ticks = static_cast<std::int64_t>(std::llround((days - whole) * static_cast<long double>(kTicksPerDay)));
            // Rounding can reach a full day: 0.9999999999999 of a day rounds to 864,000,000,000
            // ticks, one past the last valid tick, while the day number is already settled.
            if (m.ticks >= kTicksPerDay) m.ticks = kTicksPerDay - 1;
            auto fitted = calendar::fit(m, type.kind, type.scale);
            if (!fitted) {
                return {{}, Message::error(8115, Severity{16}, State{2},
                                           std::string("Arithmetic overflow error converting expression to data type ") +
                                               target + ".",
                                           line)};
            }
            return moment(*fitted);
        }
        case Scalar::Kind::Binary:
        case Scalar::Kind::Guid: break;
    }
    return {{}, not_allowed(source_word(s), target, line)};
}

// The result is always in text order, whichever form it came from, so guid_text and guid_order can
// take it as it is.
Converted to_guid(const Scalar& s, int line) {
    switch (s.kind) {
        case Scalar::Kind::Null: return {std::monostate{}, {}};
        case Scalar::Kind::Guid: return {s.text, {}};
        case Scalar::Kind::Text: {
            auto bytes = guid_from_text(s.text);
            if (!bytes) {
                return {{}, Message::error(8169, Severity{16}, State{2},
                                           "Conversion failed when converting from a character string to uniqueidentifier.",
                                           line)};
            }
            return {*bytes, {}};
        }
        case Scalar::Kind::Binary: {
            // Longer binary is cut to 16 bytes and shorter is padded with zeros on the right,
            // because guid_storage_order reads 16 bytes.
            std::string stored = s.text.substr(0, 16);
            stored.resize(16, '\0');
            return {guid_storage_order(stored), {}};
        }
        default: break;
    }
    return {{}, not_allowed(source_word(s), "uniqueidentifier", line)};
}

// The style is ignored for a GUID, and the length is checked only for a GUID; a date's text is
// returned whole, so fitting it to the length is left to the caller.
Written temporal_text(const Scalar& s, std::optional<int> style, int length, int line) {
    if (s.kind == Scalar::Kind::Guid) {
        if (length != kMaxLength && length < 36) {
            return {{}, Message::error(8170, Severity{16}, State{2},
                                       "Insufficient result space to convert uniqueidentifier value to char.", line)};
        }
        return {guid_text(s.text), {}};
    }
    auto text = calendar::format(s.moment, s.temporal.kind, s.temporal.scale, style);
    if (!text) {
        // The message needs a number, so a style that was not given is reported as 0.
        return {{}, Message::error(281, Severity{16}, State{1},
                                   std::to_string(style.value_or(0)) + " is not a valid style number when converting from " +
                                       type_name(s.temporal.kind) + " to a character string.",
                                   line)};
    }
    return {std::move(*text), {}};
}

AsNumber temporal_number(const Scalar& s, const char* target, int line) {
    if (s.kind == Scalar::Kind::Temporal &&
        (s.temporal.kind == TypeKind::DateTime || s.temporal.kind == TypeKind::SmallDateTime)) {
        // This reverses the split in to_temporal: 1900-01-02 06:00 gives 1.25, and 1899-12-30
        // 18:00 gives -2 + 0.75 = -1.25. Ticks become double before the division, since integer
        // division would drop the time.
        double days = static_cast<double>(s.moment.days - calendar::kDaysTo1900) +
                      static_cast<double>(s.moment.ticks) / static_cast<double>(kTicksPerDay);
        return {days, {}};
    }
    return {0, not_allowed(source_word(s), target, line)};
}

// At least one side must be temporal or a GUID, as b's type is taken unchecked when a is not
// temporal. A GUID on either side decides first, so a GUID against a date gives nullopt.
std::optional<int> temporal_order(const Scalar& a, const Scalar& b) {
    const bool guid = a.kind == Scalar::Kind::Guid || b.kind == Scalar::Kind::Guid;
    if (guid) {
        // The line number 1 only fills error messages that are discarded here. A null holds no
        // string and so ends in nullopt as well.
        Converted x = to_guid(a, 1), y = to_guid(b, 1);
        const auto* p = std::get_if<std::string>(&x.value);
        const auto* q = std::get_if<std::string>(&y.value);
        if (!p || !q) return std::nullopt;
        return guid_order(*p, *q);
    }
    // The other side takes the date or time's type (the higher of two).
    const Scalar& dated = a.kind == Scalar::Kind::Temporal ? a : b;
    ColumnType type = dated.temporal;
    // Two temporal values are compared as they are, without fitting one to the other's type, so no
    // precision is rounded away.
    if (a.kind == Scalar::Kind::Temporal && b.kind == Scalar::Kind::Temporal) {
        auto x = instant(a), y = instant(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    auto as_moment = [&](const Scalar& s) -> std::optional<Scalar> {
        if (s.kind == Scalar::Kind::Temporal) return s;
        // The text or number is fitted to the other side's kind and scale before comparing, and
        // text is read without a style.
        Converted c = to_temporal(s, type, 1, std::nullopt);
        const auto* m = std::get_if<Moment>(&c.value);
        if (!m) return std::nullopt;
        Scalar out;
        out.kind = Scalar::Kind::Temporal;
        out.moment = *m;
        // instant reads this kind to place a time on 1900-01-01, so it must be set along with the
        // moment.
        out.temporal = type;
        return out;
    };
    auto x = as_moment(a), y = as_moment(b);
    if (!x || !y) return std::nullopt;
    auto p = instant(*x), q = instant(*y);
    return p < q ? -1 : p > q ? 1 : 0;
}

// Dashes go in before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits. Fewer than
// 16 bytes give a shorter text.
std::string guid_text(const std::string& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        // Without the unsigned cast, a byte such as 0xAB could be negative and index outside
        // digits.
        auto b = static_cast<unsigned char>(bytes[i]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Reverses the first groups of 4, 2 and 2 bytes, so applying it twice restores the input: 00 11 22
// 33 44 55 66 77 becomes 33 22 11 00 55 44 77 66. The input must hold at least 16 bytes.
std::string guid_storage_order(const std::string& b) {
    std::string out = {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6]};
    return out + b.substr(8, 8);
}

}  // namespace messim::sql
