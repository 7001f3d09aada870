// RPC requests as drivers send them (captured from their wire) and as the
// TDS types lay values out; RETURNVALUE tokens going back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/bytes.h"
#include "protocol/rpc.h"
#include "protocol/tokens.h"

namespace messim::protocol {
namespace {

// Reads two hex digits per byte, so "ffff0a00" gives four bytes. Nothing is skipped, so the
// fixtures in here are written without spaces; an odd last digit is dropped, and std::stoi throws
// on a pair that does not begin with a number. A literal may break in the middle of a byte or a
// character, because adjacent literals are joined before the pairs are read.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// ALL_HEADERS with a transaction descriptor of 0, as every driver sends it.
const std::string kHeaders = "160000001200000002000000000000000000" "01000000";

// The result of negotiate_version is dereferenced unchecked, so both numbers must be versions it
// accepts. The version passed to parse_rpc decides how the same bytes are read: a 7.0 request has
// neither ALL_HEADERS nor collations.
TdsVersion v70() { return *negotiate_version(0x70000000); }
TdsVersion v74() { return *negotiate_version(0x74000004); }

// What one decoded parameter must look like. The last two members have defaults, so a row names
// them only for an integer or an output parameter. length is kMaxLength for (max) types and 0 for
// the numeric ones, whose width shows in the kind instead.
struct Expected {
    std::string name;
    TypeKind type;
    int length;
    TypedValue::Kind kind;
    std::string text;  // Text, Numeric, Binary
    std::int64_t integer = 0;
    bool output = false;
};

// Compares a whole call with its expected rows, in order.
void expect_parameters(const RpcCall& call, const std::vector<Expected>& expected) {
    // A failed ASSERT leaves only this helper, not the test that called it. It has to come first:
    // with fewer parameters than expected, the indexing below would run past the end.
    ASSERT_EQ(call.parameters.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("parameter " + std::to_string(i));
        const RpcParameter& p = call.parameters[i];
        const Expected& e = expected[i];
        EXPECT_EQ(p.name, e.name);
        EXPECT_EQ(p.type.kind, e.type);
        EXPECT_EQ(p.type.length, e.length);
        EXPECT_EQ(p.value.kind, e.kind);
        EXPECT_EQ(p.output, e.output);
        // The integer counts only for Int. Every other kind is compared by its text, so a Null
        // must also have left its text empty.
        if (e.kind == TypedValue::Kind::Int) {
            EXPECT_EQ(p.value.integer, e.integer);
        } else {
            EXPECT_EQ(p.value.text, e.text);
        }
    }
}

using K = TypedValue::Kind;

// The ffff where a name length would stand says that a procedure number follows: 0a00 is 10, then
// two bytes of options. Each parameter is a name length, the name, a status byte, TYPE_INFO and
// the value. The statement's total is feffffffffffffff, unknown, so its size comes from the chunk:
// 1e000000 is 30 bytes, the 15 characters of "SELECT @P1, @P2", and a chunk of length 0 ends it.
TEST(Rpc, PytdsExecuteSqlWithPlpTextAndTypedValues) {
    // pytds 1.17: sp_executesql by number, statement and declarations as
    // nvarchar(max) of unknown length in one chunk, then INTN and FLTN.
    Bytes payload = hex(kHeaders +
                        "ffff0a000000"
                        "0000e7ffff0408d00000feffffffffffffff1e000000530045004c0045004300540020004000500031002c00200040"
                        "005000320000000000"
                        "0000e7ffff0408d00000feffffffffffffff22000000400050003100200049004e0054002c0040005000320020004600"
                        "4c004f004100540000000000"
                        "034000500031000026040407000000"
                        "034000500032"
                        "00006d0808000000000000f83f");
    auto calls = parse_rpc(payload, v74());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].procedure_id, 10);
    expect_parameters(calls[0], {{"", TypeKind::NVarChar, kMaxLength, K::Text, "SELECT @P1, @P2"},
                                 {"", TypeKind::NVarChar, kMaxLength, K::Text, "@P1 INT,@P2 FLOAT"},
                                 {"@P1", TypeKind::Int, 0, K::Int, "", 7},
                                 {"@P2", TypeKind::Float, 0, K::Numeric, "1.5"}});
}

