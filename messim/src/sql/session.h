// A connection's side of the SQL subset: what it keeps from one request to
// the next (its transaction count, its prepared statements, its session
// options), and the three kinds of request it answers: SQL batches, remote
// procedure calls and transaction-manager requests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backend.h"
#include "sql/ast.h"
#include "sql/prepared_memory.h"
#include "sql/procedure.h"
#include "sql/session_options.h"

namespace messim::sql {

// A statement kept by sp_prepare or sp_prepexec, parsed, with its
// parameters (or a procedure's name, kept by sp_prepexecrpc), run again by
// sp_execute.
struct Prepared {
    std::vector<Predeclared> parameters;
    Batch batch;
    std::string procedure;  // set for sp_prepexecrpc
    PreparedCharge charge;  // what it holds, against the budgets
};

struct SessionContext {
    SessionInfo info;
    int trancount = 0;                // @@TRANCOUNT
    std::string transaction_name;     // of the outermost BEGIN TRAN
    SessionOptions options;           // what SET keeps
    std::uint64_t descriptor = 0;     // the open transaction's, for the client
    std::uint64_t next_descriptor = 1;
    std::map<std::int32_t, Prepared> prepared;
    std::size_t prepared_bytes = 0;   // their charges' sum
    std::int32_t next_handle = 1;
};

class Session final : public BackendSession {
public:
    // `catalog` must outlive the session.
    Session(Catalog& catalog, SessionInfo info);
    // Rolls back an open transaction.
    ~Session() override;

    BatchReply run_batch(std::string_view sql_utf8) override;
    BatchReply run_rpc(const std::vector<RpcCall>& calls) override;
    BatchReply run_rpc(const RpcCall& call);
    BatchReply run_transaction_request(const TransactionRequest& request) override;
    std::vector<Event> reset(bool keep_transaction) override;
    bool is_quick(std::string_view sql_utf8) override;
    bool is_quick(const std::vector<RpcCall>& calls) override;

    const SessionContext& context() const { return context_; }

private:
    // Drops the prepared statements and their charges.
    void forget_prepared();

    Catalog& catalog_;
    const SessionInfo login_;  // as the login made it, for reset()
    SessionContext context_;
};

}  // namespace messim::sql
