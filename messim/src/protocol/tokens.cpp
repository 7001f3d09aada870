/*
 * Turns a batch's reply events into the bytes of a TDS answer, shaped by the client's protocol
 * version. encode_reply walks the events in order and has a TokenWriter append one token after
 * another to a single buffer, which it takes away whenever a delay or a disconnect splits the
 * reply. For result sets and output parameters, the declared type is first settled into a
 * WireColumn. Both the type description and the values are then written from that same WireColumn,
 * so the client reads each cell with the layout it was told. Variable-length tokens mostly reserve
 * their length field and patch it once the body is written.
 */
#include "protocol/tokens.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "calendar/date_time.h"
#include "text/charset.h"

namespace messim::protocol {
namespace {

// Decimal magnitudes: up to 38 digits.
__extension__ typedef unsigned __int128 Magnitude;

constexpr std::uint8_t kTypeIntN = 0x26;
constexpr std::uint8_t kTypeBitN = 0x68;
constexpr std::uint8_t kTypeDecimalN = 0x6A;
constexpr std::uint8_t kTypeFltN = 0x6D;
constexpr std::uint8_t kTypeBigVarBinary = 0xA5;
constexpr std::uint8_t kTypeBigVarChar = 0xA7;
constexpr std::uint8_t kTypeNVarChar = 0xE7;
constexpr std::uint8_t kTypeText = 0x23;
constexpr std::uint8_t kTypeNText = 0x63;
constexpr std::uint8_t kTypeImage = 0x22;
constexpr std::uint8_t kTypeGuid = 0x24;
constexpr std::uint8_t kTypeDateTimeN = 0x6F;
constexpr std::uint8_t kTypeDateN = 0x28;
constexpr std::uint8_t kTypeTimeN = 0x29;
constexpr std::uint8_t kTypeDateTime2N = 0x2A;
constexpr std::uint8_t kTypeDateTimeOffsetN = 0x2B;
// A tick is 100 ns, so a second has 10,000,000 of them and a minute 600,000,000.
constexpr std::int64_t kTicksPerMinute = 600'000'000;
// Stands in place of a PLP value's total length, with no chunks or terminator after it.
constexpr std::uint64_t kPlpNull = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint16_t kFlagNullable = 0x0001;
// Means NULL in a two-byte length field. No value sent in one piece can be mistaken for it,
// because these are limited to 8000 bytes.
constexpr std::uint16_t kNullLength = 0xFFFF;

// At two bytes a character this is 8000 bytes, the same ceiling as kMaxVarChar.
constexpr std::size_t kMaxNVarChar = 4000;  // characters
constexpr std::size_t kMaxVarChar = 8000;   // bytes
constexpr std::size_t kMaxMessageUnits = 2047;

// The command codes a DONE token carries: SELECT for a statement with a row count, EXECUTE for the
// end of a procedure.
constexpr std::uint16_t kCommandSelect = 0xC1;
constexpr std::uint16_t kCommandExecute = 0xE0;

// Appends `utf8` as UCS-2 cut to at most `units` code units, never between
// the halves of a surrogate pair; returns the units appended.
std::size_t append_ucs2_prefix(Bytes& out, std::string_view utf8, std::size_t units) {
    std::size_t start = out.size();
    // The whole text is converted first and trimmed afterwards, so the limit is compared with
    // UCS-2 units and not with UTF-8 bytes.
    if (text::append_ucs2(utf8, out) > units) {
        std::size_t cut = start + 2 * units;
        std::uint16_t last = static_cast<std::uint16_t>(out[cut - 2] | (out[cut - 1] << 8));
        // A high surrogate in last place has lost its partner to the cut, so it goes too. With
        // units = 3, "ab" followed by an emoji is 4 units; the cut leaves a, b and the high half,
        // and this step reduces it to 2 units.
        if (units > 0 && last >= 0xD800 && last <= 0xDBFF) cut -= 2;
        out.resize(cut);
    }
    // Counted after the cut, in code units and not bytes, so callers can use it directly as the
    // length prefix.
    return (out.size() - start) / 2;
}

// GBK cut to at most `size` bytes, never inside a two-byte character.
std::string gbk_prefix(std::string_view utf8, std::size_t size) {
    std::string text = text::utf8_to_gbk(utf8);
    if (text.size() <= size) return text;
    std::size_t at = 0;
    // The walk has to start at the front: a trailing byte can also be 0x81 or more, so a byte
    // looked at alone doesn't tell whether it begins a character. With size 4 and the text "a"
    // plus two Chinese characters (5 bytes), it stops at 3.
    while (at < text.size()) {
        std::size_t step = static_cast<unsigned char>(text[at]) >= 0x81 ? 2 : 1;
        if (at + step > size) break;
        at += step;
    }
    text.resize(at);
    return text;
}

// Integers become decimal digits and strings pass through unchanged, which lets binary values use
// this too, zero bytes included. Anything else, NULL among it, gives an empty string, so callers
// must test for NULL beforehand.
std::string as_text(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* t = std::get_if<std::string>(&v)) return *t;
    return {};  // a date where text was declared: the database side never sends one
}

// An integer cell; text that isn't a whole number reads as NULL.
std::optional<std::int64_t> as_integer(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    const auto* text = std::get_if<std::string>(&v);
    if (!text) return std::nullopt;
    const std::string& s = *text;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be consumed, so "12.0", " 12", "+5" and the empty string all give
    // nullopt, as does a number too large for 64 bits.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return out;
}

// A decimal number's text as a magnitude with `scale` digits after the
// point (cut, not rounded, past them); nullopt when it isn't a number.
std::optional<std::pair<Magnitude, bool>> scaled(std::string_view text, int scale) {
    // The result pairs the magnitude with a flag that is true for negative numbers. With scale 2,
    // "-12.345" gives 1234 and true; with scale 4, "1.5" gives 15000 and false.
    bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    Magnitude magnitude = 0;
    int after_point = -1;
    bool any = false;
    for (char c : text) {
        // Only the first point is accepted. A second one falls through to the digit test below and
        // makes the text invalid, as an exponent does.
        if (c == '.' && after_point < 0) {
            after_point = 0;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        // Digits beyond the scale are dropped only after they pass the digit test, so "1.23x" is
        // rejected even at scale 2.
        if (after_point >= scale) continue;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        any = true;
        if (after_point >= 0) ++after_point;
    }
    if (!any) return std::nullopt;
    // Pads with zeros up to the scale. A number without a point has after_point -1, which counts
    // as no decimals yet.
    for (int i = std::max(after_point, 0); i < scale; ++i) magnitude *= 10;
    // Zero never carries a minus sign: "-0.001" at scale 2 is cut to 0 and goes out as positive.
    return std::make_pair(magnitude, negative && magnitude != 0);
}

// The wire form of one column or output parameter, worked out by wire_column. write_type_info and
// write_value must be given the same one, or the client would misread the value's length and
// everything after it.
struct WireColumn {
    TypeKind kind;
    std::size_t max_bytes;  // the declared length on the wire
    bool plp = false;       // (max), sent in chunks
    int precision = 0;
    int scale = 0;
    bool legacy = false;    // (max) before TDS 7.2: ntext, text or image
    // A date, time, datetime2 or datetimeoffset before TDS 7.3: its text,
    // as nvarchar of the type's longest text.
    std::optional<ColumnType> temporal_text = std::nullopt;
};

// How a value of `t` travels; `wide` sends an int as 8 bytes. Before TDS
// 7.2 a (max) column goes as ntext, text or image, as SQL Server sends it;
// a (max) output parameter as the longest nvarchar, varchar or varbinary.
WireColumn wire_column(const ColumnType& t, bool wide, const TdsVersion& version, bool column = true) {
    // A missing or negative length counts as 1. It counts characters for nvarchar and bytes for
    // varchar and varbinary, and isn't used for (max).
    std::size_t declared = t.length > 0 ? static_cast<std::size_t>(t.length) : 1;
    bool max = t.length == kMaxLength;
    // PLP chunks exist from TDS 7.2 on, the same version step that has_all_headers tests.
    bool plp = max && version.has_all_headers();
    if (max && !plp && column && (t.kind == TypeKind::NVarChar || t.kind == TypeKind::VarChar ||
                                  t.kind == TypeKind::VarBinary)) {
        // The length here is the one declared for ntext, text and image, which write_type_info
        // sends in four bytes, unlike the two-byte lengths of the other string types.
        WireColumn legacy{t.kind, 0x7FFFFFFF};
        legacy.legacy = true;
        return legacy;
    }
    switch (t.kind) {
    case TypeKind::Date:
    case TypeKind::Time:
    case TypeKind::DateTime2:
    case TypeKind::DateTimeOffset: {
        int scale = std::clamp(t.scale, 0, 7);
        if (!version.has_dates()) {
            WireColumn text{TypeKind::NVarChar, 2 * static_cast<std::size_t>(calendar::default_text_length(t.kind, scale))};
            // Keeps the original kind and scale, because the column now claims to be NVarChar and
            // write_value still has to format the date by its real type.
            text.temporal_text = ColumnType{t.kind, 0, 0, scale};
            return text;
        }
        // No byte length is needed: the type description carries at most a scale, and
        // write_temporal works out the size of each value from it.
        return {t.kind, 0, false, 0, scale};
    }
    case TypeKind::DateTime: return {TypeKind::DateTime, 8};
    case TypeKind::SmallDateTime: return {TypeKind::SmallDateTime, 4};
    case TypeKind::UniqueIdentifier: return {TypeKind::UniqueIdentifier, 16};
    case TypeKind::Int: return {TypeKind::Int, wide ? 8u : 4u};
    case TypeKind::BigInt: return {TypeKind::Int, 8};
    case TypeKind::Bit: return {TypeKind::Bit, 1};
    case TypeKind::Float: return {TypeKind::Float, 8};
    case TypeKind::Decimal: {
        int precision = t.precision > 0 ? std::min(t.precision, 38) : 38;
        int scale = std::clamp(t.scale, 0, precision);
        // One sign byte plus a magnitude of 4, 8, 12 or 16 bytes, the smallest that holds the
        // precision. decimal(10,2) needs 9: the sign and 8 bytes.
        std::size_t size = precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
        return {TypeKind::Decimal, size, false, precision, scale};
    }
    case TypeKind::NVarChar:
        // A declared length of 0xFFFF tells the client that PLP chunks follow. Otherwise it is in
        // bytes, so nvarchar(50) declares 100.
        return {TypeKind::NVarChar, max ? (plp ? 0xFFFFu : 2 * kMaxNVarChar) : 2 * std::min(declared, kMaxNVarChar), plp};
    case TypeKind::VarChar:
        return {TypeKind::VarChar, max ? (plp ? 0xFFFFu : kMaxVarChar) : std::min(declared, kMaxVarChar), plp};
    case TypeKind::VarBinary:
        return {TypeKind::VarBinary, max ? (plp ? 0xFFFFu : kMaxVarChar) : std::min(declared, kMaxVarChar), plp};
    }
    return {TypeKind::Int, 4};
}

// How each column travels. An int column whose values don't all fit in 32
// bits goes as an 8-byte INTN.
std::vector<WireColumn> wire_columns(const ResultSet& rs, const TdsVersion& version) {
    // All rows are looked at before anything is written, because the type description comes ahead
    // of the rows and one width holds for the whole column. A single 3000000000 in an int column
    // makes it 8 bytes wide for each row. The flag has no effect on columns of other types.
    std::vector<WireColumn> cols;
    for (std::size_t c = 0; c < rs.columns.size(); ++c) {
        bool wide = false;
        for (const auto& row : rs.rows) {
            // NULLs and cells missing from a short row say nothing about the width.
            if (c >= row.size() || std::holds_alternative<std::monostate>(row[c])) continue;
            auto v = as_integer(row[c]);
            if (v && (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())) {
                wide = true;
            }
        }
        cols.push_back(wire_column(rs.columns[c].type, wide, version));
    }
    return cols;
}

// Shared by column descriptions and output parameters. The order of the fields is fixed by the
// protocol: type byte, then length or precision and scale where the type has them, then the
// collation for character types from TDS 7.1 on.
void write_type_info(ByteWriter& w, const WireColumn& col, const TdsVersion& version) {
    if (col.legacy) {
        w.u8(col.kind == TypeKind::NVarChar ? kTypeNText : col.kind == TypeKind::VarChar ? kTypeText : kTypeImage);
        w.u32le(static_cast<std::uint32_t>(col.max_bytes));
        // Binary data has no collation, so image goes without one.
        if (col.kind != TypeKind::VarBinary && version.has_collation()) w.raw(kCollation, sizeof kCollation);
        w.u16le(0);  // no table name
        return;
    }
    switch (col.kind) {
    case TypeKind::Int:
    case TypeKind::BigInt:
        w.u8(kTypeIntN);
        w.u8(static_cast<std::uint8_t>(col.max_bytes));
        break;
    case TypeKind::Bit:
        w.u8(kTypeBitN);
        w.u8(1);
        break;
    case TypeKind::Float:
        w.u8(kTypeFltN);
        w.u8(8);
        break;
    case TypeKind::Decimal:
        w.u8(kTypeDecimalN);
        w.u8(static_cast<std::uint8_t>(col.max_bytes));
        w.u8(static_cast<std::uint8_t>(col.precision));
        w.u8(static_cast<std::uint8_t>(col.scale));
        break;
    case TypeKind::NVarChar:
    case TypeKind::VarChar:
        w.u8(col.kind == TypeKind::NVarChar ? kTypeNVarChar : kTypeBigVarChar);
        w.u16le(static_cast<std::uint16_t>(col.max_bytes));
        if (version.has_collation()) w.raw(kCollation, sizeof kCollation);
        break;
    case TypeKind::VarBinary:
        w.u8(kTypeBigVarBinary);
        w.u16le(static_cast<std::uint16_t>(col.max_bytes));
        break;
    case TypeKind::Date:
        w.u8(kTypeDateN);
        break;
    case TypeKind::Time:
    case TypeKind::DateTime2:
    case TypeKind::DateTimeOffset:
        w.u8(col.kind == TypeKind::Time ? kTypeTimeN : col.kind == TypeKind::DateTime2 ? kTypeDateTime2N : kTypeDateTimeOffsetN);
        w.u8(static_cast<std::uint8_t>(col.scale));
        break;
    case TypeKind::DateTime:
    case TypeKind::SmallDateTime:
        w.u8(kTypeDateTimeN);
        w.u8(static_cast<std::uint8_t>(col.max_bytes));
        break;
    case TypeKind::UniqueIdentifier:
        w.u8(kTypeGuid);
        w.u8(16);
        break;
    }
}

// The bytes of time(n) for each scale: 3 up to 2, 4 up to 4, 5 up to 7.
std::size_t time_size(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Writes the lowest n bytes of v, lowest first, and drops the rest. It serves the 3- and 5-byte
// fields of the date and time types.
void little_endian(ByteWriter& w, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, v >>= 8) w.u8(static_cast<std::uint8_t>(v & 0xFF));
}

// A date or time value as its type travels; NULL when the value doesn't
// fit the type (which the database side never sends).
void write_temporal(ByteWriter& w, const WireColumn& col, const Value& v) {
    const auto* held = std::get_if<Moment>(&v);
    // Brings the value to the column's type and scale first, so the arithmetic below works on a
    // moment the type can hold.
    std::optional<Moment> m = held ? calendar::fit(*held, col.kind, col.scale) : std::nullopt;
    if (!m) {
        w.u8(0);
        return;
    }
    switch (col.kind) {
    case TypeKind::DateTime:
        w.u8(8);
        // Days are counted from 1900-01-01. An earlier date gives a negative count, which travels
        // as two's complement.
        w.u32le(static_cast<std::uint32_t>(m->days - calendar::kDaysTo1900));
        w.u32le(calendar::three_hundredths_from_ticks(m->ticks));
        return;
    case TypeKind::SmallDateTime:
        w.u8(4);
        w.u16le(static_cast<std::uint16_t>(m->days - calendar::kDaysTo1900));
        // Whole minutes since midnight: 13:30 is sent as 810.
        w.u16le(static_cast<std::uint16_t>(m->ticks / kTicksPerMinute));
        return;
    default: break;
    }
    if (col.kind == TypeKind::DateTimeOffset) {
        // Sent in UTC, with the offset after it.
        m->ticks -= static_cast<std::int64_t>(m->offset_minutes) * kTicksPerMinute;
        // Taking off the offset can cross midnight, and the day must move with it. 01:00 at +08:00
        // becomes -7 hours, which turns into 17:00 of the day before. One step is enough as long
        // as the offset is shorter than a day.
        if (m->ticks < 0) {
            m->ticks += kTicksPerDay;
            --m->days;
        } else if (m->ticks >= kTicksPerDay) {
            m->ticks -= kTicksPerDay;
            ++m->days;
        }
    }
    // The parts that exist for the type: 3 to 5 bytes of time, 3 of date, 2 of offset. date is 3
    // bytes, time(7) 5, datetime2(7) 8 and datetimeoffset(7) 10.
    std::size_t size = (col.kind == TypeKind::Date ? 0 : time_size(col.scale)) + (col.kind == TypeKind::Time ? 0 : 3) +
                       (col.kind == TypeKind::DateTimeOffset ? 2 : 0);
    w.u8(static_cast<std::uint8_t>(size));
    if (col.kind != TypeKind::Date) {
        // The time is a count of units of the column's scale, so ticks are divided down to that
        // unit. It goes before the date.
        little_endian(w, static_cast<std::uint64_t>(m->ticks / calendar::ticks_per_unit(col.scale)), time_size(col.scale));
    }
    if (col.kind != TypeKind::Time) little_endian(w, static_cast<std::uint32_t>(m->days), 3);
    // Signed minutes as two's complement: -300 (five hours west) is sent as 0xFED4.
    if (col.kind == TypeKind::DateTimeOffset) w.u16le(static_cast<std::uint16_t>(m->offset_minutes));
}

// A GUID's 16 bytes, the first three groups little-endian.
void write_guid(ByteWriter& w, const Value& v) {
    const auto* bytes = std::get_if<std::string>(&v);
    // A GUID is held as 16 raw bytes in the order they are printed. Anything else, NULL or a GUID
    // in text form, is sent as NULL.
    if (!bytes || bytes->size() != 16) {
        w.u8(0);
        return;
    }
    const std::string& b = *bytes;
    w.u8(16);
    // 00112233-4455-6677 goes out as 33 22 11 00 55 44 77 66. The last eight bytes keep their
    // order.
    for (std::size_t i : {3, 2, 1, 0, 5, 4, 7, 6}) w.u8(static_cast<std::uint8_t>(b[i]));
    w.raw(b.data() + 8, 8);
}

// A string value's bytes: in one piece up to the declared length, or in PLP
// chunks for (max).
void write_bytes(ByteWriter& w, const WireColumn& col, const std::string& bytes) {
    if (col.legacy) {
        // A text pointer and a timestamp, which a client only hands back.
        w.u8(16);
        w.raw(std::string(16, '\0'));
        w.raw(std::string(8, '\0'));
        w.u32le(static_cast<std::uint32_t>(bytes.size()));
        w.raw(bytes);
        return;
    }
    if (!col.plp) {
        // Callers have already cut the value to the declared length, so the size fits in two bytes
        // and stays clear of kNullLength.
        w.u16le(static_cast<std::uint16_t>(bytes.size()));
        w.raw(bytes);
        return;
    }
    // The total comes first, then chunks that each have their own length: 20000 bytes go as 8000,
    // 8000 and 4000. An empty value has a total of 0 and no chunks, which keeps it distinct from
    // NULL.
    w.u64le(bytes.size());
    constexpr std::size_t kChunk = 8000;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        std::size_t n = std::min(kChunk, bytes.size() - at);
        w.u32le(static_cast<std::uint32_t>(n));
        w.raw(bytes.data() + at, n);
    }
    // A chunk of length zero ends the value. It is needed even after an empty one, since the
    // client reads chunks until it meets it.
    w.u32le(0);
}

// Writes one cell in the layout that write_type_info announced for the same column. Values that
// can't be read as a number where one is declared become NULL, so the row stays readable.
void write_value(ByteWriter& w, const WireColumn& col, const Value& v) {
    bool is_null = std::holds_alternative<std::monostate>(v);
    // Each of the three string layouts marks NULL in its own way, and each differs from how an
    // empty string is sent.
    auto null_string = [&] {
        if (col.legacy) {
            w.u8(0);  // no text pointer
        } else if (col.plp) {
            w.u64le(kPlpNull);
        } else {
            w.u16le(kNullLength);
        }
    };
    switch (col.kind) {
    case TypeKind::Int:
    case TypeKind::BigInt:
    case TypeKind::Bit: {
        std::optional<std::int64_t> n = is_null ? std::nullopt : as_integer(v);
        if (!n) {
            w.u8(0);
        } else if (col.kind == TypeKind::Bit) {
            w.u8(1);
            w.u8(*n != 0 ? 1 : 0);
        } else if (col.max_bytes == 4) {
            // The narrowing loses nothing: wire_column picks 4 bytes only when the values were
            // found to fit in 32 bits.
            w.u8(4);
            w.u32le(static_cast<std::uint32_t>(static_cast<std::int32_t>(*n)));
        } else {
            w.u8(8);
            w.u64le(static_cast<std::uint64_t>(*n));
        }
        break;
    }
    case TypeKind::Float: {
        std::string text = is_null ? "" : as_text(v);
        char* end = nullptr;
        double d = is_null ? 0 : std::strtod(text.c_str(), &end);
        // strtod leaves end at the start when it finds no number, and the cell is then NULL. It
        // stops at the first character it can't use, so trailing text is ignored here, unlike in
        // as_integer.
        if (is_null || end == text.c_str()) {
            w.u8(0);
            break;
        }
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        w.u8(8);
        w.u64le(bits);
        break;
    }
    case TypeKind::Decimal: {
        auto number = is_null ? std::nullopt : scaled(as_text(v), col.scale);
        if (!number) {
            w.u8(0);
            break;
        }
        // The length counts the sign byte, where 1 means positive or zero and 0 negative. At
        // decimal(9,2), -12.34 is sent as 05, 00, D2 04 00 00.
        w.u8(static_cast<std::uint8_t>(col.max_bytes));
        w.u8(number->second ? 0 : 1);
        Magnitude m = number->first;
        // Starts at 1 because the sign has already taken one of max_bytes. The full width is
        // written, with zeros in the high bytes.
        for (std::size_t i = 1; i < col.max_bytes; ++i, m >>= 8) w.u8(static_cast<std::uint8_t>(m & 0xFF));
        break;
    }
    case TypeKind::Date:
    case TypeKind::Time:
    case TypeKind::DateTime:
    case TypeKind::SmallDateTime:
    case TypeKind::DateTime2:
    case TypeKind::DateTimeOffset:
        write_temporal(w, col, v);
        break;
    case TypeKind::UniqueIdentifier:
        write_guid(w, v);
        break;
    case TypeKind::NVarChar:
        if (is_null) {
            null_string();
        } else if (const auto* m = std::get_if<Moment>(&v); m && col.temporal_text) {
            const ColumnType& t = *col.temporal_text;
            // The value is fitted to its original type, not to nvarchar, so its text has that
            // type's digits. If it can't be fitted or formatted, an empty string is sent.
            auto fitted = calendar::fit(*m, t.kind, t.scale);
            Bytes text = text::utf8_to_ucs2(fitted ? calendar::format(*fitted, t.kind, t.scale).value_or("") : "");
            write_bytes(w, col, std::string(text.begin(), text.end()));
        } else if (!col.plp && !col.legacy) {
            // In one piece: the text goes straight after its length.
            std::size_t length_at = w.size();
            // A placeholder: the length in bytes is known only after conversion and cutting, and
            // is patched in below.
            w.u16le(0);
            std::size_t units = append_ucs2_prefix(w.bytes(), as_text(v), col.max_bytes / 2);
            w.patch_u16le(length_at, static_cast<std::uint16_t>(2 * units));
        } else {
            Bytes text;
            // In effect no limit, yet small enough that doubling it to a byte count can't
            // overflow.
            append_ucs2_prefix(text, as_text(v), std::string::npos / 4);
            write_bytes(w, col, std::string(text.begin(), text.end()));
        }
        break;
    case TypeKind::VarChar:
        if (is_null) {
            null_string();
        } else {
            write_bytes(w, col, gbk_prefix(as_text(v), col.plp || col.legacy ? std::string::npos : col.max_bytes));
        }
        break;
    case TypeKind::VarBinary:
        if (is_null) {
            null_string();
        } else {
            std::string bytes = as_text(v);
            // Binary data has no character boundaries, so it can be cut at any byte.
            if (!col.plp && !col.legacy && bytes.size() > col.max_bytes) bytes.resize(col.max_bytes);
            write_bytes(w, col, bytes);
        }
        break;
    }
}

}  // namespace

