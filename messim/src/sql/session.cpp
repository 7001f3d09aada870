#include "sql/session.h"

#include <iterator>

#include "sql/batch.h"
#include "sql/quick_requests.h"
#include "sql/runner.h"
#include "sql/system_procedures.h"
#include "sql/transactions.h"

namespace messim::sql {

Session::Session(Catalog& catalog, SessionInfo info) : catalog_(catalog), login_(std::move(info)) {
    context_.info = login_;
}

Session::~Session() {
    forget_prepared();
    if (context_.trancount == 0) return;
    try {
        catalog_.rollback_transaction();
    } catch (...) {
        // The connection is gone either way; what it left open is undone
        // when its database connection closes.
    }
}

void Session::forget_prepared() {
    std::size_t freed = context_.prepared_bytes;
    context_.prepared.clear();
    context_.prepared_bytes = 0;
    if (freed >= kGiveBackAfterBytes) give_back_freed_memory();
}

BatchReply Session::run_batch(std::string_view sql_utf8) { return sql::run_batch(sql_utf8, catalog_, context_); }

BatchReply Session::run_rpc(const RpcCall& call) { return sql::run_rpc(call, catalog_, context_); }

BatchReply Session::run_rpc(const std::vector<RpcCall>& calls) {
    BatchReply reply;
    for (const RpcCall& call : calls) {
        BatchReply one = run_rpc(call);
        bool dropped = !one.events.empty() && std::holds_alternative<Disconnect>(one.events.back());
        std::move(one.events.begin(), one.events.end(), std::back_inserter(reply.events));
        std::move(one.calls.begin(), one.calls.end(), std::back_inserter(reply.calls));
        if (dropped) break;
    }
    return reply;
}

bool Session::is_quick(std::string_view sql_utf8) { return sql::is_quick(sql_utf8, catalog_, context_); }

bool Session::is_quick(const std::vector<RpcCall>& calls) { return sql::is_quick(calls, catalog_, context_); }

BatchReply Session::run_transaction_request(const TransactionRequest& request) {
    return sql::run_transaction_request(request, catalog_, context_);
}

std::vector<Event> Session::reset(bool keep_transaction) {
    std::vector<Event> told;
    if (!keep_transaction && context_.trancount > 0) {
        // The same rollback as ROLLBACK's, and the same word to the client.
        Runner runner(catalog_, context_);
        runner.end_rolled_back();
        told = std::move(runner.reply().events);
    }
    forget_prepared();
    SessionContext fresh;
    fresh.info = login_;
    // The isolation level outlives a reset: SQL Server's reset keeps it.
    fresh.options.isolation_level = context_.options.isolation_level;
    fresh.trancount = context_.trancount;
    fresh.transaction_name = std::move(context_.transaction_name);
    fresh.descriptor = context_.descriptor;
    // Descriptors are never used twice in a session, whatever it forgets.
    fresh.next_descriptor = context_.next_descriptor;
    context_ = std::move(fresh);
    return told;
}

}  // namespace messim::sql
