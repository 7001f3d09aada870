// Dates, times and GUIDs in the SQL subset: CAST and CONVERT to and from
// strings in SQL Server's styles, the types a SELECT gives them, their
// comparisons, the clock's functions and NEWID, and the errors SQL Server
// gives where a value doesn't convert.
#include <gtest/gtest.h>

#include "session_helpers.h"

namespace messim::sql {
namespace {

using namespace recording;

struct Shown {
    const char* sql;
    const char* text;
};

// Each value written back as text, so that a case reads as SQL Server's answer.
TEST(Dates, ConvertReadsAndWritesSqlServersStyles) {
    // A datetime counts in 1/300 second: .998 is 299.4 ticks, rounds to 299 and reads .997, while
    // .999 is 299.7, rounds to 300 and carries into second 31. A smalldatetime rounds to the
    // minute, so 13:45:30 reads 1:46PM. Style 127 writes the instant in UTC: 07:00 +08:00 on March
    // 1 is 23:00 on February 29, as 2024 is a leap year. As a number a datetime is days since
    // 1900-01-01: 45350 is 2024-03-01, and 13:00 that day, past noon, rounds up to 45351.
    const Shown cases[] = {
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01 13:45:30.997' AS datetime), 121)", "2024-03-01 13:45:30.997"},
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01 13:45:30.998' AS datetime), 121)", "2024-03-01 13:45:30.997"},
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01 13:45:30.999' AS datetime), 121)", "2024-03-01 13:45:31.000"},
        {"SELECT CAST(CAST('2024-03-01 13:45' AS datetime) AS varchar(30))", "Mar  1 2024  1:45PM"},
        {"SELECT CONVERT(nvarchar(30), CAST('2024-03-01 13:45' AS datetime), 0)", "Mar  1 2024  1:45PM"},
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01 13:45' AS datetime), 100)", "Mar  1 2024  1:45PM"},
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01 13:45:30' AS datetime), 20)", "2024-03-01 13:45:30"},
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01 13:45:30' AS datetime), 120)", "2024-03-01 13:45:30"},
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01 13:45:30' AS datetime), 21)", "2024-03-01 13:45:30.000"},
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01' AS datetime), 23)", "2024-03-01"},
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01' AS datetime), 101)", "03/01/2024"},
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01' AS datetime), 103)", "01/03/2024"},
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01' AS datetime), 112)", "20240301"},
        {"SELECT CONVERT(varchar(30), CAST('2024-03-01 13:45:30.5' AS datetime), 126)", "2024-03-01T13:45:30.500"},
        {"SELECT CONVERT(varchar(40), CAST('2024-03-01 07:00 +08:00' AS datetimeoffset(0)), 127)", "2024-02-29T23:00:00Z"},
        {"SELECT CONVERT(varchar(30), CONVERT(datetime, '01/03/2024', 103), 23)", "2024-03-01"},
        {"SELECT CONVERT(varchar(30), CONVERT(date, '20240301', 112), 23)", "2024-03-01"},
        {"SELECT CAST(CAST('2024-03-01T13:45:30.1234567' AS datetime2) AS nvarchar(40))", "2024-03-01 13:45:30.1234567"},
        {"SELECT CAST(CAST('2024-03-01T13:45:30.1234567' AS datetime2(3)) AS nvarchar(40))", "2024-03-01 13:45:30.123"},
        {"SELECT CAST(CAST('13:45:30.1234567' AS time(0)) AS nvarchar(40))", "13:45:30"},
        {"SELECT CAST(CAST('2024-03-01 13:45:30' AS date) AS nvarchar(40))", "2024-03-01"},
        {"SELECT CAST(CAST('2024-03-01 13:45:30' AS smalldatetime) AS nvarchar(40))", "Mar  1 2024  1:46PM"},
        {"SELECT CAST(CAST('2024-03-01 07:00 +08:00' AS datetimeoffset) AS nvarchar(40))",
         "2024-03-01 07:00:00.0000000 +08:00"},
        {"SELECT CAST(CAST(CAST('2024-03-01 07:00 +08:00' AS datetimeoffset) AS datetime2(0)) AS nvarchar(40))",
         "2024-03-01 07:00:00"},
        {"SELECT CAST(CAST(CAST('13:45' AS time) AS datetime) AS nvarchar(40))", "Jan  1 1900  1:45PM"},
        {"SELECT CAST(CAST(45350 AS datetime) AS nvarchar(40))", "Mar  1 2024 12:00AM"},
        {"SELECT CAST(CAST('2024-03-01 13:00' AS datetime) AS int)", "45351"},
        {"SELECT CAST(CAST('6f9619ff-8b86-d011-b42d-00c04fc964ff' AS uniqueidentifier) AS nvarchar(36))",
         "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {"SELECT CAST(CAST('{6F9619FF-8B86-D011-B42D-00C04FC964FF}' AS uniqueidentifier) AS varchar(40))",
         "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {"SELECT CASE WHEN CAST('2024-03-01' AS date) < '2024-03-02' THEN 'yes' ELSE 'no' END", "yes"},
        {"SELECT CASE WHEN CAST('2024-03-01 08:00 +08:00' AS datetimeoffset) = "
         "CAST('2024-03-01 00:00 +00:00' AS datetimeoffset) THEN 'same instant' ELSE 'no' END",
         "same instant"},
        {"SELECT CASE WHEN CAST('2024-03-01 10:00' AS datetime2) > CAST('2024-03-01 09:59:59.997' AS datetime) "
         "THEN 'yes' ELSE 'no' END",
         "yes"},
        {"SELECT CASE WHEN NEWID() = NEWID() THEN 'same' ELSE 'different' END", "different"},
        {"SELECT CASE WHEN CAST('2024-03-01' AS date) LIKE '2024-03%' THEN 'yes' ELSE 'no' END", "yes"},
        {"SELECT CASE WHEN CURRENT_TIMESTAMP > '2024-01-01' THEN 'after' ELSE 'before' END", "after"},
        {"SELECT CASE WHEN CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier) = "
         "'6f9619ff-8b86-d011-b42d-00c04fc964ff' THEN 'equal' ELSE 'no' END",
         "equal"},
    };
    // A new catalog and session for each statement, so that no case depends on the ones before it.
    for (const Shown& c : cases) {
        SCOPED_TRACE(c.sql);
        RecordingCatalog catalog;
        Session session(catalog, info);
        BatchReply reply = session.run_batch(c.sql);
        // A failure here ends the test and with it the rest of the table, as there would be no
        // cell to read; the EXPECT lines below let the loop go on. The text after << is evaluated
        // on failure alone.
        ASSERT_EQ(errors(reply), std::vector<int>{}) << first_message(reply)->text;
        Value v = cell(reply);
        // A cast to int comes back as a std::int64_t and is compared in decimal, so it can share
        // the table with strings. A NULL is neither, and std::get below throws on it.
        if (const auto* i = std::get_if<std::int64_t>(&v)) {
            EXPECT_EQ(std::to_string(*i), c.text);
        } else {
            EXPECT_EQ(std::get<std::string>(v), c.text);
        }
    }
}

TEST(Dates, EachTypeIsItsColumnsType) {
    // The type is checked as the column reports it, apart from the value. Scale is the number of
    // decimals of a second; types declared without one are expected with 0.
    struct Case {
        const char* sql;
        TypeKind kind;
        int scale;
    };
    // The scale comes from the type and not from the string: '10:00' has no fraction, yet as
    // time(3) it gives 3. The last case shows that a variable's declared scale reaches the column
    // too.
    const Case cases[] = {
        {"SELECT GETDATE()", TypeKind::DateTime, 0},
        {"SELECT GETUTCDATE()", TypeKind::DateTime, 0},
        {"SELECT SYSDATETIME()", TypeKind::DateTime2, 7},
        {"SELECT SYSUTCDATETIME()", TypeKind::DateTime2, 7},
        {"SELECT SYSDATETIMEOFFSET()", TypeKind::DateTimeOffset, 7},
        {"SELECT NEWID()", TypeKind::UniqueIdentifier, 0},
        {"SELECT CAST('2024-03-01' AS date)", TypeKind::Date, 0},
        {"SELECT CAST('10:00' AS time(3))", TypeKind::Time, 3},
        {"SELECT CAST('2024-03-01' AS smalldatetime)", TypeKind::SmallDateTime, 0},
        {"SELECT CONVERT(datetime2(2), '2024-03-01', 23)", TypeKind::DateTime2, 2},
        {"DECLARE @d datetimeoffset(4) = '2024-03-01 10:00 +01:00' SELECT @d", TypeKind::DateTimeOffset, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        RecordingCatalog catalog;
        Session session(catalog, info);
        BatchReply reply = session.run_batch(c.sql);
        const ResultSet* rows = first_rows(reply);
        ASSERT_TRUE(rows) << first_message(reply)->text;
        EXPECT_EQ(rows->columns[0].type.kind, c.kind);
        EXPECT_EQ(rows->columns[0].type.scale, c.scale);
        // The clock and NEWID give other values in each run, so the cell is just checked not to be
        // NULL, which is std::monostate. at() throws where a row is missing, while [] would read
        // past the end.
        EXPECT_FALSE(std::holds_alternative<std::monostate>(rows->rows.at(0).at(0)));
    }
    // A NEWID is a version 4 GUID.
    RecordingCatalog catalog;
    Session session(catalog, info);
    std::string text = std::get<std::string>(cell(session.run_batch("SELECT CAST(NEWID() AS char(36))")));
    ASSERT_EQ(text.size(), 36u);
    // Groups of 8 and 4 digits, each with its hyphen, take indexes 0 to 13, so index 14 is the
    // first digit of the third group, which holds the version. The size is asserted first because
    // a shorter text would be read past its end.
    EXPECT_EQ(text[14], '4');
}

TEST(Dates, WhatDoesntConvertFailsItsStatement) {
    struct Case {
        const char* sql;
        int number;
        const char* text;
    };
    // The number tells which check refused the value. '2023-02-29' is no date at all, as 2023
    // isn't a leap year, and gives 241; '1700-01-01' is one, but lies before 1753, where datetime
    // begins, and gives 242, with the source type named in the text. 529 depends on the pair of
    // types and not on the value. A GUID's text takes 36 characters, so varchar(10) gives 8170 and
    // not a shortened GUID.
    const Case cases[] = {
        {"SELECT CAST('2023-02-29' AS date)", 241, "Conversion failed when converting date and/or time from character string."},
        {"SELECT CAST('soon' AS datetime2)", 241, "Conversion failed when converting date and/or time from character string."},
        {"SELECT CAST('1700-01-01' AS datetime)", 242,
         "The conversion of a varchar data type to a datetime data type resulted in an out-of-range value."},
        {"SELECT CAST(CAST('1700-01-01' AS datetime2) AS datetime)", 242,
         "The conversion of a datetime2 data type to a datetime data type resulted in an out-of-range value."},
        {"SELECT CAST(1 AS date)", 529, "Explicit conversion from data type int to date is not allowed."},
        {"SELECT CAST(CAST('2024-03-01' AS date) AS int)", 529, "Explicit conversion from data type date to int is not allowed."},
        {"SELECT CAST(CAST('10:00' AS time) AS date)", 529, "Explicit conversion from data type time to date is not allowed."},
        {"SELECT CAST('not a guid' AS uniqueidentifier)", 8169,
         "Conversion failed when converting from a character string to uniqueidentifier."},
        {"SELECT CAST(NEWID() AS varchar(10))", 8170, "Insufficient result space to convert uniqueidentifier value to char."},
        {"SELECT CONVERT(varchar(30), GETDATE(), 99)", 281,
         "99 is not a valid style number when converting from datetime to a character string."},
        {"SELECT GETDATE() + 1", 8117, "Operand data type datetime is invalid for add operator."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        expect_statement_error(c.sql, c.number, c.text);
    }
}

// Scales go from 0 to 7, so 8 is the first one past the range. The line number is part of the
// message's text.
TEST(Dates, AScaleOutOfRangeDoesntCompile) {
    RecordingCatalog catalog;
    Session session(catalog, info);
    BatchReply reply = session.run_batch("DECLARE @t time(8)");
    ASSERT_TRUE(first_message(reply));
    EXPECT_EQ(first_message(reply)->number, 1002);
    EXPECT_EQ(first_message(reply)->text, "Line 1: Specified scale 8 is invalid.");
}

// A bound date, as the drivers send one, keeps its type through
// sp_executesql; one declared as text reads as its text.
TEST(Dates, BoundDatesKeepTheirDeclaredType) {
    RpcParameter when;
    when.name = "@P1";
    // The fields are kind, length, precision and scale, so this is datetime2(7).
    when.type = {TypeKind::DateTime2, 0, 0, 7};
    when.value.kind = TypedValue::Kind::Temporal;
    when.value.temporal = when.type;
    // 738945 days after 0001-01-01 is 2024-03-01. The time is in units of 100 ns: 13:45:30 is
    // 49530 seconds, or 495300000000 units, and the fraction .1234567 adds 1234567.
    when.value.moment = Moment{738945, 495301234567, 0};
    RpcParameter id;
    id.name = "@P2";
    id.type = {TypeKind::UniqueIdentifier};
    id.value.kind = TypedValue::Kind::Guid;
    // The length is given because the bytes include a zero, where a string built from the pointer
    // alone would end. They stand in the order of the GUID's text, with no group reversed.
    id.value.text = std::string("\x6f\x96\x19\xff\x8b\x86\xd0\x11\xb4\x2d\x00\xc0\x4f\xc9\x64\xff", 16);
    RecordingCatalog catalog;
    Session session(catalog, info);
    // The statement comes first, then the declaration of its parameters, then the bound values
    // under the names declared there.
    BatchReply reply = session.run_rpc(system_call(
        10, {text("SELECT @P1, @P2, CAST(@P1 AS nvarchar(40)), CAST(@P2 AS nvarchar(36))"),
             text("@P1 datetime2(7), @P2 uniqueidentifier"), when, id}));
    const ResultSet* rows = first_rows(reply);
    ASSERT_TRUE(rows) << first_message(reply)->text;
    EXPECT_EQ(rows->columns[0].type.kind, TypeKind::DateTime2);
    EXPECT_EQ(rows->columns[1].type.kind, TypeKind::UniqueIdentifier);
    EXPECT_EQ(rows->rows[0][0], Value{when.value.moment});
    EXPECT_EQ(rows->rows[0][1], Value{id.value.text});
    EXPECT_EQ(rows->rows[0][2], Value{std::string("2024-03-01 13:45:30.1234567")});
    EXPECT_EQ(rows->rows[0][3], Value{std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF")});

    // The parameter still carries a datetime2 value, but its declaration now says nvarchar(40),
    // and the declaration decides: the cell is a string, with the seven decimals kept.
    BatchReply as_text = session.run_rpc(system_call(10, {text("SELECT @P1"), text("@P1 nvarchar(40)"), when}));
    EXPECT_EQ(cell(as_text), Value{std::string("2024-03-01 13:45:30.1234567")});
}

}  // namespace
}  // namespace messim::sql
