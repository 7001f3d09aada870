// SQL Server's conversions between the values a batch or an RPC carries
// and the types of variables, parameters and columns, as a Chinese-collation
// server makes them.
#include "sql/values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "calendar/date_time.h"
#include "sql/temporal_values.h"
#include "text/charset.h"
#include "text/compare.h"
#include "text/utf8.h"

namespace messim::sql {
namespace {

// Turns values into Scalars, a kind with its payload, and Scalars into the form a target type
// needs. from_literal and from_value build the Scalar, convert picks a routine by target type, and
// that routine branches on the Scalar's kind. The routines here return a Converted with either a
// value or a failure message, so failure must be looked at before the value is used; NULL passes
// through as monostate without a failure. Decimals and floats travel as text, which keeps their
// digits. compare and column_type_of work on Scalars directly.
Message overflow(int line) {
    return Message::error(8115, Severity{16}, State{2},
                          "Arithmetic overflow error converting expression to data type int.", line);
}

Converted to_int(const Scalar& s, int line) {
    switch (s.kind) {
        case Scalar::Kind::Null:
            return {std::monostate{}, {}};
        case Scalar::Kind::Int:
            // Scalar integers are 64 bits wide, so a bigint or a long literal can arrive here and
            // must fit -2147483648 to 2147483647.
            if (s.integer < std::numeric_limits<std::int32_t>::min() || s.integer > std::numeric_limits<std::int32_t>::max()) {
                return {{}, overflow(line)};
            }
            return {s.integer, {}};
        case Scalar::Kind::Numeric: {
            // As SQL Server converts numeric and float to int: toward zero.
            double value = std::strtod(s.text.c_str(), nullptr);
            // The cast truncates after this test, so the bounds lie one past int's range on each
            // side: 2147483647.9 passes and becomes 2147483647. Written as a negation, the test
            // also turns a NaN into an overflow instead of letting it reach the cast.
            if (!(value > -2147483649.0 && value < 2147483648.0)) return {{}, overflow(line)};
            return {static_cast<std::int64_t>(value), {}};
        }
        case Scalar::Kind::Text: {
            std::string_view t = s.text;
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
            // Spaces and tabs are stripped by now, so text of nothing but blanks is 0 too. The
            // return also guards digits.front() below, which needs a character.
            if (t.empty()) return {std::int64_t{0}, {}};  // SQL Server reads '' as 0
            std::string_view digits = t;
            bool negative = false;
            // The sign is taken off by hand because from_chars doesn't accept a plus. What remains
            // must be digits alone, so '- 5' and '1.5' are conversion errors, not rounded or
            // trimmed.
            if (digits.front() == '+' || digits.front() == '-') {
                negative = digits.front() == '-';
                digits.remove_prefix(1);
            }
            const char* kind = s.national ? "nvarchar" : "varchar";
            // all_of is true for an empty range, so the empty test is what refuses a lone '+' or
            // '-'.
            bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
                return c >= '0' && c <= '9';
            });
            if (!all_digits) {
                return {{},
                        Message::error(245, Severity{16}, State{1},
                                       std::string("Conversion failed when converting the ") + kind + " value '" +
                                           s.text + "' to data type int.",
                                       line)};
            }
            std::int64_t value = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // Negating before the range test lets '-2147483648' through, although 2147483648
            // without the sign is too large.
            if (negative) value = -value;
            // from_chars leaves value at 0 when the digits exceed 64 bits. Without the ec test, a
            // twenty-five digit number would pass the range test and come back as 0.
            if (ec != std::errc{} || value < std::numeric_limits<std::int32_t>::min() ||
                value > std::numeric_limits<std::int32_t>::max()) {
                return {{},
                        Message::error(248, Severity{16}, State{1},
                                       std::string("The conversion of the ") + kind + " value '" + s.text +
                                           "' overflowed an int column.",
                                       line)};
            }
            return {value, {}};
        }
        case Scalar::Kind::Temporal:
        case Scalar::Kind::Guid: {
            // datetime to the nearest day, as SQL Server rounds it.
            AsNumber n = temporal_number(s, "int", line);
            if (n.failure) return {{}, std::move(n.failure)};
            // Adding a half before floor rounds halves upward, also below zero: 1.5 days gives 2
            // and -1.5 gives -1.
            return {static_cast<std::int64_t>(std::floor(n.days + 0.5)), {}};
        }
        case Scalar::Kind::Binary: {
            // As SQL Server: the rightmost four bytes, big-endian.
            std::uint32_t bits = 0;
            // For 0x0102030405 the loop starts at index 1 and builds 0x02030405, which is
            // 33752069. Shorter values are used whole: 0xFF gives 255, and no bytes at all give 0.
            std::size_t from = s.text.size() > 4 ? s.text.size() - 4 : 0;
            for (std::size_t i = from; i < s.text.size(); ++i) bits = (bits << 8) | static_cast<unsigned char>(s.text[i]);
            // Going through a signed 32-bit type first makes 0xFFFFFFFF come out as -1 and not
            // 4294967295.
            return {static_cast<std::int64_t>(static_cast<std::int32_t>(bits)), {}};
        }
    }
    return {std::monostate{}, {}};
}

