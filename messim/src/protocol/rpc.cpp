/*
 * Turns an RPC request into procedure calls with typed, decoded parameters. parse_rpc walks the
 * payload with a single ByteReader and takes each parameter through three steps: read_type_info
 * reads the type description, read_value_bytes takes the raw value or finds NULL, and decode_value
 * converts the bytes without touching the reader. The order is fixed, because the layout from the
 * first step tells the second how to find the value's length. Reading a byte too few or too many
 * would shift everything behind it. A ProtocolError in any step abandons the whole request.
 */
#include "protocol/rpc.h"

#include <charconv>
#include <cstring>

#include "calendar/date_time.h"
#include "protocol/requests.h"
#include "text/charset.h"

namespace messim::protocol {
namespace {

// Decimal magnitudes: up to 38 digits.
__extension__ typedef unsigned __int128 Magnitude;

// Type codes of TYPE_INFO.
enum : std::uint8_t {
    kNull = 0x1F,
    kInt1 = 0x30,
    kBit = 0x32,
    kInt2 = 0x34,
    kInt4 = 0x38,
    kDateTim4 = 0x3A,
    kFlt4 = 0x3B,
    kMoney = 0x3C,
    kDateTime = 0x3D,
    kFlt8 = 0x3E,
    kMoney4 = 0x7A,
    kInt8 = 0x7F,
    // The codes above have a size fixed by the code and no further type information. Those from
    // here on, except kDateN, are followed by a size, scale or collation that must be consumed
    // before the value.
    kGuid = 0x24,
    kIntN = 0x26,
    kDecimal = 0x37,
    kNumeric = 0x3F,
    kBitN = 0x68,
    kDecimalN = 0x6A,
    kNumericN = 0x6C,
    kFltN = 0x6D,
    kMoneyN = 0x6E,
    kDateTimeN = 0x6F,
    kDateN = 0x28,
    kTimeN = 0x29,
    kDateTime2N = 0x2A,
    kDateTimeOffsetN = 0x2B,
    kChar = 0x2F,
    kVarChar = 0x27,
    kBinary = 0x2D,
    kVarBinary = 0x25,
    kBigVarBinary = 0xA5,
    kBigVarChar = 0xA7,
    kBigBinary = 0xAD,
    kBigChar = 0xAF,
    kNVarChar = 0xE7,
    kNChar = 0xEF,
    kText = 0x23,
    kImage = 0x22,
    kNText = 0x63,
};

constexpr std::uint8_t kStatusByRef = 0x01;
// Two reserved totals of a chunked value: the first means NULL with no chunks behind it, the
// second means that the chunks alone tell the length.
constexpr std::uint64_t kPlpNull = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint64_t kPlpUnknownLength = 0xFFFFFFFFFFFFFFFEull;
// Has two meanings: as the declared size of a type it stands for (max), and as the length of a
// value it stands for NULL.
constexpr std::uint16_t kUShortMax = 0xFFFF;

// How a parameter's value is laid out on the wire.
enum class Layout { Fixed, ByteLen, UShortLen, LongLen, Plp };

// What read_type_info learned. The code is kept beside the declared type because different
// encodings share a kind: money and decimal are both Decimal but decode differently. fixed_size
// counts only with Layout::Fixed.
struct WireType {
    std::uint8_t code = 0;
    Layout layout = Layout::Fixed;
    std::size_t fixed_size = 0;
    ColumnType declared;
};

std::string number_text(double v) {
    char buffer[64];
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double, so 0.1 gives "0.1".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return ec == std::errc{} ? std::string(buffer, end) : std::string("0");
}

// An unsigned magnitude with `scale` digits after the point, as text.
std::string scaled_text(Magnitude magnitude, bool negative, int scale) {
    std::string digits;
    // Runs at least once, so that a magnitude of zero still gives the digit "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (scale > 0) {
        // Pads until one digit is left before the point: magnitude 5 at scale 4 becomes "00005"
        // and then "0.0005".
        if (digits.size() <= static_cast<std::size_t>(scale)) {
            digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
        }
        digits.insert(digits.end() - scale, '.');
    }
    return (negative ? "-" : "") + digits;
}

// Must leave the reader on the first byte of the value's own length or data, so each branch
// consumes all of its type's description, even the parts that aren't used.
WireType read_type_info(ByteReader& r, const TdsVersion& version) {
    WireType t;
    t.code = r.u8();
    auto collation = [&] {
        if (version.has_collation()) r.skip(5);
    };
    switch (t.code) {
    // A bare NULL names no type, so it is declared as int. read_value_bytes returns nullopt for it
    // without reading anything.
    case kNull: t.fixed_size = 0; t.declared = {TypeKind::Int}; break;
    case kInt1: case kInt2: case kInt4: t.fixed_size = t.code == kInt1 ? 1 : t.code == kInt2 ? 2 : 4;
        t.declared = {TypeKind::Int}; break;
    case kInt8: t.fixed_size = 8; t.declared = {TypeKind::BigInt}; break;
    case kBit: t.fixed_size = 1; t.declared = {TypeKind::Bit}; break;
    case kFlt4: case kFlt8: t.fixed_size = t.code == kFlt4 ? 4 : 8; t.declared = {TypeKind::Float}; break;
    // Money counts ten-thousandths, hence four decimal places. Both widths are declared with
    // precision 19.
    case kMoney: case kMoney4: t.fixed_size = t.code == kMoney ? 8 : 4;
        t.declared = {TypeKind::Decimal, 0, 19, 4}; break;
    case kDateTime: case kDateTim4: t.fixed_size = t.code == kDateTime ? 8 : 4;
        t.declared = {t.code == kDateTime ? TypeKind::DateTime : TypeKind::SmallDateTime}; break;
    case kIntN: case kBitN: case kFltN: case kMoneyN: case kDateTimeN: case kGuid: {
        t.layout = Layout::ByteLen;
        // This is the declared size, and each value brings its own length byte later. An integer
        // of declared size 8 is therefore bigint even if the value behind it is NULL.
        std::uint8_t size = r.u8();
        if (t.code == kIntN) t.declared = {size == 8 ? TypeKind::BigInt : TypeKind::Int};
        if (t.code == kBitN) t.declared = {TypeKind::Bit};
        if (t.code == kFltN) t.declared = {TypeKind::Float};
        if (t.code == kMoneyN) t.declared = {TypeKind::Decimal, 0, 19, 4};
        if (t.code == kDateTimeN) {
            if (size != 4 && size != 8) throw ProtocolError("datetime of " + std::to_string(size) + " bytes");
            t.declared = {size == 8 ? TypeKind::DateTime : TypeKind::SmallDateTime};
        }
        if (t.code == kGuid) {
            if (size != 16) throw ProtocolError("uniqueidentifier of " + std::to_string(size) + " bytes");
            t.declared = {TypeKind::UniqueIdentifier};
        }
        break;
    }
    case kDecimal: case kNumeric: case kDecimalN: case kNumericN: {
        t.layout = Layout::ByteLen;
        r.u8();  // the value's largest size
        int precision = r.u8();
        int scale = r.u8();
        t.declared = {TypeKind::Decimal, 0, precision, scale};
        break;
    }
    case kDateN: t.layout = Layout::ByteLen; t.declared = {TypeKind::Date}; break;
    case kTimeN: case kDateTime2N: case kDateTimeOffsetN: {
        t.layout = Layout::ByteLen;
        int scale = r.u8();
        TypeKind kind = t.code == kTimeN ? TypeKind::Time : t.code == kDateTime2N ? TypeKind::DateTime2 : TypeKind::DateTimeOffset;
        // Scales stop at 7 because a tick is 100 ns. time_size and the tick conversion in
        // decode_temporal rely on this check.
        if (scale > 7) throw ProtocolError(std::string(type_name(kind)) + " of scale " + std::to_string(scale));
        t.declared = {kind, 0, 0, scale};
        break;
    }
    case kChar: case kVarChar: case kBinary: case kVarBinary: {
        t.layout = Layout::ByteLen;
        int size = r.u8();
        bool text = t.code == kChar || t.code == kVarChar;
        if (text) collation();
        t.declared = {text ? TypeKind::VarChar : TypeKind::VarBinary, size};
        break;
    }
    case kBigVarBinary: case kBigBinary: case kBigVarChar: case kBigChar: case kNVarChar: case kNChar: {
        std::uint16_t size = r.u16le();
        bool national = t.code == kNVarChar || t.code == kNChar;
        bool binary = t.code == kBigVarBinary || t.code == kBigBinary;
        if (!binary) collation();
        // For nvarchar the size is in bytes and the length in characters: nvarchar(50) arrives as
        // 100. The marker 0xFFFF must be caught before halving, and it also switches the value to
        // the chunked layout.
        bool max = size == kUShortMax;
        if (max && !version.has_all_headers()) throw ProtocolError("a (max) parameter before TDS 7.2");
        t.layout = max ? Layout::Plp : Layout::UShortLen;
        int length = max ? kMaxLength : national ? size / 2 : size;
        t.declared = {binary ? TypeKind::VarBinary : national ? TypeKind::NVarChar : TypeKind::VarChar, length};
        break;
    }
    case kText: case kNText: case kImage:
        t.layout = Layout::LongLen;
        r.u32le();  // the largest size
        // Binary data has no collation, so none is skipped for image.
        if (t.code != kImage) collation();
        t.declared = {t.code == kImage ? TypeKind::VarBinary : t.code == kNText ? TypeKind::NVarChar : TypeKind::VarChar,
                      kMaxLength};
        break;
    default:
        static constexpr char digits[] = "0123456789ABCDEF";
        throw ProtocolError(std::string("RPC parameter of unknown type 0x") + digits[t.code >> 4] + digits[t.code & 15]);
    }
    return t;
}

// The value's bytes, or nullopt for NULL.
std::optional<std::string> read_value_bytes(ByteReader& r, const WireType& t) {
    // Copies the bytes out, so the value no longer depends on the payload it was read from.
    auto take = [&](std::size_t n) {
        const std::uint8_t* p = r.take(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    };
    switch (t.layout) {
    case Layout::Fixed:
        if (t.code == kNull) return std::nullopt;
        return take(t.fixed_size);
    case Layout::ByteLen: {
        std::uint8_t n = r.u8();
        // Zero means NULL in this layout. The two-byte layout below differs: there zero is an
        // empty string and 0xFFFF is NULL.
        if (n == 0) return std::nullopt;
        return take(n);
    }
    case Layout::UShortLen: {
        std::uint16_t n = r.u16le();
        if (n == kUShortMax) return std::nullopt;
        return take(n);
    }
    case Layout::LongLen: {
        std::uint32_t n = r.u32le();
        if (n == 0xFFFFFFFFu) return std::nullopt;
        return take(n);
    }
    case Layout::Plp: {
        // The stated total, unless unknown, must be what the chunks bring:
        // never more than the message holds, nor trusted for a reservation.
        std::uint64_t total = r.u64le();
        if (total == kPlpNull) return std::nullopt;
        bool stated = total != kPlpUnknownLength;
        if (stated && total > r.remaining()) {
            throw ProtocolError("PLP length " + std::to_string(total) + " is more than the request holds");
        }
        std::string out;
        while (true) {
            std::uint32_t chunk = r.u32le();
            // The zero chunk ends the value even when the stated total has been reached. A value
            // of 5 bytes may come as chunks of 3 and 2 and then 0, and that last length must be
            // consumed before the next parameter starts.
            if (chunk == 0) break;
            out += take(chunk);  // a chunk longer than the message throws
            // Checked after each chunk, so an overlong value is refused at the first chunk that
            // passes its total. Too short a value shows only after the last one.
            if (stated && out.size() > total) {
                throw ProtocolError("PLP chunks longer than their stated " + std::to_string(total) + " bytes");
            }
        }
        if (stated && out.size() != total) {
            throw ProtocolError("PLP chunks of " + std::to_string(out.size()) + " bytes, stated " +
                                std::to_string(total));
        }
        return out;
    }
    }
    return std::nullopt;
}

// Reads the bytes from the top down and then extends the sign: FE FF gives 0xFFFE and, with the
// upper bits filled, -2. Eight bytes skip the extension, since they already fill the result and a
// shift by 64 is undefined.
std::int64_t little_endian_signed(const std::string& b) {
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    if (b.size() < 8 && !b.empty() && (static_cast<unsigned char>(b.back()) & 0x80)) {
        v |= ~std::uint64_t{0} << (8 * b.size());  // sign-extend
    }
    return static_cast<std::int64_t>(v);
}

// Has no bounds check of its own: callers must have verified that `from + n` lies within the
// string, which decode_temporal does by checking the exact length first. More than eight bytes
// would push the high ones out.
std::uint64_t little_endian(const std::string& b, std::size_t from, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = from + n; i-- > from;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
}

// The bytes of time(n) for each scale: 3 up to 2, 4 up to 4, 5 up to 7.
std::size_t time_size(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// A date, time, datetime2, datetimeoffset, datetime or smalldatetime value
// as it travels; a length that isn't the type's, or a value past its range,
// is refused.
TypedValue decode_temporal(const WireType& t, const std::string& b) {
    const TypeKind kind = t.declared.kind;
    const int scale = t.declared.scale;
    // It throws in every case. The return type is there so that the checks below can be written as
    // `return refuse(...)`.
    auto refuse = [&](const std::string& why) -> TypedValue {
        throw ProtocolError(std::string(type_name(kind)) + " " + why);
    };
    auto bad_length = [&] { return refuse("of " + std::to_string(b.size()) + " bytes"); };
    Moment m;
    std::size_t at = 0;
    if (kind == TypeKind::DateTime || kind == TypeKind::SmallDateTime) {
        if (b.size() != (kind == TypeKind::DateTime ? 8u : 4u)) return bad_length();
        if (kind == TypeKind::DateTime) {
            // Days are signed and counted from 1900-01-01, so 1753-01-01 arrives as -53690. The
            // sum with kDaysTo1900 is made in 64 bits, where an extreme day count can't overflow
            // before the range check.
            std::int64_t days = static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(b, 0, 4)));
            auto three_hundredths = static_cast<std::uint32_t>(little_endian(b, 4, 4));
            // A day has 25,920,000 units of 1/300 second, and the last valid one is 25,919,999.
            if (three_hundredths >= 300u * 86400u) return refuse("time of day past midnight");
            days += calendar::kDaysTo1900;
            if (days < 0 || days > calendar::kLastDay) return refuse("out of range");
            m.days = static_cast<std::int32_t>(days);
            m.ticks = calendar::ticks_from_300ths(three_hundredths);
        } else {
            // The day count comes first and the minutes second, each in two unsigned bytes. A
            // minute is 600,000,000 ticks, so 90 minutes become 54,000,000,000.
            auto minutes = static_cast<std::int64_t>(little_endian(b, 2, 2));
            if (minutes >= 1440) return refuse("time of day past midnight");
            m.days = calendar::kDaysTo1900 + static_cast<std::int32_t>(little_endian(b, 0, 2));
            m.ticks = minutes * 600'000'000;
        }
        // The checks so far don't cover the type's own range, which fit judges by the kind.
        if (!calendar::fit(m, kind, 0)) return refuse("out of range");
    } else {
        // Time, date and offset add up by kind: date takes 3 bytes, time(4) takes 4, datetime2(0)
        // takes 3 + 3 and datetimeoffset(7) takes 5 + 3 + 2. The exact match makes the reads below
        // stay inside the string.
        std::size_t expected = (kind == TypeKind::Date ? 0 : time_size(scale)) + (kind == TypeKind::Time ? 0 : 3) +
                               (kind == TypeKind::DateTimeOffset ? 2 : 0);
        if (b.size() != expected) return bad_length();
        if (kind != TypeKind::Date) {
            std::size_t n = time_size(scale);
            std::uint64_t units = little_endian(b, 0, n);
            std::int64_t unit = calendar::ticks_per_unit(scale);
            // Compared in units before multiplying, so the product stays below one day. For
            // time(3) the unit is 10,000 ticks, and 1500 becomes 15,000,000, or 1.5 seconds.
            if (units >= static_cast<std::uint64_t>(kTicksPerDay / unit)) return refuse("time of day past midnight");
            m.ticks = static_cast<std::int64_t>(units) * unit;
            at = n;
        }
        if (kind != TypeKind::Time) {
            m.days = static_cast<std::int32_t>(little_endian(b, at, 3));
            // Three unsigned bytes can't be negative but reach 16,777,215, so only the upper end
            // needs a check here.
            if (m.days > calendar::kLastDay) return refuse("past 9999-12-31");
            at += 3;
        }
        if (kind == TypeKind::DateTimeOffset) {
            // The date and time travel in UTC; the value holds them local.
            auto offset = static_cast<std::int16_t>(static_cast<std::uint16_t>(little_endian(b, at, 2)));
            // 840 minutes are 14 hours, the widest offset the type allows.
            if (offset < -840 || offset > 840) return refuse("offset of " + std::to_string(offset) + " minutes");
            m.offset_minutes = offset;
            // An offset is shorter than a day, so one carry is enough: 23:30 UTC with offset 60
            // becomes 24:30, which turns into 00:30 of the next day.
            m.ticks += static_cast<std::int64_t>(offset) * 600'000'000;
            if (m.ticks < 0) {
                m.ticks += kTicksPerDay;
                --m.days;
            } else if (m.ticks >= kTicksPerDay) {
                m.ticks -= kTicksPerDay;
                ++m.days;
            }
            // The carry can step off either end of the calendar, so the day is checked again after
            // the shift.
            if (m.days < 0 || m.days > calendar::kLastDay) return refuse("out of range");
        }
    }
    TypedValue v;
    v.kind = TypedValue::Kind::Temporal;
    v.moment = m;
    v.temporal = t.declared;
    return v;
}

// A GUID as it travels: the first three groups little-endian. The value
// holds its bytes in the order its text shows them.
TypedValue decode_guid(const std::string& b) {
    if (b.size() != 16) throw ProtocolError("uniqueidentifier of " + std::to_string(b.size()) + " bytes");
    TypedValue v;
    v.kind = TypedValue::Kind::Guid;
    // Reverses the groups of 4, 2 and 2 bytes: 33 22 11 00 55 44 77 66 becomes 00 11 22 33 44 55
    // 66 77. The last eight bytes keep their order.
    v.text = {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6]};
    v.text += b.substr(8);
    return v;
}

