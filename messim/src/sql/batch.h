// Runs SQL batches of the T-SQL subset that stations and drivers send,
// producing the events SQL Server sends for them.
#pragma once

#include <string_view>

#include "backend.h"
#include "sql/procedure.h"
#include "sql/session.h"

namespace messim::sql {

// Parses and runs `sql` (UTF-8). Never throws for bad SQL: a batch that
// doesn't compile yields its error and a DONE with the error flag; a
// statement that fails at run time yields its error and the batch goes on,
// as in SQL Server. Variables live for the batch only.
BatchReply run_batch(std::string_view sql, Catalog& catalog, SessionContext& context);

// The same in a session of its own, for callers that keep none.
BatchReply run_batch(std::string_view sql, Catalog& catalog, const SessionInfo& session);

}  // namespace messim::sql