// The first parameter has status 01, which makes it an output, and a value length of 0, which
// makes it NULL: the handle is still to be filled in. The declarations come before the statement
// here. The tinyint is INTN of one byte, 26 01 01 07, and is expected as a plain Int of 7.
TEST(Rpc, MssqlPythonPrepExecWithAnOutputHandleAndTinyint) {
    Bytes payload = hex(kHeaders +
                        "ffff0d000000"
                        "0001260400"
                        "0000e7ffff0408d00000feffffffffffffff2a0000004000500031002000740069006e00790069006e0074002c0040"
                        "0050003200200066006c006f006100740000000000"
                        "0000e7ffff0408d00000feffffffffffffff1e000000530045004c0045004300540020004000500031002c00200040"
                        "005000320000000000"
                        "0000260101070000"
                        "6d0808000000000000f83f");
    auto calls = parse_rpc(payload, v74());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].procedure_id, 13);
    expect_parameters(calls[0], {{"", TypeKind::Int, 0, K::Null, "", 0, true},
                                 {"", TypeKind::NVarChar, kMaxLength, K::Text, "@P1 tinyint,@P2 float"},
                                 {"", TypeKind::NVarChar, kMaxLength, K::Text, "SELECT @P1, @P2"},
                                 {"", TypeKind::Int, 0, K::Int, "", 7},
                                 {"", TypeKind::Float, 0, K::Numeric, "1.5"}});
}

// Here the first two bytes are a real name length, 1200 for 18 characters, so the call is known by
// its name and not by a number. Declared lengths travel in bytes and are expected in characters
// for nvarchar: 2000 is 32 bytes, hence 16. For varchar, 0100 stays 1, and the length ffff after
// it means NULL.
TEST(Rpc, FreeTdsAtSevenZeroCallsAProcedureByName) {
    // FreeTDS's ODBC driver at TDS 7.0, {call dbo.uspGetUnitInfo(?, ?, ?, ?, ?, ?)}:
    // no ALL_HEADERS, no collations, a NULL varchar(1) and an int.
    Bytes payload = hex("1200640062006f002e0075007300700047006500740055006e006900740049006e0066006f00"
                        "0000"
                        "0000e720001000440045004d004f003000300030003100"
                        "0000e708000400c5884d91"
                        "0000e708000400205f094e"
                        "0000e7080004004c003100"
                        "0000a70100ffff"
                        "00002604" "0400000000");
    auto calls = parse_rpc(payload, v70());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].procedure, "dbo.uspGetUnitInfo");
    expect_parameters(calls[0], {{"", TypeKind::NVarChar, 16, K::Text, "DEMO0001"},
                                 {"", TypeKind::NVarChar, 4, K::Text, "装配"},
                                 {"", TypeKind::NVarChar, 4, K::Text, "张三"},
                                 {"", TypeKind::NVarChar, 4, K::Text, "L1"},
                                 {"", TypeKind::VarChar, 1, K::Null, ""},
                                 {"", TypeKind::Int, 0, K::Int, "", 0}});
}

// One call of one parameter, "@p", as its TYPE_INFO and value are written.
Bytes one_parameter(const std::string& type_and_value, bool headers = true) {
    // Procedure 10 with no options, then a name of two characters, status 00 and the caller's
    // bytes. Only the tail varies, so a failure points at the type under test. Pass false for
    // headers with a 7.0 version, which would otherwise read ALL_HEADERS as the start of the call.
    return hex((headers ? kHeaders : "") + "ffff0a000000" + "0240007000" + "00" + type_and_value);
}

