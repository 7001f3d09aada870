/*
 * Evaluates one arithmetic or string operator on scalar values, and separately works out the
 * column type such an expression has. operate() ranks its operands by kind and content, settles
 * the kinds that need no arithmetic, converts a text operand to the type of the number it meets,
 * and then computes in 64-bit integers or in long double. Errors come back as a Message in the
 * result. operated_type() works from declared types alone and shares no code with operate(), so a
 * change to the result rules of one has to be matched by hand in the other.
 */
#include "sql/operators.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "sql/temporal_values.h"

namespace messim::sql {
namespace {

// What an operand is for the operator, by precedence.
enum class Rank { Null, Binary, VarChar, NVarChar, Int, BigInt, Decimal, Float };

// Ranks a value by what it holds, not by a declared type: 2147483647 is Int, 2147483648 is BigInt,
// a Numeric written 1.5 is Decimal and 1.5E0 is Float. operate() takes the larger of two ranks
// with std::max, so the order of the enumerators is the precedence.
Rank rank(const Scalar& s) {
    switch (s.kind) {
        case Scalar::Kind::Null: return Rank::Null;
        case Scalar::Kind::Binary: return Rank::Binary;
        case Scalar::Kind::Text: return s.national ? Rank::NVarChar : Rank::VarChar;
        case Scalar::Kind::Int:
            return s.integer >= std::numeric_limits<std::int32_t>::min() && s.integer <= std::numeric_limits<std::int32_t>::max()
                       ? Rank::Int
                       : Rank::BigInt;
        case Scalar::Kind::Numeric: return s.text.find_first_of("eE") != std::string::npos ? Rank::Float : Rank::Decimal;
        case Scalar::Kind::Temporal:
        case Scalar::Kind::Guid: break;  // operate() refuses them first
    }
    return Rank::Null;
}

const char* type_word(Rank r) {
    switch (r) {
        case Rank::Binary: return "varbinary";
        case Rank::VarChar: return "varchar";
        case Rank::NVarChar: return "nvarchar";
        case Rank::Int: return "int";
        case Rank::BigInt: return "bigint";
        case Rank::Decimal: return "numeric";
        case Rank::Float: return "float";
        case Rank::Null: break;
    }
    return "int";
}

// Any character other than + - * / reads as modulo, so a new operator needs its own case here.
const char* operator_word(char op, bool unary) {
    if (unary) return "minus";
    switch (op) {
        case '+': return "add";
        case '-': return "subtract";
        case '*': return "multiply";
        case '/': return "divide";
        default: return "modulo";
    }
}

bool is_text(Rank r) { return r == Rank::VarChar || r == Rank::NVarChar; }

Message divide_by_zero(int line) { return Message::error(8134, Severity{16}, State{1}, "Divide by zero error encountered.", line); }

Scalar integer(std::int64_t v) { return Scalar{Scalar::Kind::Int, v, "", false}; }

// The digits after the point of a number as written.
int scale_of(const std::string& text) {
    std::size_t point = text.find('.');
    return point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
}

// Counts zeros too and skips the sign and the point: -0.05 gives 3.
int digits_of(const std::string& text) {
    int n = 0;
    for (char c : text) n += c >= '0' && c <= '9';
    return std::max(n, 1);
}

// A number as long double and its scale, from an Int or Numeric scalar.
long double number(const Scalar& s) {
    return s.kind == Scalar::Kind::Int ? static_cast<long double>(s.integer) : std::strtold(s.text.c_str(), nullptr);
}

// Rounds to the given number of places and keeps trailing zeros: 2.5 at scale 3 gives 2.500.
std::string fixed(long double v, int scale) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%.*Lf", std::clamp(scale, 0, 38), v);
    return buffer;
}

}  // namespace

