#include "sql/session.h"

#include "sql/batch.h"

namespace messim::sql {

Session::Session(Catalog& catalog, SessionInfo info) : catalog_(catalog) { context_.info = std::move(info); }

Session::~Session() {
    if (context_.trancount == 0) return;
    try {
        catalog_.rollback_transaction();
    } catch (...) {
        // The connection is gone either way; what it left open is undone
        // when its database connection closes.
    }
}

BatchReply Session::run_batch(std::string_view sql_utf8) { return sql::run_batch(sql_utf8, catalog_, context_); }

BatchReply Session::run_rpc(const RpcCall& call) { return sql::run_rpc(call, catalog_, context_); }

BatchReply Session::run_transaction_request(const TransactionRequest& request) {
    return sql::run_transaction_request(request, catalog_, context_);
}

}  // namespace messim::sql