// A number as SQL Server shows it in text: no leading zeros, "0.5" for ".5".
std::string numeric_text(const std::string& written) {
    bool negative = !written.empty() && written[0] == '-';
    std::string body = negative ? written.substr(1) : written;
    // Only the whole part is tidied; the fraction and exponent are put back as written. "-007.50"
    // splits into "007" and ".50" and becomes "-7.50", with its trailing zero kept.
    std::size_t end = body.find_first_of(".e");
    std::string whole = body.substr(0, end);
    std::string rest = end == std::string::npos ? "" : body.substr(end);
    std::size_t nz = whole.find_first_not_of('0');
    // An empty whole part, as in ".5", has no nonzero digit either, so it gets its "0" here.
    whole = nz == std::string::npos ? "0" : whole.substr(nz);
    std::string text = whole + rest;
    // A zero loses its minus sign: "-0.00" becomes "0.00".
    bool zero = text.find_first_not_of("0.") == std::string::npos;
    return (negative && !zero ? "-" : "") + text;
}

Converted to_text(const Scalar& s, ColumnType type, int line, std::optional<int> style) {
    bool gbk = type.kind == TypeKind::VarChar;
    std::string text;
    switch (s.kind) {
        case Scalar::Kind::Null:
            return {std::monostate{}, {}};
        case Scalar::Kind::Temporal:
        case Scalar::Kind::Guid: {
            // Style matters for dates and times alone; the other kinds ignore it.
            Written written = temporal_text(s, style, type.length, line);
            if (written.failure) return {{}, std::move(written.failure)};
            text = std::move(written.text);
            break;
        }
        case Scalar::Kind::Int:
        case Scalar::Kind::Numeric: {
            text = s.kind == Scalar::Kind::Int ? std::to_string(s.integer) : numeric_text(s.text);
            // A number too long for the text is shown as '*', as SQL Server does.
            if (text.size() > static_cast<std::size_t>(type.length)) text = "*";
            // Numbers return before the truncation below, since a shortened number would read as a
            // different one: 12345 in a varchar(3) is "*", not "123".
            return {text, {}};
        }
        case Scalar::Kind::Text:
            text = s.text;
            break;
        case Scalar::Kind::Binary: {
            // Under the Chinese collation varchar bytes are code page 936;
            // nvarchar bytes are UTF-16LE. Bytes that are neither are an error,
            // never text made up of replacement characters.
            std::optional<std::string> decoded = gbk ? text::gbk_to_utf8(s.text) : text::utf16le_to_utf8(s.text);
            if (!decoded) {
                return {{},
                        Message::error(
                            8114, Severity{16}, State{5},
                            std::string("Error converting data type varbinary to ") + (gbk ? "varchar." : "nvarchar."),
                            line)};
            }
            text = std::move(*decoded);
            break;
        }
    }
    // Text that is too long is shortened without an error. The gbk flag selects how the length is
    // measured, varchar's way or nvarchar's.
    return {text::truncate_text(text, static_cast<std::size_t>(type.length), gbk), {}};
}