// Runs each wire form through parse_rpc at 7.4 and expects one parameter back with the right type,
// length and value. Fixed types such as 30 or 7f go straight to the value; the nullable ones give
// a maximum size, then the size of this value, where 0 is NULL.
TEST(Rpc, EveryTypeDriversSendDecodesToItsValue) {
    struct Case {
        const char* name;
        std::string wire;  // TYPE_INFO, then the value
        TypeKind type;
        int length;
        K kind;
        std::string text;
        std::int64_t integer;
    };
    // Exact numbers are a sign byte, 00 for negative, and a little-endian magnitude: 39300000 is
    // 12345, which at scale 2 reads -123.45. The 17-byte numeric has its only set bit just above
    // the low 64, so the magnitude needs more than a 64-bit integer. money sends its high half
    // first, and 10270000 in the low half is 10000 ten-thousandths, or 1.0000. A varchar that is
    // not valid GBK is kept as Binary, so that its bytes are not lost.
    const std::vector<Case> cases = {
        {"tinyint", "30" "ff", TypeKind::Int, 0, K::Int, "", 255},
        {"smallint", "34" "feff", TypeKind::Int, 0, K::Int, "", -2},
        {"bigint", "7f" "ffffffffffffff7f", TypeKind::BigInt, 0, K::Int, "", INT64_MAX},
        {"intn 4", "2604" "04" "faffffff", TypeKind::Int, 0, K::Int, "", -6},
        {"intn 8", "2608" "08" "0000000001000000", TypeKind::BigInt, 0, K::Int, "", 1LL << 32},
        {"intn 1 is unsigned", "2601" "01" "c8", TypeKind::Int, 0, K::Int, "", 200},
        {"bit", "32" "01", TypeKind::Bit, 0, K::Int, "", 1},
        {"bitn", "6801" "01" "00", TypeKind::Bit, 0, K::Int, "", 0},
        {"real", "3b" "0000c03f", TypeKind::Float, 0, K::Numeric, "1.5", 0},
        {"fltn 8", "6d08" "08" "9a9999999999b93f", TypeKind::Float, 0, K::Numeric, "0.1", 0},
        {"decimal(5,2)", "6a050502" "05" "00" "39300000", TypeKind::Decimal, 0, K::Numeric, "-123.45", 0},
        {"decimal below one", "6a050503" "05" "01" "07000000", TypeKind::Decimal, 0, K::Numeric, "0.007", 0},
        {"numeric(38,0) past 64 bits", "6c112600" "11" "01" "00000000000000000100000000000000", TypeKind::Decimal, 0,
         K::Numeric, "18446744073709551616", 0},
        {"money", "6e08" "08" "00000000" "10270000", TypeKind::Decimal, 0, K::Numeric, "1.0000", 0},
        {"smallmoney", "7a" "f0d8ffff", TypeKind::Decimal, 0, K::Numeric, "-1.0000", 0},
        {"varbinary", "a54000" "0300" "010203", TypeKind::VarBinary, 64, K::Binary, "\x01\x02\x03", 0},
        {"varchar in GBK", "a76400" "0408d00000" "0400" "b2e2cad4", TypeKind::VarChar, 100, K::Text, "测试", 0},
        {"varchar not GBK stays bytes", "a76400" "0408d00000" "0100" "ff", TypeKind::VarChar, 100, K::Binary, "\xff", 0},
        {"nvarchar null", "e7a00f" "0408d00000" "ffff", TypeKind::NVarChar, 2000, K::Null, "", 0},
        {"nvarchar(max) null", "e7ffff" "0408d00000" "ffffffffffffffff", TypeKind::NVarChar, kMaxLength, K::Null, "", 0},
        {"nvarchar(max) in two chunks", "e7ffff" "0408d00000" "0800000000000000" "04000000" "41004200" "04000000"
         "43004400" "00000000", TypeKind::NVarChar, kMaxLength, K::Text, "ABCD", 0},
        {"ntext", "63ffffff7f" "0408d00000" "04000000" "41004200", TypeKind::NVarChar, kMaxLength, K::Text, "AB", 0},
        {"image", "22ffffff7f" "02000000" "0102", TypeKind::VarBinary, kMaxLength, K::Binary, "\x01\x02", 0},
        {"untyped null", "1f", TypeKind::Int, 0, K::Null, "", 0},
        {"a null datetime", "6f08" "00", TypeKind::DateTime, 0, K::Null, "", 0},
        {"a null smalldatetime", "6f04" "00", TypeKind::SmallDateTime, 0, K::Null, "", 0},
        {"a null date", "28" "00", TypeKind::Date, 0, K::Null, "", 0},
        {"a null time(0)", "2900" "00", TypeKind::Time, 0, K::Null, "", 0},
        {"a null datetime2(7)", "2a07" "00", TypeKind::DateTime2, 0, K::Null, "", 0},
        {"a null datetimeoffset(3)", "2b03" "00", TypeKind::DateTimeOffset, 0, K::Null, "", 0},
        {"a null uniqueidentifier", "2410" "00", TypeKind::UniqueIdentifier, 0, K::Null, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case goes in a request of its own, so one bad decoding cannot shift the bytes of
        // the next.
        auto calls = parse_rpc(one_parameter(c.wire), v74());
        ASSERT_EQ(calls.size(), 1u);
        // The output flag is left at its default, as one_parameter writes status 00.
        expect_parameters(calls[0], {{"@p", c.type, c.length, c.kind, c.text, c.integer}});
    }
}

// Dates and times as they travel, at every scale: datetime's days since
// 1900 and 1/300 s, smalldatetime's days and minutes, time(n) in 3 to 5
// bytes of 10^-n s, datetime2 as time then date, datetimeoffset in UTC and
// its offset; the value holds the local date and time.
TEST(Rpc, DatesAndTimesDecodeAtEveryScale) {
    // days counts from 0001-01-01 as day 0, ticks are 100 ns since midnight and offset is in
    // minutes. scale is what the type must report, 0 for the types that have none.
    struct Case {
        const char* name;
        std::string wire;
        TypeKind type;
        int scale;
        std::int32_t days;
        std::int64_t ticks;
        int offset;
    };
    constexpr std::int32_t k20240301 = 738945;
    // datetime's 26b10000 is 45350 days after 1900-01-01, itself day 693595, which gives 738945.
    // Its time, 23bce200, is 14859299 units of 1/300 s, or 495309966666.67 ticks, rounded to
    // ...667. For time(1), c58e07 is 495301 tenths of a second, so it is multiplied by 1000000. In
    // the +08:00 row the wire holds 23:00 on day 738944; adding 480 minutes gives 07:00 on day
    // 738945, which is why both days and ticks move.
    const std::vector<Case> cases = {
        {"datetime 2024-03-01 13:45:30.997", "6f08" "08" "26b10000" "23bce200", TypeKind::DateTime, 0, k20240301,
         495309966667, 0},
        {"fixed datetime 1753-01-01", "3d" "462effff" "00000000", TypeKind::DateTime, 0, 639905, 0, 0},
        {"smalldatetime 2079-06-06 23:59", "6f04" "04" "ffff" "9f05", TypeKind::SmallDateTime, 0, 759130,
         1439 * 600000000LL, 0},
        {"date 9999-12-31", "28" "03" "dab937", TypeKind::Date, 0, 3652058, 0, 0},
        {"date 0001-01-01", "28" "03" "000000", TypeKind::Date, 0, 0, 0, 0},
        {"time(0)", "2900" "03" "7ac100", TypeKind::Time, 0, 0, 495300000000, 0},
        {"time(1)", "2901" "03" "c58e07", TypeKind::Time, 1, 0, 495301000000, 0},
        {"time(2)", "2902" "03" "b4934b", TypeKind::Time, 2, 0, 495301200000, 0},
        {"time(3)", "2903" "04" "0bc5f302", TypeKind::Time, 3, 0, 495301230000, 0},
        {"time(4)", "2904" "04" "72b2851d", TypeKind::Time, 4, 0, 495301234000, 0},
        {"time(5)", "2905" "05" "79f8382701", TypeKind::Time, 5, 0, 495301234500, 0},
        {"time(6)", "2906" "05" "c0b439880b", TypeKind::Time, 6, 0, 495301234560, 0},
        {"time(7)", "2907" "05" "870f415273", TypeKind::Time, 7, 0, 495301234567, 0},
        {"datetime2(0)", "2a00" "06" "7ac100" "81460b", TypeKind::DateTime2, 0, k20240301, 495300000000, 0},
        {"datetime2(3)", "2a03" "07" "0bc5f302" "81460b", TypeKind::DateTime2, 3, k20240301, 495301230000, 0},
        {"datetime2(7)", "2a07" "08" "870f415273" "81460b", TypeKind::DateTime2, 7, k20240301, 495301234567, 0},
        {"datetimeoffset(7) +08:00 a day after UTC", "2b07" "0a" "0058a5c8c0" "80460b" "e001", TypeKind::DateTimeOffset,
         7, k20240301, 252000000000, 480},
        {"datetimeoffset(0) -05:00 a day before UTC", "2b00" "08" "302a00" "81460b" "d4fe", TypeKind::DateTimeOffset, 0,
         k20240301 - 1, 22 * 3600 * 10000000LL, -300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto calls = parse_rpc(one_parameter(c.wire), v74());
        ASSERT_EQ(calls.size(), 1u);
        // Checked before the reference below is taken, since an empty list would have no element
        // 0.
        ASSERT_EQ(calls[0].parameters.size(), 1u);
        const RpcParameter& p = calls[0].parameters[0];
        EXPECT_EQ(p.type.kind, c.type);
        EXPECT_EQ(p.type.scale, c.scale);
        // The moment means something only for a Temporal value, so any other kind ends the test
        // here.
        ASSERT_EQ(p.value.kind, K::Temporal);
        EXPECT_EQ(p.value.temporal.kind, c.type);
        // The parentheses keep the commas inside the braces from splitting the macro's arguments.
        // The offset is narrowed explicitly because braces do not allow an int variable to become
        // an int16_t.
        EXPECT_EQ(p.value.moment, (Moment{c.days, c.ticks, static_cast<std::int16_t>(c.offset)}));
    }
}

// A GUID's first three groups travel little-endian; the value holds its
// bytes in the order of its text, 6F9619FF-8B86-D011-B42D-00C04FC964FF.
TEST(Rpc, GuidsTurnTheirFirstThreeGroups) {
    // The type gives a size of 16 (10 in hex) and the value repeats it. On the wire ff19966f is
    // the first group reversed, 6f868b-style pairs follow for the next two, and the last eight
    // bytes keep their order.
    auto calls = parse_rpc(one_parameter("2410" "10" "ff19966f868b11d0b42d00c04fc964ff"), v74());
    const RpcParameter& p = calls.at(0).parameters.at(0);
    EXPECT_EQ(p.type.kind, TypeKind::UniqueIdentifier);
    ASSERT_EQ(p.value.kind, K::Guid);
    // The length 16 is needed: the eleventh byte is 00, and a string built from the literal alone
    // would end there.
    EXPECT_EQ(p.value.text, std::string("\x6f\x96\x19\xff\x8b\x86\xd0\x11\xb4\x2d\x00\xc0\x4f\xc9\x64\xff", 16));
}

// A refusal names the parameter, as SQL Server's does.
TEST(Rpc, AnUnreadableDateNamesItsParameter) {
    // EXPECT_THROW would check only the type of the exception, so the message is caught and
    // compared by hand. time(7) needs five bytes and the value claims four. Parameters are
    // numbered from 1 in the text.
    try {
        parse_rpc(one_parameter("2907" "04" "00000000"), v74());
        // Reached only if nothing was thrown; without it an accepted request would pass the test.
        FAIL() << "accepted";
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "parameter 1 (\"@p\"): time of 4 bytes");
    }
}

// Each payload must raise ProtocolError itself; another exception type, such as one from the
// standard library, fails the case as well.
TEST(Rpc, MalformedOrUnreadableRequestsAreRefused) {
    // Most rows sit just past a limit. 00bc8b01 is 25920000, exactly 86400 s in 1/300 s; a005 is
    // minute 1440; 805101 is second 86400; 4903 is 841 minutes, one more than 14 hours. The two
    // extreme datetimes use the smallest and largest 32-bit day counts: adding 693595 to the
    // largest does not fit in 32 bits, so the range must hold without relying on such a sum. Rows
    // with value length 00 show that a bad size in the type is refused even for a NULL.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"value cut short", one_parameter("2604" "04" "0700")},
        {"type info cut short", one_parameter("e7a0")},
        {"xml", one_parameter("f100" "0000")},
        {"a datetime of 5 bytes", one_parameter("6f08" "05" "0000000000")},
        {"a datetimen of 6", one_parameter("6f06" "00")},
        {"a datetime past midnight", one_parameter("6f08" "08" "00000000" "00bc8b01")},
        {"a datetime before 1753", one_parameter("3d" "00000080" "00000000")},
        {"a datetime far past 9999", one_parameter("3d" "ffffff7f" "00000000")},
        {"a smalldatetime past midnight", one_parameter("6f04" "04" "0000" "a005")},
        {"a date of 4 bytes", one_parameter("28" "04" "00000000")},
        {"a date past 9999", one_parameter("28" "03" "ffffff")},
        {"time of scale 8", one_parameter("2908" "00")},
        {"time(7) of 4 bytes", one_parameter("2907" "04" "00000000")},
        {"time(0) past midnight", one_parameter("2900" "03" "805101")},
        {"datetime2(3) of 8 bytes", one_parameter("2a03" "08" "0000000000000000")},
        {"datetimeoffset offset past 14 hours", one_parameter("2b00" "08" "000000" "000000" "4903")},
        {"uniqueidentifier of 15", one_parameter("240f" "00")},
        {"uniqueidentifier value of 8", one_parameter("2410" "08" "0000000000000000")},
        {"unknown type", one_parameter("99")},
        {"chunk past the end", one_parameter("e7ffff" "0408d00000" "fefffffffffffff" "f10000000" "4100")},
        {"bad decimal size", one_parameter("6a050502" "01" "00")},
        {"name cut short", hex(kHeaders + "0500" "4100")},
    };
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(parse_rpc(payload, v74()), ProtocolError);
    }
    // (max) types need TDS 7.2.
    EXPECT_THROW(parse_rpc(one_parameter("e7ffff" "ffffffffffffffff", false), v70()), ProtocolError);
}