TokenWriter::TokenWriter(TdsVersion version, std::string server_name)
    : version_(version), server_name_(std::move(server_name)) {
    // Most answers (a login's, a short batch's) fit, and then grow no more.
    out_.reserve(512);
}

// Swapping leaves the writer empty but usable, so encode_reply can go on with the next segment.
Bytes TokenWriter::take() {
    Bytes out;
    out.swap(out_);
    return out;
}

void TokenWriter::b_varchar(std::string_view utf8, std::size_t max_units) {
    std::size_t length_at = out_.size();
    out_.push_back(0);
    // The count is a single byte, hence the cap of 255 units. The right side of the assignment is
    // evaluated first, so the element is looked up after the buffer has grown; a reference taken
    // earlier could dangle.
    out_[length_at] = static_cast<std::uint8_t>(append_ucs2_prefix(out_, utf8, std::min<std::size_t>(max_units, 255)));
}

void TokenWriter::us_varchar(std::string_view utf8, std::size_t max_units) {
    ByteWriter w(out_);
    std::size_t length_at = w.size();
    w.u16le(0);
    // The writer and append_ucs2_prefix work on the same buffer. The text is appended while the
    // arguments are evaluated, and only then is the length patched.
    w.patch_u16le(length_at,
                  static_cast<std::uint16_t>(append_ucs2_prefix(out_, utf8, std::min<std::size_t>(max_units, 0xFFFF))));
}

