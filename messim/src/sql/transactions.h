// BEGIN, COMMIT or ROLLBACK sent as a transaction-manager request.
#pragma once

#include "backend.h"
#include "sql/procedure.h"
#include "sql/session.h"

namespace messim::sql {

BatchReply run_transaction_request(const TransactionRequest& request, Catalog& catalog, SessionContext& context);

}  // namespace messim::sql