Operated operate(char op, const Scalar& a, const std::optional<Scalar>& b, int line) {
    bool unary = !b;
    // Without a second operand, rb stands in as Int so that the NULL test below depends on a
    // alone.
    Rank ra = rank(a), rb = unary ? Rank::Int : rank(*b);
    auto invalid = [&](Rank r) {
        return Operated{{}, Message::error(8117, Severity{16}, State{1},
                                           std::string("Operand data type ") + type_word(r) + " is invalid for " +
                                               operator_word(op, unary) + " operator.",
                                           line)};
    };
    // Dates, times and GUIDs take no operator here (SQL Server's datetime
    // + number, a day count, isn't kept).
    for (const Scalar* s : {&a, unary ? &a : &*b}) {
        // Has to run before the NULL test, because rank() gives these two kinds Rank::Null and
        // they would pass for NULL there. A date + NULL is therefore error 8117.
        if (s->kind == Scalar::Kind::Temporal || s->kind == Scalar::Kind::Guid) {
            const char* word = s->kind == Scalar::Kind::Guid ? "uniqueidentifier" : type_name(s->temporal.kind);
            return Operated{{}, Message::error(8117, Severity{16}, State{1},
                                               std::string("Operand data type ") + word + " is invalid for " +
                                                   operator_word(op, unary) + " operator.",
                                               line)};
        }
    }
    // Comes before the checks for text and for zero, so NULL / 0 and 'a' - NULL are both NULL.
    if (ra == Rank::Null || rb == Rank::Null) return {Scalar{}, {}};
    if (unary) {
        if (is_text(ra) || ra == Rank::Binary) return invalid(ra);
        if (a.kind == Scalar::Kind::Int) {
            // The smallest 64-bit integer has no positive counterpart, and negating it is
            // undefined in C++.
            if (a.integer == std::numeric_limits<std::int64_t>::min()) {
                return {{}, Message::error(8115, Severity{16}, State{2},
                                           "Arithmetic overflow error converting expression to data type bigint.", line)};
            }
            return {integer(-a.integer), {}};
        }
        Scalar out = a;
        // Flips the sign in the text itself, so the digits and the scale stay as written: 1.50
        // becomes -1.50 and back.
        out.text = a.text[0] == '-' ? a.text.substr(1) : "-" + a.text;
        return {out, {}};
    }
    // Two texts: + joins them; nothing else is defined for them.
    if ((is_text(ra) || ra == Rank::Binary) && (is_text(rb) || rb == Rank::Binary)) {
        if (op != '+') return invalid(ra);
        if (ra == Rank::Binary && rb == Rank::Binary) return {Scalar{Scalar::Kind::Binary, 0, a.text + b->text, false}, {}};
        // The case of two binaries has returned, so exactly one side is binary here.
        if (ra == Rank::Binary || rb == Rank::Binary) {
            return {{}, Message::error(402, Severity{16}, State{1},
                                       std::string("The data types ") + type_word(ra) + " and " + type_word(rb) +
                                           " are incompatible in the add operator.",
                                       line)};
        }
        return {Scalar{Scalar::Kind::Text, 0, a.text + b->text, ra == Rank::NVarChar || rb == Rank::NVarChar}, {}};
    }
    // A number and a text: the text becomes that number, as SQL Server converts it.
    Rank target = std::max(ra, rb);
    // Gives nullopt for an operand that is a number already, otherwise the converted value or the
    // conversion's failure. Two texts have returned above, so target is at least Int and at most
    // one operand gets converted. In '5' + 2 the text is converted to int, in '5' + 2.5 to
    // numeric(38, 10).
    auto as_number = [&](const Scalar& s, Rank r) -> std::optional<Operated> {
        if (!is_text(r) && r != Rank::Binary) return std::nullopt;
        ColumnType type = target == Rank::Float                         ? ColumnType{TypeKind::Float}
                          : target == Rank::Decimal                     ? ColumnType{TypeKind::Decimal, 0, 38, 10}
                          : target == Rank::BigInt                      ? ColumnType{TypeKind::BigInt}
                                                                        : ColumnType{TypeKind::Int};
        Converted c = convert(s, type, line);
        if (c.failure) return Operated{{}, std::move(c.failure)};
        return Operated{from_value(c.value, type), {}};
    };
    Scalar x = a, y = *b;
    if (auto converted = as_number(a, ra)) {
        if (converted->failure) return *converted;
        x = converted->value;
    }
    if (auto converted = as_number(*b, rb)) {
        if (converted->failure) return *converted;
        y = converted->value;
    }
    if (x.kind == Scalar::Kind::Int && y.kind == Scalar::Kind::Int) {
        // The sum is done in 64 bits either way; wide picks the range it must fit. 2147483647 + 1
        // has two Int operands and ends in the int overflow error, while 2147483648 + 1 is BigInt
        // and gives 2147483649.
        bool wide = target == Rank::BigInt;
        std::int64_t out = 0;
        bool overflow = false;
        switch (op) {
            case '+': overflow = __builtin_add_overflow(x.integer, y.integer, &out); break;
            case '-': overflow = __builtin_sub_overflow(x.integer, y.integer, &out); break;
            case '*': overflow = __builtin_mul_overflow(x.integer, y.integer, &out); break;
            case '/':
            case '%':
                if (y.integer == 0) return {{}, divide_by_zero(line)};
                // The quotient would be one above the largest 64-bit integer. C++ leaves both /
                // and % undefined for this pair, so % reports the overflow too.
                if (x.integer == std::numeric_limits<std::int64_t>::min() && y.integer == -1) {
                    overflow = true;
                } else {
                    // C++ drops the fraction and gives the remainder the dividend's sign: -7 / 2
                    // is -3 and -7 % 2 is -1.
                    out = op == '/' ? x.integer / y.integer : x.integer % y.integer;
                }
                break;
        }
        if (!wide && (out < std::numeric_limits<std::int32_t>::min() || out > std::numeric_limits<std::int32_t>::max())) {
            overflow = true;
        }
        if (overflow) {
            return {{}, Message::error(8115, Severity{16}, State{2},
                                       std::string("Arithmetic overflow error converting expression to data type ") +
                                           (wide ? "bigint." : "int."),
                                       line)};
        }
        return {integer(out), {}};
    }
    // Numeric or float: computed in long double, with SQL Server's result scale.
    long double p = number(x), q = number(y);
    // Tested first, since a floating-point division by zero would give an infinity or a NaN
    // instead of an error.
    if ((op == '/' || op == '%') && q == 0) return {{}, divide_by_zero(line)};
    long double r = op == '+' ? p + q : op == '-' ? p - q : op == '*' ? p * q : op == '/' ? p / q : std::fmod(p, q);
    Scalar out{Scalar::Kind::Numeric, 0, "", false};
    if (target == Rank::Float) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17Lg", r);
        out.text = buffer;
        if (out.text.find_first_of("eE.") == std::string::npos) out.text += "E0";  // stays a float
        return {out, {}};
    }
    int s1 = x.kind == Scalar::Kind::Int ? 0 : scale_of(x.text), s2 = y.kind == Scalar::Kind::Int ? 0 : scale_of(y.text);
    int p2 = digits_of(y.kind == Scalar::Kind::Int ? std::to_string(y.integer) : y.text);
    // For 1.00 / 3, s1 is 2 and p2 is 1, so the scale is max(6, 4) = 6 and the text 0.333333. For
    // 1.5 * 0.25 it is 1 + 2 = 3, giving 0.375.
    int scale = op == '*' ? s1 + s2 : op == '/' ? std::max(6, s1 + p2 + 1) : std::max(s1, s2);
    out.text = fixed(r, std::min(scale, 38));
    return {out, {}};
}