void TokenWriter::env_change(EnvChange type, std::string_view new_value, std::string_view old_value) {
    ByteWriter w(out_);
    w.u8(kTokenEnvChange);
    std::size_t length_at = w.size();
    w.u16le(0);
    w.u8(type);
    b_varchar(new_value, 128);
    b_varchar(old_value, 128);
    // The length covers what follows the length field, so its own two bytes are taken off.
    // Changing to "db" from an empty value gives 7: the type, 1 + 4 bytes, and 1 byte.
    w.patch_u16le(length_at, static_cast<std::uint16_t>(w.size() - length_at - 2));
}

void TokenWriter::env_collation() {
    ByteWriter w(out_);
    w.u8(kTokenEnvChange);
    // The type, a length byte, the five collation bytes and an empty old value: 8 bytes.
    w.u16le(1 + 1 + sizeof kCollation + 1);
    w.u8(kEnvCollation);
    w.u8(sizeof kCollation);
    w.raw(kCollation, sizeof kCollation);
    w.u8(0);
}

void TokenWriter::env_transaction(EnvChange type, std::uint64_t new_descriptor, std::uint64_t old_descriptor) {
    ByteWriter w(out_);
    w.u8(kTokenEnvChange);
    std::size_t length_at = w.size();
    w.u16le(0);
    w.u8(type);
    for (std::uint64_t d : {new_descriptor, old_descriptor}) {
        // Descriptor 0 means there is no transaction on that side, and it is sent as an empty
        // value. A begin therefore has a body of 11 bytes: the type, 1 + 8 for the new descriptor
        // and 1 for the old.
        if (d == 0) {
            w.u8(0);
        } else {
            w.u8(8);
            w.u64le(d);
        }
    }
    w.patch_u16le(length_at, static_cast<std::uint16_t>(w.size() - length_at - 2));
}