// A number for a float or decimal target: the number's text.
Converted to_number(const Scalar& s, ColumnType type, int line) {
    // The type decides just the word used in error messages. Numeric and text input keep their
    // digits as written, whatever precision and scale the type declares.
    const char* target = type.kind == TypeKind::Float ? "float" : "numeric";
    switch (s.kind) {
        case Scalar::Kind::Null: return {std::monostate{}, {}};
        case Scalar::Kind::Int: return {std::to_string(s.integer), {}};
        case Scalar::Kind::Numeric: return {numeric_text(s.text), {}};
        case Scalar::Kind::Text: {
            std::string t = s.text;
            while (!t.empty() && t.back() == ' ') t.pop_back();
            while (!t.empty() && t.front() == ' ') t.erase(t.begin());
            char* end = nullptr;
            // strtod is here as a syntax check. Its result is dropped and the text returned
            // instead, because a double would lose digits past about the seventeenth.
            std::strtod(t.c_str(), &end);
            // The parse must reach the end of the text, which refuses "12abc". The letter screen
            // refuses what strtod would accept but SQL doesn't: hexadecimal such as "0x1F", "inf"
            // and "nan". Empty text is an error here, while to_int reads it as 0.
            if (t.empty() || end != t.c_str() + t.size() || t.find_first_of("xXnN") != std::string::npos) {
                return {{},
                        Message::error(
                            8114, Severity{16}, State{5},
                            std::string("Error converting data type ") + type_word(s) + " to " + target + ".", line)};
            }
            return {numeric_text(t), {}};
        }
        case Scalar::Kind::Temporal:
        case Scalar::Kind::Guid: {
            AsNumber n = temporal_number(s, target, line);
            if (n.failure) return {{}, std::move(n.failure)};
            char buffer[64];
            // Seventeen significant digits are enough to read the same double back. The format may
            // choose an exponent, which numeric_text leaves in place.
            std::snprintf(buffer, sizeof buffer, "%.17g", n.days);
            return {numeric_text(buffer), {}};
        }
        // Binary converts to int but not to float or decimal, so it goes on to the error below.
        case Scalar::Kind::Binary: break;
    }
    return {{},
            Message::error(8114, Severity{16}, State{5},
                           std::string("Error converting data type varbinary to ") + target + ".", line)};
}

Converted to_binary(const Scalar& s, ColumnType type, int line) {
    switch (s.kind) {
        case Scalar::Kind::Null: return {std::monostate{}, {}};
        case Scalar::Kind::Binary: {
            std::string bytes = s.text;
            // kMaxLength stands for no limit, so it is ruled out before length is used as a size.
            // Excess bytes are dropped from the right, the opposite end from to_int, and short
            // values are not padded.
            if (type.length != kMaxLength && bytes.size() > static_cast<std::size_t>(type.length)) {
                bytes.resize(static_cast<std::size_t>(type.length));
            }
            return {bytes, {}};
        }
        case Scalar::Kind::Guid: return {guid_storage_order(s.text), {}};
        case Scalar::Kind::Int: {
            std::string bytes(4, '\0');
            auto bits = static_cast<std::uint32_t>(s.integer);
            // Most significant byte first, matching how to_int reads binary: 258 becomes 00 00 01
            // 02, and -1 becomes four FF bytes.
            for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(bits >> (8 * (3 - i)));
            return {bytes, {}};
        }
        // Numeric, text and temporal values end here.
        default:
            return {{},
                    Message::error(257, Severity{16}, State{3},
                                   std::string("Implicit conversion from data type ") + type_word(s) +
                                       " to varbinary is not allowed. Use the CONVERT function to run this query.",
                                   line)};
    }
}

// Writes the text as a SQL literal, doubling inner quotes so that the tokenizer would read it back
// as one string: it's becomes 'it''s'.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    out.push_back('\'');
    return out;
}

}  // namespace

// Names the source type for error messages. NULL has no type of its own and is called int, in line
// with the int column that column_type_of gives it.
const char* type_word(const Scalar& s) {
    switch (s.kind) {
        case Scalar::Kind::Int: return "int";
        case Scalar::Kind::Numeric: return "numeric";
        case Scalar::Kind::Text: return s.national ? "nvarchar" : "varchar";
        case Scalar::Kind::Binary: return "varbinary";
        case Scalar::Kind::Temporal: return type_name(s.temporal.kind);
        case Scalar::Kind::Guid: return "uniqueidentifier";
        case Scalar::Kind::Null: break;
    }
    return "int";
}

