// The session options a SET statement changes, and what the three that
// decide whether statements run (FMTONLY, NOEXEC, PARSEONLY) let each
// statement do, as SQL Server honours them.
#pragma once

#include "sql/ast.h"

namespace messim::sql {

struct SessionOptions {
    bool implicit_transactions = false;  // IMPLICIT_TRANSACTIONS, and ANSI_DEFAULTS which sets it
    bool fmtonly = false;                // FMTONLY: result sets' columns only
    bool noexec = false;                 // NOEXEC: compiled, not run
    bool parseonly = false;              // PARSEONLY: parsed, not even compiled
    // TRANSACTION ISOLATION LEVEL, numbered as sys.dm_exec_sessions numbers
    // it: 1 READ UNCOMMITTED, 2 READ COMMITTED (the default), 3 REPEATABLE
    // READ, 4 SERIALIZABLE, 5 SNAPSHOT. Kept and reported only: it changes
    // nothing of how the MES database runs transactions.
    int isolation_level = 2;
};

enum class RunMode {
    Run,       // as usual
    Describe,  // under FMTONLY: a SELECT answers its columns with no rows; nothing is assigned, written or called
    Skip,      // under NOEXEC or PARSEONLY: nothing runs and nothing is sent for it
};

// What `statement` does under `options`. The SET that turns NOEXEC or
// PARSEONLY off runs under them, and every SET runs under FMTONLY (FMTONLY
// OFF among them).
RunMode run_mode(const Statement& statement, const SessionOptions& options);

// The options `s` turns on or off; the others it names change nothing here.
void apply(const SetOption& s, SessionOptions& options);

// True for a SET of PARSEONLY: it takes effect where the batch is parsed,
// so even where an IF passes over it.
bool sets_parseonly(const Statement& statement);

}  // namespace messim::sql