// A PLP value's stated total against the chunks that follow it: "AB" in
// one chunk of 4 bytes.
TEST(Rpc, PlpTotalsAreCheckedAgainstWhatArrives) {
    // The chunk itself is well formed and ends properly, so the stated total is the only thing
    // that decides each case.
    const std::string value = "04000000" "41004200" "00000000";
    // Only 4 or the unknown marker may stand before these 4 bytes. The row for 2^62 must end in
    // ProtocolError too, so a stated total cannot be used to set memory aside before it has been
    // checked: a failed allocation would be the wrong exception.
    const std::vector<std::tuple<const char*, std::string, bool>> cases = {
        {"exact", "0400000000000000", true},
        {"unknown", "feffffffffffffff", true},
        {"two to the sixty-second", "0000000000000040", false},
        {"one byte fewer", "0300000000000000", false},
        {"one byte more", "0500000000000000", false},
        {"zero", "0000000000000000", false},
    };
    for (const auto& [name, total, accepted] : cases) {
        SCOPED_TRACE(name);
        // Joined as type, collation, total, then chunks; the total has to be the eight bytes
        // directly before the first chunk length.
        Bytes payload = one_parameter("e7ffff" "0408d00000" + total + value);
        if (accepted) {
            auto calls = parse_rpc(payload, v74());
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].parameters.at(0).value.text, "AB");
        } else {
            EXPECT_THROW(parse_rpc(payload, v74()), ProtocolError);
        }
    }
}