void TokenWriter::env_reset_acknowledged() {
    ByteWriter w(out_);
    w.u8(kTokenEnvChange);
    w.u16le(3);
    w.u8(kEnvResetAcknowledged);
    w.u8(0);  // no new value
    w.u8(0);  // no old value
}

void TokenWriter::login_ack(std::string_view program, const std::uint8_t (&program_version)[4]) {
    ByteWriter w(out_);
    w.u8(kTokenLoginAck);
    std::size_t length_at = w.size();
    w.u16le(0);
    w.u8(1);  // SQL_TSQL
    // The version goes high byte first, unlike the little-endian numbers in the rest of the token.
    w.u32be(version_.ack);
    b_varchar(program);
    w.raw(program_version, 4);
    w.patch_u16le(length_at, static_cast<std::uint16_t>(w.size() - length_at - 2));
}

// Errors and information messages share one layout and differ only in the token byte.
void TokenWriter::message(const Message& m) {
    ByteWriter w(out_);
    w.u8(m.is_error ? kTokenError : kTokenInfo);
    std::size_t length_at = w.size();
    w.u16le(0);
    w.u32le(static_cast<std::uint32_t>(m.number));
    w.u8(static_cast<std::uint8_t>(m.state));
    w.u8(static_cast<std::uint8_t>(m.severity));
    // The cap limits the text to 4094 bytes, so the whole token stays well within its two-byte
    // length.
    us_varchar(m.text, kMaxMessageUnits);
    b_varchar(server_name_, 128);
    b_varchar(m.procedure, 128);
    if (version_.has_all_headers()) {
        w.u32le(static_cast<std::uint32_t>(m.line));
    } else {
        w.u16le(static_cast<std::uint16_t>(m.line));
    }
    w.patch_u16le(length_at, static_cast<std::uint16_t>(w.size() - length_at - 2));
}

