// Which requests are known, before they run, to finish at once: small,
// outside a transaction, and made only of statements that read (SET,
// DECLARE, USE, a SELECT of no view, EXEC of a procedure the catalog says only
// reads). Such a request never waits for a lock, for SQLite's writer or for
// anything another connection holds, so the TDS side may run it on the
// thread that serves the sockets. Anything else, or anything unsure, is not
// quick.
#pragma once

#include <string_view>
#include <vector>

#include "backend.h"
#include "sql/procedure.h"
#include "sql/session.h"

namespace messim::sql {

// What a quick request may be at most: the characters of a batch, the
// calls of an RPC request, and the parameters of all its calls.
inline constexpr std::size_t kQuickBatchChars = 4096;
inline constexpr std::size_t kQuickCalls = 4;
inline constexpr std::size_t kQuickParameters = 32;

bool is_quick(std::string_view sql_utf8, Catalog& catalog, const SessionContext& context);
bool is_quick(const std::vector<RpcCall>& calls, Catalog& catalog, const SessionContext& context);

}  // namespace messim::sql