// Calls are parted by one byte that stands where the next parameter's name length would be: ff at
// 7.4 and 80 at 7.0. The headers come once, before the first call. The last call at 7.0 has no
// parameters and ends with the payload, which must still count as a call.
TEST(Rpc, SeveralCallsInOneRequest) {
    Bytes at74 = hex(kHeaders + "ffff0f000000" "0000260404" "01000000" "ff" "ffff0f000000" "0000260404" "02000000");
    auto calls = parse_rpc(at74, v74());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].procedure_id, 15);
    // The second call's own value is 2, so reading the first call's parameters again would show.
    EXPECT_EQ(calls[1].parameters.at(0).value.integer, 2);
    Bytes at70 = hex("ffff0f000000" "0000260404" "01000000" "80" "ffff0f000000");
    EXPECT_EQ(parse_rpc(at70, v70()).size(), 2u);
}

// The token is ac, the ordinal, the name with its length in characters, a status byte, the user
// type, flags, TYPE_INFO and the value. nvarchar(4000) is declared in bytes, 401f being 8000, and
// the value's 0200 is the two bytes of one character.
TEST(ReturnValue, CarriesOrdinalNameAndTheDeclaredType) {
    TokenWriter w(v74(), "MESSIM");
    w.return_value(ReturnValue{4, "@Out", {TypeKind::NVarChar, 4000}, std::string("好")});
    EXPECT_EQ(w.take(), hex("ac" "0400" "04" "40004f0075007400" "01" "00000000" "0100" "e7401f" "0408d00000" "0200" "7d59"));

    // At 7.0 the user type shrinks from four bytes to two; the ordinal, flags and INTN form are
    // unchanged.
    TokenWriter old(v70(), "MESSIM");
    old.return_value(ReturnValue{1, "", {TypeKind::Int}, std::int64_t{-1}});
    EXPECT_EQ(old.take(), hex("ac" "0100" "00" "01" "0000" "0100" "2604" "04" "ffffffff"));

    // A (max) value goes out with its exact total, then one chunk and the closing zero length, a
    // form that parse_rpc accepts as well.
    TokenWriter plp(v74(), "MESSIM");
    plp.return_value(ReturnValue{0, "@x", {TypeKind::NVarChar, kMaxLength}, std::string("AB")});
    EXPECT_EQ(plp.take(), hex("ac" "0000" "02" "40007800" "01" "00000000" "0100" "e7ffff" "0408d00000"
                              "0400000000000000" "04000000" "41004200" "00000000"));

    // A NULL (max) value is eight ff bytes with no chunks and no terminator. varbinary has no
    // collation, so the value follows a5ffff directly.
    TokenWriter null(v74(), "MESSIM");
    null.return_value(ReturnValue{0, "", {TypeKind::VarBinary, kMaxLength}, Value{}});
    EXPECT_EQ(null.take(), hex("ac" "0000" "00" "01" "00000000" "0100" "a5ffff" "ffffffffffffffff"));
}

