// The MES call pattern that GetUnitInfo and SaveResult share: one connection
// per call, the station texts in GBK, one batch through the library's own
// parameter substitution, the connection closed exactly once on every path
// after it was opened, and the row handed to process_mes_result.
#pragma once

#include "module/function.h"

namespace qln::mes {

// What sets one MES call apart from the other.
struct StoredProcedure {
    // The batch, with one %s per parameter; only execute_row fills them.
    const char* sql_stmt;
    // The message template of a failed batch, "SQLError: <procedure> Failed: %s".
    const char* failed;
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
