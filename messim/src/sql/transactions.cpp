// BEGIN TRAN, COMMIT and ROLLBACK, as statements and as transaction-manager
// requests, counted as SQL Server counts them.
#include "sql/transactions.h"

#include "sql/runner.h"
#include "text/compare.h"

namespace messim::sql {

// Nesting is held in the session's context_.trancount, and the catalog is touched just at the
// outer edges: the first begin opens its transaction, the commit that brings the count to zero
// commits it, and a rollback ends every level at once. A TransactionChange goes out at those same
// edges. A refused commit or rollback reports through fail_statement and returns false with the
// count unchanged. run_transaction_request drives these same methods on a Runner of its own, so
// requests and statements share one count.
bool Runner::begin_transaction(const std::string& name) {
    if (context_.trancount == 0) {
        catalog_.begin_transaction();
        context_.descriptor = context_.next_descriptor++;
        context_.transaction_name = name;
        emit(TransactionChange{TransactionChange::Kind::Begin, context_.descriptor});
    }
    ++context_.trancount;
    return true;
}

bool Runner::commit_transaction(int line) {
    if (context_.trancount == 0) {
        fail_statement(Message::error(3902, Severity{16}, State{1},
                                      "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.", line));
        return false;
    }
    // After two begins, the first commit just lowers the count from 2 to 1; the catalog commits on
    // the second.
    if (--context_.trancount == 0) {
        catalog_.commit_transaction();
        // The event carries the descriptor, so it has to go out before the reset to 0.
        emit(TransactionChange{TransactionChange::Kind::Commit, context_.descriptor});
        context_.descriptor = 0;
    }
    return true;
}

bool Runner::rollback_transaction(const std::string& name, int line) {
    if (context_.trancount == 0) {
        fail_statement(Message::error(3903, Severity{16}, State{1},
                                      "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.",
                                      line));
        return false;
    }
    // Just the outermost begin stores its name, so naming an inner one gives error 6401. An empty
    // name skips the check.
    if (!name.empty() && !text::iequals(name, context_.transaction_name)) {
        fail_statement(
            Message::error(6401, Severity{16}, State{1},
                           "Cannot roll back " + name + ". No transaction or savepoint of that name was found.", line));
        return false;
    }
    context_.trancount = 0;
    catalog_.rollback_transaction();
    emit(TransactionChange{TransactionChange::Kind::Rollback, context_.descriptor});
    context_.descriptor = 0;
    return true;
}

void Runner::begin_implicit_transaction() {
    // Testing for zero keeps each further statement from adding a level.
    if (context_.options.implicit_transactions && context_.trancount == 0) begin_transaction("");
}

BatchReply run_transaction_request(const TransactionRequest& request, Catalog& catalog, SessionContext& context) {
    return guarded([&] {
        Runner runner(catalog, context);
        bool ok = true;
        switch (request.kind) {
            case TransactionRequest::Kind::Begin: ok = runner.begin_transaction(""); break;
            case TransactionRequest::Kind::Commit: ok = runner.commit_transaction(1); break;
            case TransactionRequest::Kind::Rollback: ok = runner.rollback_transaction("", 1); break;
        }
        // After a commit that leaves outer levels open, this begin just raises the count again,
        // with no new descriptor.
        if (ok && request.begin_new && request.kind != TransactionRequest::Kind::Begin) runner.begin_transaction("");
        if (ok) runner.emit(Done{});
        return std::move(runner.reply());
    });
}

}  // namespace messim::sql