// Decimal and float values are handed over as text and must reach the wire as numbers: "-123.45"
// at scale 2 becomes sign 00 and 12345. Any nonzero bit is sent as 1, here from 7. One writer
// takes all four values, so this also shows that tokens follow each other with nothing between
// them.
TEST(ReturnValue, NumbersTravelInTheirOwnTypes) {
    TokenWriter w(v74(), "MESSIM");
    w.return_value(ReturnValue{0, "", {TypeKind::Decimal, 0, 5, 2}, std::string("-123.45")});
    w.return_value(ReturnValue{0, "", {TypeKind::Float}, std::string("1.5")});
    w.return_value(ReturnValue{0, "", {TypeKind::Bit}, std::int64_t{7}});
    w.return_value(ReturnValue{0, "", {TypeKind::BigInt}, std::int64_t{1}});
    const std::string prefix = "ac" "0000" "00" "01" "00000000" "0100";
    EXPECT_EQ(w.take(), hex(prefix + "6a050502" "05" "00" "39300000" +
                            prefix + "6d08" "08" "000000000000f83f" +
                            prefix + "6801" "01" "01" +
                            prefix + "2608" "08" "0100000000000000"));
}

// Before 7.2 there is no chunked form, so the column is declared as ntext (63) with an empty table
// name before the column name. Its value needs a 16-byte text pointer and an 8-byte timestamp,
// here zeros, before the 4-byte length; a NULL is just a pointer length of 00.
TEST(ResultSet, MaxColumnsGoAsNtextBeforeTdsSevenTwo) {
    ResultSet rs;
    rs.columns = {Column{"", {TypeKind::NVarChar, kMaxLength}}};
    rs.rows = {{std::string("AB")}, {Value{}}};
    TokenWriter old(v70(), "MESSIM");
    old.result_set(rs);
    EXPECT_EQ(old.take(), hex("81" "0100" "0000" "0100" "63" "ffffff7f" "0000" "00"
                              "d1" "10" "00000000000000000000000000000000" "0000000000000000" "04000000" "41004200"
                              "d1" "00"));
    // The same rows at 7.4 use the chunked form, where NULL is the eight ff bytes instead.
    TokenWriter now(v74(), "MESSIM");
    now.result_set(rs);
    EXPECT_EQ(now.take(), hex("81" "0100" "00000000" "0100" "e7ffff" "0408d00000" "00"
                              "d1" "0400000000000000" "04000000" "41004200" "00000000"
                              "d1" "ffffffffffffffff"));
}

