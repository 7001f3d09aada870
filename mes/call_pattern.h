// The MES call pattern that GetUnitInfo and SaveResult share: one connection
// per call, the station texts in GBK, one batch through the library's own
// parameter substitution, the connection closed exactly once on every path
// after it was opened, and the row handed to process_mes_result.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

#include "module/function.h"

namespace qln::mes {

// The parameters of the MES calls, in order: GetUnitInfo takes the first
// eight, SaveResult all ten. Every position in the calls is found in this one
// list, by name, when the code is compiled.
inline constexpr const char* kMesCallParams[] = {
    "server",    "user",     "password",  "database", "serial_number",
    "procedure", "employee", "line_name", "result",   "error_no"};

// The position of a parameter of the MES calls (a misspelt name does not compile).
consteval std::size_t arg(std::string_view param) {
    for (std::size_t i = 0; i < std::size(kMesCallParams); ++i)
        if (param == kMesCallParams[i]) return i;
    throw "not a parameter of the MES calls";
}

inline constexpr std::span<const char* const> kGetUnitInfoParams{kMesCallParams, arg("line_name") + 1};
inline constexpr std::span<const char* const> kSaveResultParams{kMesCallParams};

// What sets one MES call apart from the other.
struct StoredProcedure {
    // The batch, with one %s per parameter; only execute_row fills them.
    const char* sql_stmt;
    // The message template of a failed batch, "SQLError: <procedure> Failed: %s".
    const char* failure_template;
    // The parameters after the four shared ones, as a tuple (empty for none).
    // Made after the station texts are encoded and before anything is sent;
    // whatever it raises leaves the call unchanged, after the close.
    Ref (*more_params)(const Frame&);
};

// Runs the pattern for a call whose first eight arguments are server, user,
// password, database, serial_number, procedure, employee, line_name, and
// returns what process_mes_result returns for the row. A failure to connect
// or to run the batch (an Exception) is raised as IOError with the failure as
// its context; anything else (a station text that GBK can't hold included,
// after the connection was closed), and whatever process_mes_result raises,
// passes through unchanged.
Ref call_procedure(const Frame& c, const StoredProcedure& usp);

}  // namespace qln::mes