ColumnType operated_type(char op, ColumnType a, std::optional<ColumnType> b) {
    if (!b) return a;
    auto text_kind = [](ColumnType t) { return t.kind == TypeKind::NVarChar || t.kind == TypeKind::VarChar; };
    if (text_kind(a) && text_kind(*b) && op == '+') {
        bool national = a.kind == TypeKind::NVarChar || b->kind == TypeKind::NVarChar;
        int limit = national ? 4000 : 8000;
        // The kMaxLength tests come first so that the marker is not added up as a length.
        // varchar(20) + nvarchar(30) gives nvarchar(50); nvarchar(3000) + varchar(2000) passes
        // 4000 and becomes max.
        if (a.length == kMaxLength || b->length == kMaxLength || a.length + b->length > limit) {
            return {national ? TypeKind::NVarChar : TypeKind::VarChar, kMaxLength};
        }
        return {national ? TypeKind::NVarChar : TypeKind::VarChar, a.length + b->length};
    }
    // Precedence of the declared types; the default puts texts, and any kind not listed, below
    // bit.
    auto order = [](ColumnType t) {
        switch (t.kind) {
            case TypeKind::Float: return 6;
            case TypeKind::Decimal: return 5;
            case TypeKind::BigInt: return 4;
            case TypeKind::Int: return 3;
            case TypeKind::Bit: return 2;
            default: return 1;
        }
    };
    ColumnType hi = order(a) >= order(*b) ? a : *b;
    // With nothing above bit on either side the result is int, as for bit + bit or varchar -
    // varchar.
    if (hi.kind == TypeKind::Bit || order(hi) == 1) return {TypeKind::Int};
    if (hi.kind != TypeKind::Decimal) return hi;
    // numeric(p, s) as SQL Server works out the result's precision and scale.
    auto as_decimal = [](ColumnType t) {
        if (t.kind == TypeKind::Decimal) return t;
        // An operand that isn't decimal counts as a whole number of 10 digits, or 19 for bigint.
        // Float can't get here, as it would have been hi.
        return ColumnType{TypeKind::Decimal, 0, t.kind == TypeKind::BigInt ? 19 : 10, 0};
    };
    ColumnType x = as_decimal(a), y = as_decimal(*b);
    int p = 0, s = 0;
    switch (op) {
        case '+':
        case '-':
            // numeric(10, 2) + numeric(8, 4): s is 4, p is max(8, 4) + 4 + 1 = 13; the extra digit
            // holds a carry.
            s = std::max(x.scale, y.scale);
            p = std::max(x.precision - x.scale, y.precision - y.scale) + s + 1;
            break;
        case '*':
            s = x.scale + y.scale;
            p = x.precision + y.precision + 1;
            break;
        case '/':
            // numeric(10, 2) / int, the int taken as numeric(10, 0): s is max(6, 2 + 10 + 1) = 13
            // and p is 10 - 2 + 0 + 13 = 21.
            s = std::max(6, x.scale + y.precision + 1);
            p = x.precision - x.scale + y.scale + s;
            break;
        default:
            s = std::max(x.scale, y.scale);
            p = std::min(x.precision - x.scale, y.precision - y.scale) + s;
            break;
    }
    if (p > 38) {  // the scale gives way, down to 6, so that the whole part fits
        // A product of two numeric(38, 10) starts at p 77, s 20; 20 - 39 is below 6, so it becomes
        // numeric(38, 6). With p 40 and s 13 it becomes numeric(38, 11). A scale already under 6
        // is kept.
        s = std::max(std::min(s, 6), s - (p - 38));
        p = 38;
    }
    return {TypeKind::Decimal, 0, p, s};
}

}  // namespace messim::sql
