// Faults injected into the two procedures: what one is, the kinds there are,
// and what makes one complete. The Store checks every fault it sets with
// these rules; the command line and the scenario files check with them
// first, to word the problem for their user.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mesdb/procedure_names.h"

namespace messim::mesdb {

// A fault injected into one procedure. Calls read them from memory, and
// again from the database whenever it has changed (also by another process).
struct Fault {
    std::string procedure;  // kGetUnitInfo or kSaveResult
    std::string kind;       // one of kFaultKinds
    std::optional<std::int64_t> delay_ms;
    std::optional<std::int64_t> number;  // error: the SQL error number
    std::optional<std::int64_t> code;    // return: the @RETURN value
    std::optional<std::string> text;     // error, return, malformed: the text
};

// The fault kinds: a delay before the answer, a disconnect after the work
// and before the answer, an error raised, another return code and message,
// a malformed output text, the procedure missing.
inline constexpr std::array<const char*, 6> kFaultKinds = {"delay",  "disconnect", "error",
                                                           "return", "malformed",  "missing"};

// What a fault's numbers may be: a delay up to ten minutes, a return code a
// SQL Server int, and an error number one that a procedure can raise
// (RAISERROR takes message numbers from 13000, THROW from 50000; both up to
// the int's maximum).
constexpr std::int64_t kMaxDelayMs = 600000;
constexpr std::int64_t kMinReturnCode = -2147483648LL;
constexpr std::int64_t kMaxReturnCode = 2147483647LL;
constexpr std::int64_t kMinRaisedError = 13000;
constexpr std::int64_t kMaxRaisedError = 2147483647LL;

// True for one of kFaultKinds (as written, in lower case).
bool is_fault_kind(std::string_view kind);

// The procedure `name` is (kGetUnitInfo or kSaveResult), in any letter case
// and with trailing spaces; nullptr for another name.
const char* known_procedure(std::string_view name);
bool is_procedure_name(std::string_view name);

// A procedure name as a user writes it, with or without "dbo.", in any
// case, as the procedure is named ("uspGetUnitInfo"); other names unchanged.
std::string procedure_name(std::string name);

// What is wrong with `fault`, or empty when it can be set: an unknown
// procedure or kind, a delay without delay_ms, an error without number, a
// return without code, a value out of range.
std::string fault_problem(const Fault& fault);

}  // namespace messim::mesdb