// The target type alone picks the routine, and each routine deals with the source kinds itself. A
// new TypeKind needs a case here, or its values come back as NULL without a failure.
Converted convert(const Scalar& s, ColumnType type, int line, std::optional<int> style) {
    switch (type.kind) {
        case TypeKind::Date:
        case TypeKind::Time:
        case TypeKind::DateTime:
        case TypeKind::SmallDateTime:
        case TypeKind::DateTime2:
        case TypeKind::DateTimeOffset: return to_temporal(s, type, line, style);
        case TypeKind::UniqueIdentifier: return to_guid(s, line);
        case TypeKind::Int: return to_int(s, line);
        case TypeKind::BigInt:
        case TypeKind::Bit: {
            Scalar wide = s;
            // Integers skip to_int, whose range test would refuse a bigint such as 5000000000. For
            // bit, any nonzero number is 1, so 5 and -1 both give 1.
            if (s.kind == Scalar::Kind::Int) {
                if (type.kind == TypeKind::Bit) return {std::int64_t{s.integer != 0}, {}};
                return {s.integer, {}};
            }
            Converted c = to_int(wide, line);
            if (type.kind == TypeKind::Bit) {
                // get_if finds no integer in a NULL or a failed conversion, so those pass
                // unchanged and NULL doesn't turn into 0.
                if (const auto* i = std::get_if<std::int64_t>(&c.value)) c.value = std::int64_t{*i != 0};
            }
            return c;
        }
        case TypeKind::Float:
        case TypeKind::Decimal: return to_number(s, type, line);
        case TypeKind::VarBinary: return to_binary(s, type, line);
        case TypeKind::NVarChar:
        case TypeKind::VarChar: return to_text(s, type, line, style);
    }
    return {std::monostate{}, {}};
}

Scalar from_value(const Value& v, ColumnType type) {
    Scalar s;
    // A Moment keeps the declared type beside it, since type_word and column_type_of later need to
    // know which date or time type it was.
    if (const auto* m = std::get_if<Moment>(&v)) {
        s.kind = Scalar::Kind::Temporal;
        s.moment = *m;
        s.temporal = type;
        return s;
    }
    // A uniqueidentifier's bytes arrive in a plain string, so this must come before the string
    // branch below, which would label them as text.
    if (type.kind == TypeKind::UniqueIdentifier) {
        if (const auto* bytes = std::get_if<std::string>(&v)) {
            s.kind = Scalar::Kind::Guid;
            s.text = *bytes;
        }
        return s;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        s.kind = Scalar::Kind::Int;
        s.integer = *i;
    } else if (const auto* t = std::get_if<std::string>(&v)) {
        // The same string can hold a number's digits, raw bytes or characters, and just the
        // declared type tells them apart: "1.50" is Numeric for a decimal column and Text for a
        // varchar one. A NULL matches no branch and leaves the Scalar at its defaults, as
        // from_literal does.
        s.kind = type.kind == TypeKind::Float || type.kind == TypeKind::Decimal ? Scalar::Kind::Numeric
                 : type.kind == TypeKind::VarBinary                             ? Scalar::Kind::Binary
                                                                                : Scalar::Kind::Text;
        s.text = *t;
        s.national = type.kind == TypeKind::NVarChar;
    }
    return s;
}

// The column a SELECT makes of a value that has no declared type.
ColumnType column_type_of(const Scalar& s) {
    switch (s.kind) {
        case Scalar::Kind::Null: return {TypeKind::Int};
        case Scalar::Kind::Temporal: return s.temporal;
        case Scalar::Kind::Guid: return {TypeKind::UniqueIdentifier};
        case Scalar::Kind::Int: {
            // A whole number past int's range is numeric(p, 0), as in SQL Server.
            if (s.integer >= std::numeric_limits<std::int32_t>::min() && s.integer <= std::numeric_limits<std::int32_t>::max()) {
                return {TypeKind::Int};
            }
            // The minus sign is not a digit: -3000000000 is eleven characters long and gives
            // numeric(10, 0).
            int digits = static_cast<int>(std::to_string(s.integer).size()) - (s.integer < 0 ? 1 : 0);
            return {TypeKind::Decimal, 0, digits, 0};
        }
        case Scalar::Kind::Numeric: {
            // A decimal constant is numeric(p, s) of its own digits, as in SQL Server.
            std::string digits = s.text.substr(s.text[0] == '-' ? 1 : 0);
            // An exponent makes the constant a float, and this has to be settled before digits are
            // counted, since "2e-3" has no usable scale.
            if (digits.find_first_of("eE") != std::string::npos) return {TypeKind::Float};
            std::size_t point = digits.find('.');
            int scale = point == std::string::npos ? 0 : static_cast<int>(digits.size() - point - 1);
            int whole = static_cast<int>(point == std::string::npos ? digits.size() : point);
            // For "12.345", whole is 2 and scale is 3, giving numeric(5, 3); ".5" gives numeric(1,
            // 1). The clamp keeps precision within 1 to 38, the range SQL Server allows.
            return {TypeKind::Decimal, 0, std::clamp(whole + scale, 1, 38), std::min(scale, 38)};
        }
        case Scalar::Kind::Binary:
            // Zero is no valid declared length, so an empty value becomes varbinary(1); more than
            // 8000 bytes becomes (max).
            return {TypeKind::VarBinary, s.text.size() > 8000 ? kMaxLength : static_cast<int>(std::max<std::size_t>(s.text.size(), 1))};
        case Scalar::Kind::Text: {
            // Text past the longest varchar or nvarchar is (max), as in SQL Server.
            bool gbk = !s.national;
            // Varchar is measured in code page bytes and nvarchar in UTF-16 units, so a Chinese
            // character counts 2 in the first and usually 1 in the second. Empty text is given
            // length 1.
            std::size_t length = std::max<std::size_t>(text::text_length(s.text, gbk), 1);
            int declared = length > (gbk ? 8000u : 4000u) ? kMaxLength : static_cast<int>(length);
            return {gbk ? TypeKind::VarChar : TypeKind::NVarChar, declared};
        }
    }
    return {TypeKind::Int};
}

