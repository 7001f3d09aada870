// The statement runner, as the batch, the transaction requests and the
// system procedures share it: it walks parsed statements, keeps the batch's
// variables, binds a call's arguments to the procedure's parameters and
// counts transactions, emitting the token events SQL Server sends. Internal
// to messim_sql; the requests' entry points are in batch.h,
// transactions.h and system_procedures.h.
//   batch.cpp         the statements and their expressions
//   binding.cpp       a call's arguments bound, its outputs taken back
//   transactions.cpp  BEGIN, COMMIT and ROLLBACK counted
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sql/ast.h"
#include "sql/procedure.h"
#include "sql/session.h"
#include "sql/values.h"
#include "text/compare.h"

namespace messim::sql {

struct Variable {
    std::string name;
    ColumnType type;
    Value value;
};

// One argument of a procedure call, from an EXEC or from an RPC.
struct Argument {
    std::optional<std::string> parameter;  // @name of `@name = value`
    std::optional<Scalar> value;           // empty for DEFAULT
    bool output = false;
    std::string shown;                     // for the log, when output
};

// What a call gave back, for the caller to copy out.
struct CallResult {
    Procedure procedure;
    std::vector<const Argument*> bound;  // per procedure parameter
    CallOutcome outcome;
};

// One OUTPUT argument's value, converted to the type the caller holds it in.
struct OutputValue {
    std::size_t argument;  // index into the call's arguments
    Value value;
};

// A call's OUTPUT arguments in parameter order, up to the first whose value
// doesn't convert (then `failure` holds its error).
struct CopyBack {
    std::vector<OutputValue> values;
    std::optional<Message> failure;
};

class Runner {
public:
    Runner(Catalog& catalog, SessionContext& context) : catalog_(catalog), context_(context) {}

    // Runs a parsed batch; `parameters` are the variables it has without
    // declaring them, with their values.
    BatchReply run(const Batch& batch, const std::vector<Variable>& parameters = {});

    bool stopped() const { return stopped_; }
    const Value* value_of(const std::string& name) const;
    BatchReply& reply() { return reply_; }

    // A procedure called by name with typed arguments: binds them, runs it,
    // and sends what it sent and its RETURNSTATUS; nullopt when it failed
    // before it ran or dropped the connection (then all is sent).
    std::optional<CallResult> call(const std::vector<std::string>& name_parts, const std::vector<Argument>& arguments,
                                   int line);

    void emit(Event e) { reply_.events.push_back(std::move(e)); }
    void fail_statement(Message m) {
        emit(std::move(m));
        emit(Done{Done::Kind::Statement, true, std::nullopt});
    }

    // BEGIN TRAN, COMMIT and ROLLBACK as SQL Server counts them: only the
    // outermost BEGIN and COMMIT and any ROLLBACK reach the data.
    bool begin_transaction(const std::string& name);
    bool commit_transaction(int line);
    bool rollback_transaction(const std::string& name, int line);

private:
    // With IMPLICIT_TRANSACTIONS ON, a statement that touches the data
    // opens a transaction that stays open until COMMIT or ROLLBACK.
    void begin_implicit_transaction();

    Variable& variable(const std::string& name) { return variables_.at(text::lower(name)); }

    // Thrown by evaluation for a statement that fails; caught per statement.
    struct Abort {
        Message message;
    };

    Scalar system_variable(const SystemVariable& v);
    Scalar function(const FunctionCall& f);
    Scalar evaluate(const Expr& e);
    // evaluate(), with a failure sent as the statement's error.
    std::optional<Scalar> evaluate_or_fail(const Expr& e);
    // Stores `s` in a variable; false (with the error sent) when it doesn't convert.
    bool assign(Variable& v, const Scalar& s, int line);

    void step(const SetOption& s);
    void step(const Use& u);
    void step(const SetVariable& s);
    void step(const Declare& d);
    void step(const TransactionStatement& t);
    void step(const If& c);
    void step(const Select& s);
    void step(const Exec& e);
    void step(const Denied& d);
    void select_from_view(const Select& s);
    // A SELECT's answer and its DONE; under FMTONLY its columns only.
    void answer(ResultSet result);

    Catalog& catalog_;
    SessionContext& context_;
    std::map<std::string, Variable> variables_;
    BatchReply reply_;
    bool stopped_ = false;
    bool skip_next_ = false;
};

// The OUTPUT arguments of a call that ran, each converted from its
// parameter's type to `type_of(argument index)`.
template <typename TypeOf>
CopyBack copy_back(const CallResult& result, const std::vector<Argument>& arguments, TypeOf&& type_of, int line) {
    CopyBack out;
    const Procedure& proc = result.procedure;
    for (std::size_t i = 0; i < proc.parameters.size() && i < result.outcome.values.size(); ++i) {
        const Argument* arg = result.bound[i];
        if (!arg->output) continue;
        const auto index = static_cast<std::size_t>(arg - arguments.data());
        Converted c = convert(from_value(result.outcome.values[i], proc.parameters[i].type), type_of(index), line);
        if (c.failure) {
            out.failure = std::move(c.failure);
            break;
        }
        out.values.push_back(OutputValue{index, std::move(c.value)});
    }
    return out;
}

// A reply of one failed statement.
BatchReply failed(const Message& m);
BatchReply compile_error(const ParseError& e);

// Error 911, for USE and for a call naming a database.
Message no_such_database(const std::string& database, int line);

// Runs `body` and turns a fault below (the database, memory) into the
// error that fails the request; the session stays.
template <typename Body>
BatchReply guarded(Body&& body) {
    try {
        return body();
    } catch (const std::exception&) {
        return failed(Message::error(50000, Severity{16}, State{1}, "The server could not run the batch.", 1));
    }
}

}  // namespace messim::sql