// Begin carries the descriptor as the new value and leaves the old one empty; rollback does the
// reverse, so the 08 length and the eight bytes change sides.
TEST(TransactionChange, IsAnEnvChangeFromTdsSevenTwo) {
    BatchReply reply;
    reply.events = {TransactionChange{TransactionChange::Kind::Begin, 5}, Done{},
                    TransactionChange{TransactionChange::Kind::Rollback, 5}, Done{}};
    auto at74 = encode_reply(reply, v74(), "MESSIM");
    ASSERT_EQ(at74.size(), 1u);
    Bytes begin = hex("e3" "0b00" "08" "08" "0500000000000000" "00");
    Bytes rollback = hex("e3" "0b00" "0a" "00" "08" "0500000000000000");
    const Bytes& tokens = at74[0].tokens;
    // Begin is the first event, so its token must open the reply. The rollback comes after a DONE
    // whose size is not the point here, so it is only searched for.
    EXPECT_TRUE(std::equal(begin.begin(), begin.end(), tokens.begin()));
    EXPECT_NE(std::search(tokens.begin(), tokens.end(), rollback.begin(), rollback.end()), tokens.end());
    auto at70 = encode_reply(reply, v70(), "MESSIM");
    EXPECT_EQ(at70[0].tokens.front(), kTokenDone);  // 7.0 clients hear nothing of descriptors
}

}  // namespace
}  // namespace messim::protocol