// Takes non-NULL values only. Temporal types and GUIDs are told apart by their declared kind, the
// rest by wire code. Reading b[0] for the one-byte types relies on read_value_bytes, which gives
// at least one byte for them.
TypedValue decode_value(const WireType& t, const std::string& b) {
    if (is_temporal(t.declared.kind)) return decode_temporal(t, b);
    if (t.declared.kind == TypeKind::UniqueIdentifier) return decode_guid(b);
    TypedValue v;
    switch (t.code) {
    case kInt1: case kBit: case kBitN:
        v.kind = TypedValue::Kind::Int;
        v.integer = static_cast<unsigned char>(b[0]);
        // A bit becomes 0 or 1 whatever nonzero byte was sent, while tinyint keeps its value from
        // 0 to 255.
        if (t.code != kInt1) v.integer = v.integer != 0;
        return v;
    case kInt2: case kInt4: case kInt8: case kIntN:
        // Handled before the signed path, which would turn the byte FF into -1 instead of 255.
        if (t.code == kIntN && b.size() == 1) {
            v.kind = TypedValue::Kind::Int;
            v.integer = static_cast<unsigned char>(b[0]);  // tinyint is unsigned
            return v;
        }
        // The length comes from the value, not from the declared type, so it has to be checked
        // here: three bytes, for example, are no integer.
        if (b.size() != 1 && b.size() != 2 && b.size() != 4 && b.size() != 8) throw ProtocolError("bad integer size");
        v.kind = TypedValue::Kind::Int;
        v.integer = little_endian_signed(b);
        return v;
    case kFlt4: case kFlt8: case kFltN: {
        v.kind = TypedValue::Kind::Numeric;
        if (b.size() == 4) {
            float f;
            // The bytes are copied unchanged into the float, which relies on a little-endian host.
            std::memcpy(&f, b.data(), 4);
            // Widening to double shows the digits of the stored value: a real sent as 0.1 gives
            // 0.10000000149011612.
            v.text = number_text(static_cast<double>(f));
        } else if (b.size() == 8) {
            double d;
            std::memcpy(&d, b.data(), 8);
            v.text = number_text(d);
        } else {
            throw ProtocolError("bad float size");
        }
        return v;
    }
    case kMoney: case kMoney4: case kMoneyN: {
        std::int64_t units;
        if (b.size() == 8) {
            // High half first, then the low half.
            std::uint64_t high = static_cast<std::uint32_t>(little_endian_signed(b.substr(0, 4)));
            // The cast to 32 bits removes the sign extension, which would otherwise overwrite the
            // high half with ones when the two are joined.
            std::uint64_t low = static_cast<std::uint32_t>(little_endian_signed(b.substr(4, 4)));
            units = static_cast<std::int64_t>((high << 32) | low);
        } else if (b.size() == 4) {
            units = little_endian_signed(b);
        } else {
            throw ProtocolError("bad money size");
        }
        v.kind = TypedValue::Kind::Numeric;
        bool negative = units < 0;
        // Adding one before negating and once more afterwards keeps the lowest 64-bit value from
        // overflowing. It comes out as -922337203685477.5808.
        Magnitude magnitude = negative ? static_cast<Magnitude>(-(units + 1)) + 1
                                               : static_cast<Magnitude>(units);
        v.text = scaled_text(magnitude, negative, 4);
        return v;
    }
    case kDecimal: case kNumeric: case kDecimalN: case kNumericN: {
        // One sign byte and at most 16 magnitude bytes, which is as much as the 128-bit Magnitude
        // holds.
        if (b.size() < 2 || b.size() > 17) throw ProtocolError("bad decimal size");
        Magnitude magnitude = 0;
        for (std::size_t i = b.size(); i-- > 1;) magnitude = (magnitude << 8) | static_cast<unsigned char>(b[i]);
        v.kind = TypedValue::Kind::Numeric;
        // A sign byte of 0 means negative. The bytes 01 39 30 give 0x3039, or 12345, and at scale
        // 2 the text "123.45".
        v.text = scaled_text(magnitude, b[0] == 0, t.declared.scale);
        return v;
    }
    case kNVarChar: case kNChar: case kNText:
        v.kind = TypedValue::Kind::Text;
        // Marks the text as coming from an nvarchar type, since after conversion to UTF-8 it can't
        // be told from varchar text.
        v.national = true;
        v.text = text::ucs2_to_utf8(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
        return v;
    case kChar: case kVarChar: case kBigChar: case kBigVarChar: case kText:
        // varchar data travels in the collation's code page, GBK here; bytes
        // that aren't GBK stay bytes and fail where they are converted.
        if (auto text = text::gbk_to_utf8(b)) {
            v.kind = TypedValue::Kind::Text;
            v.text = std::move(*text);
        } else {
            v.kind = TypedValue::Kind::Binary;
            v.text = b;
        }
        return v;
    default:
        // The binary types and image end here, with their bytes unchanged.
        v.kind = TypedValue::Kind::Binary;
        v.text = b;
        return v;
    }
}

}  // namespace