// DONE tokens have a fixed size for each version, so no length field is written. The count field
// is present even when the status doesn't have kDoneCount set.
void TokenWriter::done(std::uint8_t token, std::uint16_t status, std::uint16_t command, std::uint64_t row_count) {
    ByteWriter w(out_);
    w.u8(token);
    w.u16le(status);
    w.u16le(command);
    if (version_.has_all_headers()) {
        w.u64le(row_count);
    } else {
        // A count beyond 32 bits is held at the largest value and doesn't wrap round to a small
        // one.
        w.u32le(static_cast<std::uint32_t>(std::min<std::uint64_t>(row_count, 0xFFFFFFFFu)));
    }
}

void TokenWriter::return_status(std::int32_t value) {
    ByteWriter w(out_);
    w.u8(kTokenReturnStatus);
    w.u32le(static_cast<std::uint32_t>(value));
}

void TokenWriter::result_set(const ResultSet& rs) {
    if (rs.columns.empty()) return;
    std::vector<WireColumn> cols = wire_columns(rs, version_);
    ByteWriter w(out_);
    w.u8(kTokenColMetadata);
    w.u16le(static_cast<std::uint16_t>(std::min<std::size_t>(cols.size(), 0xFFFE)));
    for (std::size_t c = 0; c < cols.size(); ++c) {
        if (version_.has_all_headers()) {
            // The user type, always 0, takes four bytes from TDS 7.2 on and two before.
            w.u32le(0);
        } else {
            w.u16le(0);
        }
        w.u16le(kFlagNullable);
        write_type_info(w, cols[c], version_);
        b_varchar(rs.columns[c].name, 128);
    }
    const Value null_value;
    for (const auto& row : rs.rows) {
        w.u8(kTokenRow);
        // The loop runs over the columns and not the row's cells, so a short row is filled up with
        // NULLs and surplus cells are left out.
        for (std::size_t c = 0; c < cols.size(); ++c) write_value(w, cols[c], c < row.size() ? row[c] : null_value);
    }
}