Scalar from_literal(const Literal& lit) {
    Scalar s;
    switch (lit.kind) {
        case Literal::Kind::Null:
            break;
        case Literal::Kind::Integer: {
            std::int64_t value = 0;
            auto [end, ec] = std::from_chars(lit.text.data(), lit.text.data() + lit.text.size(), value);
            // A number past 64 bits, from 9223372036854775808 up, isn't refused but kept as
            // Numeric text with all its digits.
            if (ec == std::errc{}) {
                s.kind = Scalar::Kind::Int;
                // The literal's text holds digits without a sign, so value is never negative here
                // and negating it can't overflow.
                s.integer = lit.negative ? -value : value;
            } else {
                s.kind = Scalar::Kind::Numeric;
                s.text = (lit.negative ? "-" : "") + lit.text;
            }
            break;
        }
        case Literal::Kind::Decimal:
            s.kind = Scalar::Kind::Numeric;
            s.text = (lit.negative ? "-" : "") + lit.text;
            break;
        case Literal::Kind::String:
        case Literal::Kind::NString:
            s.kind = Scalar::Kind::Text;
            s.text = lit.text;
            // The N prefix decides between nvarchar and varchar, and with it the column type and
            // the wording of conversion errors.
            s.national = lit.kind == Literal::Kind::NString;
            break;
        case Literal::Kind::Binary:
            s.kind = Scalar::Kind::Binary;
            s.text = lit.text;
            break;
    }
    return s;
}

std::string printable(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    // A Value doesn't carry its type, so a decimal held as text is printed in quotes too.
    if (const auto* t = std::get_if<std::string>(&v)) return quoted(*t);
    if (const auto* m = std::get_if<Moment>(&v)) {
        // The original date type isn't known here, so each Moment is written as datetime2 with
        // seven decimals.
        return quoted(calendar::format(*m, TypeKind::DateTime2, 7).value_or(""));
    }
    return "NULL";
}

bool compare(const Scalar& a, const std::string& op, const Scalar& b) {
    // NULL makes every operator false, "<>" included.
    if (a.kind == Scalar::Kind::Null || b.kind == Scalar::Kind::Null) return false;
    int order;
    auto dated = [](const Scalar& s) { return s.kind == Scalar::Kind::Temporal || s.kind == Scalar::Kind::Guid; };
    if (dated(a) || dated(b)) {
        // A value that doesn't convert to the other's type compares as nothing.
        std::optional<int> o = temporal_order(a, b);
        // This holds for "<>" as well: a failed conversion doesn't count as being different.
        if (!o) return false;
        order = *o;
    } else if (a.kind == Scalar::Kind::Text && b.kind == Scalar::Kind::Text) {
        // Letter case is ignored both for equality and for order, so 'abc' equals 'ABC' and sorts
        // before 'ABD'.
        order = text::iequals(a.text, b.text) ? 0 : text::lower(a.text) < text::lower(b.text) ? -1 : 1;
    } else {
        auto number = [](const Scalar& s) {
            return s.kind == Scalar::Kind::Int ? static_cast<double>(s.integer) : std::strtod(s.text.c_str(), nullptr);
        };
        // When just one side is text, both are compared as numbers: '10' is greater than 9, though
        // as text it would sort first.
        double x = number(a), y = number(b);
        order = x < y ? -1 : x > y ? 1 : 0;
    }
    if (op == "=") return order == 0;
    if (op == "<>" || op == "!=") return order != 0;
    if (op == "<") return order < 0;
    if (op == ">") return order > 0;
    if (op == "<=") return order <= 0;
    // Any operator not matched above is treated as ">=", so a new one needs its own line before
    // this.
    return order >= 0;
}

}  // namespace messim::sql