std::vector<RpcCall> parse_rpc(const Bytes& payload, const TdsVersion& version) {
    RequestHeaders headers;
    std::size_t start = version.has_all_headers() ? read_all_headers(payload, headers) : 0;
    // Calls of one request are separated by a flag byte, where a
    // parameter's name length would be.
    const std::uint8_t separator = version.has_all_headers() ? 0xFF : 0x80;
    ByteReader r(payload.data() + start, payload.size() - start);
    std::vector<RpcCall> calls;
    while (r.remaining() > 0) {
        RpcCall call;
        std::uint16_t name_length = r.u16le();
        // The marker takes the place of a name length and is followed by a procedure number, so a
        // call carries either a name or a number.
        if (name_length == 0xFFFF) {
            call.procedure_id = r.u16le();
        } else {
            // Lengths of names count two-byte units, so a name of 13 characters takes 26 bytes.
            call.procedure = text::ucs2_to_utf8(r.take(2u * name_length), 2u * name_length);
        }
        r.u16le();  // option flags: WITH RECOMPILE, no metadata
        // Ends at a separator or at the end of the payload, so the last call needs no separator. A
        // call without parameters passes through with an empty list.
        while (r.remaining() > 0) {
            std::uint8_t next = r.u8();
            // The byte has to be tested before it is used as a name length. From TDS 7.2 on, 0xFE
            // separates calls as well.
            if (next == separator || (version.has_all_headers() && next == 0xFE)) break;
            RpcParameter p;
            std::size_t units = next;
            p.name = text::ucs2_to_utf8(r.take(2 * units), 2 * units);
            std::uint8_t status = r.u8();
            p.output = (status & kStatusByRef) != 0;
            // Covers both reading and decoding, so that errors from either name the parameter. It
            // isn't in the list yet, hence size() + 1: the first one is reported as parameter 1.
            try {
                WireType t = read_type_info(r, version);
                p.type = t.declared;
                std::optional<std::string> bytes = read_value_bytes(r, t);
                // For NULL the value stays as initialised, while the declared type is already set
                // and tells what kind of NULL it is.
                if (bytes) p.value = decode_value(t, *bytes);
            } catch (const ProtocolError& e) {
                // Named as SQL Server names a parameter it can't read.
                throw ProtocolError("parameter " + std::to_string(call.parameters.size() + 1) + " (\"" + p.name +
                                    "\"): " + e.what());
            }
            call.parameters.push_back(std::move(p));
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace messim::protocol
