// The procedures a batch can EXEC, as the batch runner sees them: a
// signature to bind arguments against, and a call that does the work.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"

namespace messim::sql {

struct Parameter {
    std::string name;  // with the @, e.g. "@SN"
    ColumnType type;
    bool output = false;
};

struct Procedure {
    std::string schema = "dbo";
    std::string name;
    std::vector<Parameter> parameters;
    // The parameter that carries the call's result code, for the request log.
    std::optional<std::size_t> result_parameter;

    std::string full_name() const { return schema + "." + name; }
};

// What one call produced.
struct CallOutcome {
    // Sent before the procedure's DONEPROC: delays, messages, a disconnect.
    std::vector<Event> events;
    // Every parameter's value when the procedure returned, in the order of
    // Procedure::parameters; output parameters are copied back from here.
    std::vector<Value> values;
    std::int32_t return_status = 0;
    // The procedure raised an error (its Message is in `events`).
    bool failed = false;
    // The connection is to be dropped: `events` ends with a Disconnect and
    // nothing of the batch is sent after it.
    bool disconnect = false;
    // The call's error ended the session's transaction: it is rolled back
    // (a deadlock's victim, as SQL Server rolls it back).
    bool transaction_rolled_back = false;
};

// What a call may need of the session beside its arguments.
struct CallSession {
    const SessionInfo& info;
    // SET LOCK_TIMEOUT: how long a write waits for a unit that another
    // connection's transaction holds, in milliseconds; -1 as long as it takes.
    std::int64_t lock_timeout_ms = -1;
};

// Thrown by Catalog::commit_transaction when the transaction's writes can't
// be made: the transaction is rolled back, and `message` says why.
struct TransactionAborted : std::runtime_error {
    explicit TransactionAborted(Message m) : std::runtime_error(m.text), message(std::move(m)) {}
    Message message;
};

class Catalog {
public:
    virtual ~Catalog() = default;

    // The procedure `schema`.`name` (compared without regard to letter
    // case; an empty schema means dbo), or nullopt when there is none.
    virtual std::optional<Procedure> find(std::string_view schema, std::string_view name) = 0;

    // True when `name` is a database this server offers. Fast, and never
    // waits (quick requests ask it on the threads that serve sockets).
    virtual bool has_database(std::string_view name) = 0;

    // True when the procedure `schema`.`name` is known only to read: a call
    // of it never waits for a lock or a writer. False when unsure.
    virtual bool only_reads(std::string_view /*schema*/, std::string_view /*name*/) { return false; }

    // Every procedure there is, for the catalog views; each as find()
    // gives it.
    virtual std::vector<Procedure> procedures() = 0;

    // Runs `procedure` with one value per parameter: NULL, an integer for an
    // int parameter, UTF-8 text for a text one. Inside a transaction its
    // writes are the transaction's.
    virtual CallOutcome call(const Procedure& procedure, std::vector<Value> arguments,
                             const CallSession& session) = 0;

    // The session's transaction: what the procedures write between begin
    // and commit is seen by others, and kept, only at commit; rollback
    // undoes it. Called only at the outermost BEGIN, COMMIT and ROLLBACK;
    // commit may throw TransactionAborted.
    virtual void begin_transaction() = 0;
    virtual void commit_transaction() = 0;
    virtual void rollback_transaction() = 0;
};

}  // namespace messim::sql