void TokenWriter::return_value(const ReturnValue& rv) {
    auto n = std::holds_alternative<std::monostate>(rv.value) ? std::nullopt : as_integer(rv.value);
    // The same width rule as for a column, decided from this one value.
    bool wide = n && (*n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max());
    // The false marks an output parameter, which before TDS 7.2 can't be ntext, text or image and
    // takes the longest ordinary string type.
    WireColumn col = wire_column(rv.type, wide, version_, false);
    ByteWriter w(out_);
    w.u8(kTokenReturnValue);
    w.u16le(rv.ordinal);
    b_varchar(rv.name, 128);
    w.u8(0x01);  // an output parameter
    if (version_.has_all_headers()) {
        w.u32le(0);
    } else {
        w.u16le(0);
    }
    w.u16le(kFlagNullable);
    write_type_info(w, col, version_);
    write_value(w, col, rv.value);
}

std::vector<ReplySegment> encode_reply(const BatchReply& reply, TdsVersion version, const std::string& server_name) {
    std::vector<ReplySegment> segments;
    TokenWriter writer(version, server_name);
    // The reply's last DONE ends the message; when the connection is to
    // drop first, no DONE is the last one.
    std::size_t last_done = reply.events.size();
    // Looks ahead, because each DONE must already say whether more follows. For a result set, a
    // Done, a Delay and a Done, last_done is 3, so the first Done is sent with DONE_MORE. After a
    // Disconnect it equals the event count, which no index reaches.
    for (std::size_t i = 0; i < reply.events.size(); ++i) {
        if (std::holds_alternative<Done>(reply.events[i])) last_done = i;
        if (std::holds_alternative<Disconnect>(reply.events[i])) {
            last_done = reply.events.size();
            break;
        }
    }
    bool ended = false;
    bool had_error = false;
    // Stops at the final DONE, since nothing may follow it in the message. Events after it, a
    // Delay included, are not encoded.
    for (std::size_t i = 0; i < reply.events.size() && !ended; ++i) {
        const Event& e = reply.events[i];
        if (const auto* rs = std::get_if<ResultSet>(&e)) {
            writer.result_set(*rs);
        } else if (const auto* m = std::get_if<Message>(&e)) {
            writer.message(*m);
            had_error = had_error || m->is_error;
        } else if (const auto* d = std::get_if<Done>(&e)) {
            std::uint16_t status = i == last_done ? kDoneFinal : kDoneMore;
            if (d->error) status |= kDoneError;
            // A count of zero rows still sets the flag; only a statement with no count at all goes
            // without it.
            if (d->row_count) status |= kDoneCount;
            std::uint8_t token = kTokenDone;
            std::uint16_t command = d->row_count ? kCommandSelect : 0;
            if (d->kind == Done::Kind::InProc) token = kTokenDoneInProc;
            if (d->kind == Done::Kind::Proc) {
                token = kTokenDoneProc;
                command = kCommandExecute;
            }
            writer.done(token, status, command, d->row_count.value_or(0));
            if (i == last_done) ended = true;
        } else if (const auto* rs2 = std::get_if<ReturnStatus>(&e)) {
            writer.return_status(rs2->value);
        } else if (const auto* rv = std::get_if<ReturnValue>(&e)) {
            writer.return_value(*rv);
        } else if (const auto* tc = std::get_if<TransactionChange>(&e)) {
            // Transaction descriptors are a TDS 7.2 matter; older clients
            // learn nothing of them.
            if (version.has_all_headers()) {
                if (tc->kind == TransactionChange::Kind::Begin) {
                    writer.env_transaction(kEnvBeginTransaction, tc->descriptor, 0);
                } else {
                    writer.env_transaction(tc->kind == TransactionChange::Kind::Commit ? kEnvCommitTransaction
                                                                                       : kEnvRollbackTransaction,
                                           0, tc->descriptor);
                }
            }
        } else if (const auto* delay = std::get_if<Delay>(&e)) {
            // Hands over what has been encoded so far, to be sent before the wait. The message
            // stays open and the next tokens start a new segment.
            segments.push_back({writer.take(), *delay, false});
        } else if (std::holds_alternative<Disconnect>(e)) {
            // Ends the encoding at once and without a final DONE, so the client sees the
            // connection drop in the middle of the reply.
            segments.push_back({writer.take(), Disconnect{}, false});
            return segments;
        }
    }
    // Reached without a final DONE only when the events held no Done at all. The added one reports
    // an error if any error message was sent.
    if (!ended) writer.done(kTokenDone, had_error ? kDoneError : kDoneFinal, 0, 0);
    segments.push_back({writer.take(), std::monostate{}, true});
    return segments;
}

}  // namespace messim::protocol
