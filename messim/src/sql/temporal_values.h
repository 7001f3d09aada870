// SQL Server's conversions to and from its date and time types and
// uniqueidentifier: strings read and written in CONVERT's styles, numbers
// as datetime's days since 1900, each with the error SQL Server gives where
// a value doesn't convert (241, 242, 281, 529, 8169, 8170).
#pragma once

#include <optional>
#include <string>

#include "sql/values.h"

namespace messim::sql {

// `s` as a value of the date or time type `type`, a string read in `style`.
Converted to_temporal(const Scalar& s, ColumnType type, int line, std::optional<int> style);

// `s` as a uniqueidentifier.
Converted to_guid(const Scalar& s, int line);

// The text of a date, time or GUID scalar in `style`, for a text of
// `length` characters (a GUID needs 36), or the error SQL Server gives.
struct Written {
    std::string text;
    std::optional<Message> failure;
};
Written temporal_text(const Scalar& s, std::optional<int> style, int length, int line);

// A datetime or smalldatetime as a number of days since 1900-01-01 (with
// the time as a fraction of a day), or the error for the other date and
// time types and GUIDs, which don't convert to numbers.
struct AsNumber {
    double days = 0;
    std::optional<Message> failure;
};
AsNumber temporal_number(const Scalar& s, const char* target, int line);

// The order of two values where one is a date, time or GUID, the other
// converted to its type first (a string read, as SQL Server reads it);
// nullopt when the other doesn't convert.
std::optional<int> temporal_order(const Scalar& a, const Scalar& b);

// A GUID's 16 bytes (in the order of its text) as text: 36 characters, upper case.
std::string guid_text(const std::string& bytes);

// The bytes of a GUID as uniqueidentifier stores them (the first three
// groups little-endian), from the order of its text, and back.
std::string guid_storage_order(const std::string& bytes);

}  // namespace messim::sql
