/*
 * Checks the exact bytes that TokenWriter and encode_reply produce for clients of TDS 7.0 to 7.4.
 * Single tokens come first, then result sets, whose column descriptions and values change with the
 * version, then whole replies cut into segments, and last the character conversions underneath. A
 * test picks a version by index, writes through a fresh TokenWriter and compares what take() hands
 * back with spaced hex. Where only the values matter, it compares just the end of the output.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "protocol/tokens.h"
#include "text/charset.h"

namespace messim::protocol {
namespace {

// The index stands for the minor version, so v(2) is what a 7.2 client negotiates. It must be 0 to
// 4, as nothing checks it against the array.
TdsVersion v(int minor) {
    static const std::uint32_t requested[] = {0x70000000, 0x71000001, 0x72090002, 0x730B0003, 0x74000004};
    return *negotiate_version(requested[minor]);
}

// Spaces, and every other character that is not 0-9 or A-F, are passed over, and a byte may even
// be split by one. Lowercase letters are passed over too, so expected bytes must be written in
// capitals: "7d59" would lose its d and shift the rest.
Bytes hex(std::string_view text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) continue;
        // The first digit of a pair waits in nibble, with -1 meaning none is waiting. A digit left
        // over at the end is dropped.
        if (nibble < 0) {
            nibble = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + d));
            nibble = -1;
        }
    }
    return out;
}

// One call on a writer and the bytes it must leave. The name becomes part of the test's name, so
// it has to be unique and made of letters, digits or underscores.
struct Encoded {
    const char* name;
    int minor;
    std::function<void(TokenWriter&)> write;
    const char* expected;
};

class TokenBytes : public ::testing::TestWithParam<Encoded> {};

TEST_P(TokenBytes, MatchWhatTheVersionExpects) {
    TokenWriter w(v(GetParam().minor), "MESSIM");
    GetParam().write(w);
    EXPECT_EQ(w.take(), hex(GetParam().expected));
}

// The version shows mostly in field widths: DONE's row count grows from 4 to 8 bytes at 7.2, and
// so does a message's line number from 2 to 4. Lengths count what follows them: Error70's 1C00 is
// 28, from 4+1+1 for number, state and class, 6 for the text, 13 for the server, 1 for the empty
// procedure and 2 for the line. ENVCHANGE puts the new value before the old one.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenBytes,
    ::testing::Values(
        Encoded{"Done70", 0, [](TokenWriter& w) { w.done(kTokenDone, kDoneCount, 0xC1, 1); }, "FD 1000 C100 01000000"},
        Encoded{"Done72", 2, [](TokenWriter& w) { w.done(kTokenDone, kDoneCount, 0xC1, 1); },
                "FD 1000 C100 0100000000000000"},
        Encoded{"DoneAttn74", 4, [](TokenWriter& w) { w.done(kTokenDone, kDoneAttn, 0, 0); },
                "FD 2000 0000 0000000000000000"},
        Encoded{"ReturnStatus", 0, [](TokenWriter& w) { w.return_status(-2); }, "79 FEFFFFFF"},
        Encoded{"Error70", 0, [](TokenWriter& w) { w.message(Message::error(2812, Severity{16}, State{62}, "no")); },
                // length, number, state, class, text, server, procedure, 2-byte line
                "AA 1C00 FC0A0000 3E 10 0200 6E006F00 06 4D0045005300530049004D00 00 0100"},
        Encoded{"Info72", 2, [](TokenWriter& w) { w.message(Message::info(5701, Severity{0}, State{2}, "x", 7, "p")); },
                "AB 1E00 45160000 02 00 0100 7800 06 4D0045005300530049004D00 01 7000 07000000"},
        Encoded{"EnvDatabase", 0, [](TokenWriter& w) { w.env_change(kEnvDatabase, "MES", "master"); },
                "E3 1500 01 03 4D0045005300 06 6D0061007300740065007200"},
        Encoded{"EnvCollation", 1, [](TokenWriter& w) { w.env_collation(); }, "E3 0800 07 05 0408D00000 00"},
        Encoded{"EnvBeginTransaction", 4, [](TokenWriter& w) { w.env_transaction(kEnvBeginTransaction, 1, 0); },
                "E3 0B00 08 08 0100000000000000 00"},
        Encoded{"LoginAck70", 0,
                [](TokenWriter& w) {
                    // These four bytes end the token in the order given, 208 being D0.
                    const std::uint8_t ver[4] = {15, 0, 7, 208};
                    w.login_ack("ab", ver);
                },
                "AD 0E00 01 07000000 02 610062 00 0F0007D0"},
        Encoded{"LoginAck74", 4,
                [](TokenWriter& w) {
                    const std::uint8_t ver[4] = {15, 0, 7, 208};
                    w.login_ack("ab", ver);
                },
                "AD 0E00 01 74000004 02 610062 00 0F0007D0"}),
    [](const auto& info) { return std::string(info.param.name); });

// One row shared by the version tests below and by station_reply, so a change here alters the
// expected bytes in all of them. 4000 is in characters and goes out as 8000 bytes, 401F.
ResultSet station_row() {
    ResultSet rs;
    rs.columns = {Column{"", {TypeKind::NVarChar, 4000}}, Column{"", {TypeKind::Int, 0}}};
    rs.rows = {{std::string("好"), std::int64_t{2}}};
    return rs;
}

TEST(ResultSetBytes, NVarCharAndIntIn70HaveNoCollation) {
    TokenWriter w(v(0), "M");
    w.result_set(station_row());
    EXPECT_EQ(w.take(), hex("81 0200"
                            " 0000 0100 E7 401F 00"   // user type, nullable, nvarchar(4000), no name
                            " 0000 0100 26 04 00"     // int as INTN(4)
                            " D1 0200 7D59 04 02000000"));
}

// Only the nvarchar column gains the five collation bytes; the int column and the row stay as they
// were at 7.0.
TEST(ResultSetBytes, From71NVarCharCarriesTheCollation) {
    TokenWriter w(v(1), "M");
    w.result_set(station_row());
    EXPECT_EQ(w.take(), hex("81 0200 0000 0100 E7 401F 0408D00000 00 0000 0100 26 04 00 D1 0200 7D59 04 02000000"));
}

TEST(ResultSetBytes, From72UserTypesTakeFourBytes) {
    TokenWriter w(v(2), "M");
    w.result_set(station_row());
    EXPECT_EQ(w.take(),
              hex("81 0200 00000000 0100 E7 401F 0408D00000 00 00000000 0100 26 04 00 D1 0200 7D59 04 02000000"));
}

// The last six bytes are the row token and three NULLs: types with a two-byte length use FFFF,
// since 0000 would be an empty string, and the int uses a length of 00.
TEST(ResultSetBytes, NullsOfEachType) {
    ResultSet rs;
    rs.columns = {Column{"a", {TypeKind::NVarChar, 10}}, Column{"", {TypeKind::Int, 0}}, Column{"", {TypeKind::VarChar, 5}}};
    rs.rows = {{Value{}, Value{}, Value{}}};
    TokenWriter w(v(4), "M");
    w.result_set(rs);
    Bytes out = w.take();
    Bytes tail(out.end() - 6, out.end());
    EXPECT_EQ(tail, hex("D1 FFFF 00 FFFF"));
}

// Each date and time type's column and value as each TDS version carries
// it: from 7.3 in its own type; before, date, time, datetime2 and
// datetimeoffset as nvarchar of their longest text, as SQL Server sends
// them to older clients. datetime, smalldatetime and uniqueidentifier are
// the same in every version.
TEST(ResultSetBytes, DatesTimesAndGuidsInEachVersion) {
    // Valid for ASCII only, where each character is its own byte followed by 00: "2" becomes 3200.
    // Other text would be split into its UTF-8 bytes.
    auto utf16 = [](std::string_view text) {
        std::string out;
        for (char c : text) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "%02X00", static_cast<unsigned char>(c));
            out += byte;
        }
        return out;
    };
    const std::int32_t day = 738945;  // 2024-03-01
    const std::int64_t afternoon = 495301234567;  // 13:45:30.1234567
    const std::string guid("\x6f\x96\x19\xff\x8b\x86\xd0\x11\xb4\x2d\x00\xc0\x4f\xc9\x64\xff", 16);
    // type_info and row hold only the parts that differ; the loop adds the fixed bytes around
    // them.
    struct Case {
        const char* name;
        int minor;
        ColumnType type;
        Value value;
        std::string type_info;
        std::string row;
    };
    // Text columns are sized by the longest text at that scale, in bytes: 27 characters for
    // datetime2(7) give 3600, 16 for time(7) give 2000. The NULL time keeps that size and is FFFF,
    // the nvarchar NULL, not the 00 of its own type. In datetimeoffset's own form, 07:00 at +480
    // minutes goes out as 23:00 on the day before, 80460B; as text it keeps local time and shows
    // the offset.
    const std::vector<Case> cases = {
        {"datetime", 4, {TypeKind::DateTime}, Moment{day, 495309966667, 0}, "6F08", "08 26B10000 23BCE200"},
        {"datetime in 7.0", 0, {TypeKind::DateTime}, Moment{day, 495309966667, 0}, "6F08", "08 26B10000 23BCE200"},
        {"smalldatetime", 4, {TypeKind::SmallDateTime}, Moment{759130, 1439 * 600000000LL, 0}, "6F04", "04 FFFF 9F05"},
        {"date", 4, {TypeKind::Date}, Moment{3652058, 0, 0}, "28", "03 DAB937"},
        {"a null date", 4, {TypeKind::Date}, Value{}, "28", "00"},
        {"time(3)", 3, {TypeKind::Time, 0, 0, 3}, Moment{0, 495301230000, 0}, "2903", "04 0BC5F302"},
        {"datetime2(7)", 4, {TypeKind::DateTime2, 0, 0, 7}, Moment{day, afternoon, 0}, "2A07", "08 870F415273 81460B"},
        {"datetimeoffset(7), sent in UTC", 4, {TypeKind::DateTimeOffset, 0, 0, 7}, Moment{day, 7 * 36000000000LL, 480},
         "2B07", "0A 0058A5C8C0 80460B E001"},
        {"uniqueidentifier", 4, {TypeKind::UniqueIdentifier}, guid, "2410", "10 FF19966F868B11D0B42D00C04FC964FF"},
        {"uniqueidentifier in 7.0", 0, {TypeKind::UniqueIdentifier}, guid, "2410", "10 FF19966F868B11D0B42D00C04FC964FF"},
        {"datetime2(7) in 7.2", 2, {TypeKind::DateTime2, 0, 0, 7}, Moment{day, afternoon, 0}, "E7 3600 0408D00000",
         "3600" + utf16("2024-03-01 13:45:30.1234567")},
        {"date in 7.1", 1, {TypeKind::Date}, Moment{day, 0, 0}, "E7 1400 0408D00000", "1400" + utf16("2024-03-01")},
        {"datetimeoffset(0) in 7.0", 0, {TypeKind::DateTimeOffset, 0, 0, 0}, Moment{day, 7 * 36000000000LL, 480},
         "E7 3400", "3400" + utf16("2024-03-01 07:00:00 +08:00")},
        {"a null time in 7.2", 2, {TypeKind::Time, 0, 0, 7}, Value{}, "E7 2000 0408D00000", "FFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResultSet rs;
        rs.columns = {Column{"", c.type}};
        rs.rows = {{c.value}};
        TokenWriter w(v(c.minor), "M");
        w.result_set(rs);
        // Index 2 is TDS 7.2, where user types widen to four bytes.
        std::string user_type = c.minor >= 2 ? "00000000" : "0000";
        EXPECT_EQ(w.take(), hex("81 0100 " + user_type + " 0100 " + c.type_info + " 00 D1 " + c.row));
    }
}

// varchar lengths are bytes of GBK: two for each Chinese character and one for the A make 5.
TEST(ResultSetBytes, VarCharTravelsAsGbk) {
    ResultSet rs;
    rs.columns = {Column{"", {TypeKind::VarChar, 20}}};
    rs.rows = {{std::string("测试A")}};
    TokenWriter w(v(4), "M");
    w.result_set(rs);
    EXPECT_EQ(w.take(), hex("81 0100 00000000 0100 A7 1400 0408D00000 00 D1 0500 B2E2CAD441"));
}

// length counts UTF-16 units for NVarChar and GBK bytes for VarChar. expected_data is the value as
// sent, without its length.
struct Cut {
    const char* name;
    TypeKind kind;
    int length;
    std::string value;
    Bytes expected_data;
};

class Truncation : public ::testing::TestWithParam<Cut> {};

// Looks only at the end of the output, where the single value lies after its two-byte length.
TEST_P(Truncation, KeepsWithinTheDeclaredLengthAndWholeCharacters) {
    ResultSet rs;
    rs.columns = {Column{"", {GetParam().kind, GetParam().length}}};
    rs.rows = {{GetParam().value}};
    TokenWriter w(v(4), "M");
    w.result_set(rs);
    Bytes out = w.take();
    const Bytes& data = GetParam().expected_data;
    // Without this, a short output would put the start of the tail before the beginning of the
    // buffer.
    ASSERT_GE(out.size(), data.size() + 2);
    Bytes tail(out.end() - static_cast<std::ptrdiff_t>(data.size() + 2), out.end());
    // The high byte of the length is fixed at 0, so expected_data must stay under 256 bytes.
    Bytes expected{static_cast<std::uint8_t>(data.size()), 0};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(tail, expected);
}

// "a😀" is three units; cutting at 2 would leave half a surrogate pair, so only the a is kept. "测试"
// is four GBK bytes, and the third alone would be half a character, so B2E2 remains. A character
// missing from GBK becomes one ? for each UTF-16 unit, hence 3F3F for the emoji.
INSTANTIATE_TEST_SUITE_P(
    Values, Truncation,
    ::testing::Values(Cut{"NVarChar", TypeKind::NVarChar, 2, "abc", hex("61006200")},
                      Cut{"NVarCharSurrogatePair", TypeKind::NVarChar, 2, "a😀", hex("6100")},
                      Cut{"VarCharDoubleByte", TypeKind::VarChar, 3, "测试", hex("B2E2")},
                      Cut{"VarCharUnknownToGbkPerUnit", TypeKind::VarChar, 10, "a😀b", hex("613F3F62")}),
    [](const auto& info) { return std::string(info.param.name); });

// A name travels as a B_VARCHAR: 128 units at most, and never half a pair.
TEST(ResultSetBytes, NamesKeepTo128UnitsAndWholePairs) {
    // The emoji takes two units: after 127 letters it would end at 129 and is dropped whole, while
    // after 126 it ends at exactly 128 and stays.
    struct Case {
        std::string name;
        std::string kept;
    } cases[] = {
        {std::string(130, 'n'), std::string(128, 'n')},
        {std::string(127, 'n') + "😀", std::string(127, 'n')},
        {std::string(126, 'n') + "😀", std::string(126, 'n') + "😀"},
        {"条码", "条码"},
    };
    for (const auto& c : cases) {
        ResultSet rs;
        rs.columns = {Column{c.name, {TypeKind::Int, 0}}};
        TokenWriter w(v(4), "M");
        w.result_set(rs);
        Bytes name = text::utf8_to_ucs2(c.kept);
        Bytes expected = hex("81 0100 00000000 0100 26 04");
        // The length byte counts units, not bytes, so the longest name is written as 80.
        expected.push_back(static_cast<std::uint8_t>(name.size() / 2));
        expected.insert(expected.end(), name.begin(), name.end());
        EXPECT_EQ(w.take(), expected) << c.name;
    }
}

// 2^40 does not fit in four bytes, so the column is declared as INTN(8) and every row follows it:
// "7" is read as a number and sent in eight bytes. "x" is no number and goes out as NULL. The
// column's width therefore depends on all the rows, which must be looked at before the metadata is
// written.
TEST(ResultSetBytes, IntegersBeyond32BitsWidenTheColumn) {
    ResultSet rs;
    rs.columns = {Column{"", {TypeKind::Int, 0}}};
    rs.rows = {{std::int64_t{1} << 40}, {std::string("7")}, {std::string("x")}};
    TokenWriter w(v(4), "M");
    w.result_set(rs);
    EXPECT_EQ(w.take(), hex("81 0100 00000000 0100 26 08 00 D1 08 0000000000010000 D1 08 0700000000000000 D1 00"));
}

// An integer in an nvarchar column is sent as its decimal text, so -5 becomes two characters in
// four bytes. A result set without columns writes nothing at all, not even empty metadata.
TEST(ResultSetBytes, TextFromIntegersAndNoColumnsNoTokens) {
    ResultSet rs;
    rs.columns = {Column{"", {TypeKind::NVarChar, 10}}};
    rs.rows = {{std::int64_t{-5}}};
    TokenWriter w(v(4), "M");
    w.result_set(rs);
    Bytes out = w.take();
    EXPECT_EQ(Bytes(out.end() - 6, out.end()), hex("0400 2D00 3500"));
    TokenWriter empty(v(4), "M");
    empty.result_set(ResultSet{});
    EXPECT_TRUE(empty.take().empty());
}

// A statement without a count, a procedure's status and end, then a row with its counted Done. The
// order matters, since the tests below use byte offsets and event positions.
BatchReply station_reply() {
    BatchReply r;
    r.events = {Done{Done::Kind::Statement, false, std::nullopt},
                ReturnStatus{0},
                Done{Done::Kind::Proc, false, std::nullopt},
                station_row(),
                Done{Done::Kind::Statement, false, 1}};
    return r;
}

// Version 7.0 keeps a DONE at 9 bytes (1+2+2+4); from 7.2 on it takes 13, and the fixed offsets
// below would no longer match. The last one has 1000, the count flag, and no 0100 for more to
// come.
TEST(Reply, OnlyTheLastDoneLacksDoneMore) {
    auto segments = encode_reply(station_reply(), v(0), "M");
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].final);
    const Bytes& b = segments[0].tokens;
    // DONE(MORE) 9 bytes, RETURNSTATUS 5, DONEPROC(MORE) 9, rows, DONE(COUNT).
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 9), hex("FD 0100 0000 00000000"));
    EXPECT_EQ(Bytes(b.begin() + 9, b.begin() + 14), hex("79 00000000"));
    EXPECT_EQ(Bytes(b.begin() + 14, b.begin() + 23), hex("FE 0100 E000 00000000"));
    EXPECT_EQ(Bytes(b.end() - 9, b.end()), hex("FD 1000 C100 01000000"));
}

TEST(Reply, SplitsAtDelayAndStopsAtDisconnect) {
    BatchReply r = station_reply();
    // Position 3 is just after the procedure's Done and before the rows, so the second segment
    // must open with the column metadata.
    r.events.insert(r.events.begin() + 3, Delay{std::chrono::milliseconds(250)});
    auto segments = encode_reply(r, v(4), "M");
    ASSERT_EQ(segments.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<Delay>(segments[0].then));
    EXPECT_EQ(std::get<Delay>(segments[0].then).duration.count(), 250);
    EXPECT_FALSE(segments[0].final);
    EXPECT_TRUE(segments[1].final);
    EXPECT_EQ(segments[1].tokens[0], kTokenColMetadata);

    BatchReply d;
    // The Done after the Disconnect must not be sent. The one before it still says that more is
    // coming, and the segment is not final, so the client sees a reply that breaks off.
    d.events = {Done{}, Disconnect{}, Done{}};
    auto cut = encode_reply(d, v(4), "M");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Disconnect>(cut[0].then));
    EXPECT_FALSE(cut[0].final);
    EXPECT_EQ(cut[0].tokens, hex("FD 0100 0000 0000000000000000"));
}

// The only event is a message, so the encoder has to add the DONE that ends the reply, marked 0200
// because an error came before it. It is 13 bytes long at 7.4.
TEST(Reply, ErrorsSetDoneErrorAndAMissingFinalDoneIsAdded) {
    BatchReply r;
    r.events = {Message::error(102, Severity{15}, State{1}, "Incorrect syntax near 'x'.")};
    auto segments = encode_reply(r, v(4), "M");
    ASSERT_EQ(segments.size(), 1u);
    const Bytes& b = segments[0].tokens;
    EXPECT_EQ(b[0], kTokenError);
    EXPECT_EQ(Bytes(b.end() - 13, b.end()), hex("FD 0200 0000 0000000000000000"));

    BatchReply e;
    // Here the flag comes from the event itself, with no message before it.
    e.events = {Done{Done::Kind::Statement, true, std::nullopt}};
    EXPECT_EQ(encode_reply(e, v(0), "M")[0].tokens, hex("FD 0200 0000 00000000"));
}

// The literals are split before "A" because a hex escape takes every hex digit after it, and \x80A
// would be read as one number.
TEST(Charset, RoundTripsAndReplacesWhatCannotConvert) {
    EXPECT_EQ(text::ucs2_to_utf8(text::utf8_to_ucs2("中文 ok 😀")), "中文 ok 😀");
    EXPECT_EQ(text::ucs2_to_utf8(hex("00D8 4100")), "\xED\xA0\x80" "A");  // lone surrogate, kept
    // The way back matters too: text with half a pair must return to the client unchanged.
    EXPECT_EQ(text::utf8_to_ucs2("\xED\xA0\x80" "A"), hex("00D8 4100"));
    EXPECT_EQ(text::ucs2_to_utf8(hex("41")), "\xEF\xBF\xBD");               // odd byte
    // A byte that is no UTF-8 becomes U+FFFD, FDFF on the wire, and reading goes on with the next
    // character.
    EXPECT_EQ(text::utf8_to_ucs2("\xFF" "A"), hex("FDFF 4100"));
    EXPECT_EQ(text::utf8_to_gbk("测试"), "\xB2\xE2\xCA\xD4");
    EXPECT_EQ(text::gbk_to_utf8("\xB2\xE2\xCA\xD4"), "测试");
    // A lead byte without its second byte gives no result instead of a replacement character, so a
    // caller can tell that the bytes are not GBK.
    EXPECT_FALSE(text::gbk_to_utf8("\xB2"));
    EXPECT_FALSE(text::gbk_to_utf8("\xFF\xFF"));
}

}  // namespace
}  // namespace messim::protocol
