// The batch runner: walks the parsed statements, keeps the batch's
// variables, binds EXEC arguments to the procedure's parameters with SQL
// Server's conversions, and emits the token events SQL Server sends; and the
// RPC runner, which answers remote procedure calls with it.
#include <algorithm>
#include <exception>
#include <limits>
#include <map>

#include "sql/ast.h"
#include "sql/batch.h"
#include "sql/parse_cache.h"
#include "sql/server_facts.h"
#include "sql/session.h"
#include "sql/token.h"
#include "sql/values.h"

namespace messim::sql {
namespace {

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

class Runner {
public:
    Runner(Catalog& catalog, SessionContext& context) : catalog_(catalog), context_(context) {}

    // Runs a parsed batch; `parameters` are the variables it has without
    // declaring them, with their values.
    BatchReply run(const Batch& batch, const std::vector<Variable>& parameters = {}) {
        for (const Variable& v : parameters) variables_[lower(v.name)] = v;
        for (const Statement& statement : batch.statements) {
            if (skip_next_) {
                skip_next_ = false;
                continue;
            }
            std::visit([this](const auto& s) { step(s); }, statement);
            if (stopped_) return std::move(reply_);
        }
        if (reply_.events.empty() || !std::holds_alternative<Done>(reply_.events.back())) {
            reply_.events.push_back(Done{});
        }
        return std::move(reply_);
    }

    bool stopped() const { return stopped_; }
    const Value* value_of(const std::string& name) const {
        auto it = variables_.find(lower(name));
        return it == variables_.end() ? nullptr : &it->second.value;
    }
    BatchReply& reply() { return reply_; }

    // A procedure called by name with typed arguments: binds them, runs it,
    // and sends what it sent and its RETURNSTATUS; nullopt when it failed
    // before it ran or dropped the connection (then all is sent).
    std::optional<CallResult> call(const std::vector<std::string>& name_parts, const std::vector<Argument>& arguments,
                                   int line) {
        const std::string& proc_name = name_parts.back();
        std::string schema = name_parts.size() >= 2 ? name_parts[name_parts.size() - 2] : "";
        std::string database = name_parts.size() >= 3 ? name_parts[0] : "";
        std::string written;
        for (std::size_t i = 0; i < name_parts.size(); ++i) written += (i ? "." : "") + name_parts[i];

        if (!database.empty() && !catalog_.has_database(database)) {
            fail_statement(error(911, 16, 1,
                                 "Database '" + database + "' does not exist. Make sure that the name is entered correctly.",
                                 line));
            return std::nullopt;
        }
        std::optional<Procedure> found = catalog_.find(schema, proc_name);
        if (!found) {
            reply_.calls.push_back(ProcCall{written, {}, std::nullopt});
            fail_statement(error(2812, 16, 62, "Could not find stored procedure '" + written + "'.", line));
            return std::nullopt;
        }
        CallResult result{*found, {}, {}};
        const Procedure& proc = result.procedure;
        const std::size_t n = proc.parameters.size();

        // Bind: positional arguments first, then `@name = value` ones.
        std::vector<const Argument*>& bound = result.bound;
        bound.assign(n, nullptr);
        std::size_t position = 0;
        bool named_seen = false;
        std::size_t ordinal = 0;
        for (const Argument& arg : arguments) {
            ++ordinal;
            if (arg.parameter) {
                named_seen = true;
                auto it = std::find_if(proc.parameters.begin(), proc.parameters.end(),
                                       [&](const Parameter& p) { return iequals(p.name, *arg.parameter); });
                if (it == proc.parameters.end()) {
                    fail_statement(error(8145, 16, 1, *arg.parameter + " is not a parameter for procedure " + proc.name + ".",
                                         0, proc.name));
                    return std::nullopt;
                }
                std::size_t index = static_cast<std::size_t>(it - proc.parameters.begin());
                if (bound[index]) {
                    fail_statement(error(8143, 16, 1, "Parameter '" + it->name + "' was supplied multiple times.", 0,
                                         proc.name));
                    return std::nullopt;
                }
                bound[index] = &arg;
            } else {
                if (named_seen) {
                    fail_statement(error(119, 15, 1,
                                         "Must pass parameter number " + std::to_string(ordinal) +
                                             " and subsequent parameters as '@name = value'. After the form '@name = "
                                             "value' has been used, all subsequent parameters must be passed in the form "
                                             "'@name = value'.",
                                         line));
                    return std::nullopt;
                }
                if (position >= n) {
                    fail_statement(error(8144, 16, 2,
                                         "Procedure or function " + proc.name + " has too many arguments specified.", 0,
                                         proc.name));
                    return std::nullopt;
                }
                bound[position++] = &arg;
            }
        }

        std::vector<Value> values(n);
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < n; ++i) {
            const Parameter& p = proc.parameters[i];
            const Argument* arg = bound[i];
            if (!arg || !arg->value) {
                fail_statement(error(201, 16, 4,
                                     "Procedure or function '" + proc.name + "' expects parameter '" + p.name +
                                         "', which was not supplied.",
                                     0, proc.name));
                return std::nullopt;
            }
            if (arg->output && !p.output) {
                fail_statement(error(8162, 16, 2,
                                     "The formal parameter \"" + p.name +
                                         "\" was not declared as an OUTPUT parameter, but the actual parameter passed in "
                                         "requested output.",
                                     0, proc.name));
                return std::nullopt;
            }
            Converted c = convert(*arg->value, p.type, line);
            if (c.failure) {
                c.failure->procedure = proc.name;
                fail_statement(std::move(*c.failure));
                return std::nullopt;
            }
            values[i] = std::move(c.value);
            shown.push_back(arg->output ? arg->shown + " OUT" : printable(values[i]));
        }

        begin_implicit_transaction();
        result.outcome = catalog_.call(proc, values, context_.info);
        CallOutcome& outcome = result.outcome;
        ProcCall logged{proc.full_name(), std::move(shown), std::nullopt};
        if (proc.result_parameter && *proc.result_parameter < outcome.values.size()) {
            if (const auto* code = std::get_if<std::int64_t>(&outcome.values[*proc.result_parameter])) {
                logged.return_code = static_cast<int>(*code);
            }
        }
        reply_.calls.push_back(std::move(logged));
        for (Event& ev : outcome.events) emit(std::move(ev));
        outcome.events.clear();
        if (outcome.disconnect) {
            if (reply_.events.empty() || !std::holds_alternative<Disconnect>(reply_.events.back())) emit(Disconnect{});
            stopped_ = true;
            return std::nullopt;
        }
        if (outcome.failed) {
            emit(ReturnStatus{outcome.return_status});
            emit(Done{Done::Kind::Proc, true, std::nullopt});
            return std::nullopt;
        }
        emit(Done{Done::Kind::InProc, false, std::nullopt});
        emit(ReturnStatus{outcome.return_status});
        return result;
    }

    void emit(Event e) { reply_.events.push_back(std::move(e)); }
    void fail_statement(Message m) {
        emit(std::move(m));
        emit(Done{Done::Kind::Statement, true, std::nullopt});
    }

    // BEGIN TRAN, COMMIT and ROLLBACK as SQL Server counts them: only the
    // outermost BEGIN and COMMIT and any ROLLBACK reach the data.
    bool begin_transaction(const std::string& name) {
        if (context_.trancount == 0) {
            catalog_.begin_transaction();
            context_.descriptor = context_.next_descriptor++;
            context_.transaction_name = name;
            emit(TransactionChange{TransactionChange::Kind::Begin, context_.descriptor});
        }
        ++context_.trancount;
        return true;
    }
    bool commit_transaction(int line) {
        if (context_.trancount == 0) {
            fail_statement(error(3902, 16, 1, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.",
                                 line));
            return false;
        }
        if (--context_.trancount == 0) {
            catalog_.commit_transaction();
            emit(TransactionChange{TransactionChange::Kind::Commit, context_.descriptor});
            context_.descriptor = 0;
        }
        return true;
    }
    bool rollback_transaction(const std::string& name, int line) {
        if (context_.trancount == 0) {
            fail_statement(error(3903, 16, 1,
                                 "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.", line));
            return false;
        }
        if (!name.empty() && !iequals(name, context_.transaction_name)) {
            fail_statement(error(6401, 16, 1,
                                 "Cannot roll back " + name + ". No transaction or savepoint of that name was found.",
                                 line));
            return false;
        }
        context_.trancount = 0;
        catalog_.rollback_transaction();
        emit(TransactionChange{TransactionChange::Kind::Rollback, context_.descriptor});
        context_.descriptor = 0;
        return true;
    }

private:
    // With IMPLICIT_TRANSACTIONS ON, a statement that touches the data
    // opens a transaction that stays open until COMMIT or ROLLBACK.
    void begin_implicit_transaction() {
        if (context_.implicit_transactions && context_.trancount == 0) begin_transaction("");
    }

    Variable& variable(const std::string& name) { return variables_.at(lower(name)); }

    Scalar system_variable(const SystemVariable& v) {
        if (auto value = sql::system_variable(v.name.substr(2), context_)) return *value;
        throw Abort{error(137, 15, 2, "Must declare the scalar variable \"" + v.name + "\".", v.line)};
    }

    Scalar function(const FunctionCall& f) {
        if (auto value = builtin_function(f.name, f.arguments, context_)) return *value;
        throw Abort{error(195, 15, 10, "'" + f.name + "' is not a recognized built-in function name.", f.line)};
    }

    // Thrown by evaluation for a statement that fails; caught per statement.
    struct Abort {
        Message message;
    };

    Scalar evaluate(const Expr& e) {
        if (const auto* lit = std::get_if<Literal>(&e)) return from_literal(*lit);
        if (const auto* sys = std::get_if<SystemVariable>(&e)) return system_variable(*sys);
        if (const auto* call = std::get_if<FunctionCall>(&e)) return function(*call);
        const Variable& v = variable(std::get<VariableRef>(e).name);
        return from_value(v.value, v.type);
    }

    // evaluate(), with a failure sent as the statement's error.
    std::optional<Scalar> evaluate_or_fail(const Expr& e) {
        try {
            return evaluate(e);
        } catch (Abort& abort) {
            fail_statement(std::move(abort.message));
            return std::nullopt;
        }
    }

    // Stores `s` in a variable; false (with the error sent) when it doesn't convert.
    bool assign(Variable& v, const Scalar& s, int line) {
        Converted c = convert(s, v.type, line);
        if (c.failure) {
            fail_statement(std::move(*c.failure));
            return false;
        }
        v.value = std::move(c.value);
        return true;
    }

    void step(const SetOption& s) {
        for (const std::string& option : s.options) {
            if (iequals(option, "IMPLICIT_TRANSACTIONS") || iequals(option, "ANSI_DEFAULTS")) {
                context_.implicit_transactions = s.on;
            }
        }
        emit(Done{});
    }

    void step(const Use& u) {
        if (!catalog_.has_database(u.database)) {
            fail_statement(error(911, 16, 1,
                                 "Database '" + u.database + "' does not exist. Make sure that the name is entered correctly.",
                                 u.line));
            return;
        }
        emit(Done{});
    }

    void step(const SetVariable& s) {
        auto value = evaluate_or_fail(s.value);
        if (value && assign(variable(s.name), *value, s.line)) emit(Done{});
    }

    void step(const Declare& d) {
        for (const Declaration& item : d.variables) {
            Variable& v = variables_[lower(item.name)];
            v.name = item.name;
            v.type = item.type;
            v.value = std::monostate{};
            if (!item.initial) continue;
            auto value = evaluate_or_fail(*item.initial);
            if (!value || !assign(v, *value, item.line)) return;
        }
    }

    void step(const TransactionStatement& t) {
        bool ok = false;
        switch (t.kind) {
            case TransactionStatement::Kind::Begin: ok = begin_transaction(t.name); break;
            case TransactionStatement::Kind::Commit: ok = commit_transaction(t.line); break;
            case TransactionStatement::Kind::Rollback: ok = rollback_transaction(t.name, t.line); break;
        }
        if (ok) emit(Done{});
    }

    void step(const If& c) {
        auto left = evaluate_or_fail(c.left);
        if (!left) return;
        auto right = evaluate_or_fail(c.right);
        if (!right) return;
        skip_next_ = !compare(*left, c.op, *right);
    }

    void step(const Select& s) {
        ResultSet result;
        std::vector<Value> row;
        for (const SelectItem& item : s.items) {
            Column column;
            column.name = item.alias;
            Value value;
            const auto* ref = std::get_if<VariableRef>(&item.value);
            if (ref && !item.cast) {
                const Variable& v = variable(ref->name);
                column.type = v.type;
                value = v.value;
            } else {
                auto scalar = evaluate_or_fail(item.value);
                if (!scalar) return;
                column.type = item.cast ? *item.cast : column_type_of(*scalar);
                Converted c = convert(*scalar, column.type, s.line);
                if (c.failure) {
                    fail_statement(std::move(*c.failure));
                    return;
                }
                value = std::move(c.value);
            }
            result.columns.push_back(std::move(column));
            row.push_back(std::move(value));
        }
        result.rows.push_back(std::move(row));
        emit(std::move(result));
        emit(Done{Done::Kind::Statement, false, 1});
    }

    void step(const Exec& e) {
        if (is_datatype_info(e.name_parts)) {
            std::optional<std::int64_t> data_type;
            if (!e.arguments.empty() && e.arguments[0].value) {
                auto value = evaluate_or_fail(*e.arguments[0].value);
                if (!value) return;
                if (value->kind == Scalar::Kind::Int) data_type = value->integer;
            }
            ResultSet types = datatype_info(data_type);
            std::uint64_t count = types.rows.size();
            emit(std::move(types));
            emit(Done{Done::Kind::InProc, false, count});
            emit(ReturnStatus{0});
            emit(Done{Done::Kind::Proc, false, std::nullopt});
            return;
        }
        std::vector<Argument> arguments;
        for (const ExecArgument& a : e.arguments) {
            Argument arg;
            arg.parameter = a.parameter;
            arg.output = a.output;
            if (a.value) {
                auto value = evaluate_or_fail(*a.value);
                if (!value) return;
                arg.value = std::move(*value);
                if (a.output) arg.shown = std::get<VariableRef>(*a.value).name;
            }
            arguments.push_back(std::move(arg));
        }
        std::optional<CallResult> result = call(e.name_parts, arguments, e.line);
        if (!result) return;
        const Procedure& proc = result->procedure;
        // Copy the output parameters back into the caller's variables.
        std::optional<Message> copy_failure;
        for (std::size_t i = 0; i < proc.parameters.size() && i < result->outcome.values.size(); ++i) {
            const Argument* arg = result->bound[i];
            if (!arg->output) continue;
            const ExecArgument& written = e.arguments[static_cast<std::size_t>(arg - arguments.data())];
            Variable& v = variable(std::get<VariableRef>(*written.value).name);
            Converted c = convert(from_value(result->outcome.values[i], proc.parameters[i].type), v.type, e.line);
            if (c.failure) {
                copy_failure = std::move(c.failure);
                break;
            }
            v.value = std::move(c.value);
        }
        if (e.status_variable) variable(*e.status_variable).value = std::int64_t{result->outcome.return_status};
        if (copy_failure) {
            emit(std::move(*copy_failure));
            emit(Done{Done::Kind::Proc, true, std::nullopt});
            return;
        }
        emit(Done{Done::Kind::Proc, false, std::nullopt});
    }

    Catalog& catalog_;
    SessionContext& context_;
    std::map<std::string, Variable> variables_;
    BatchReply reply_;
    bool stopped_ = false;
    bool skip_next_ = false;
};

BatchReply failed(const Message& m) {
    BatchReply reply;
    reply.events.push_back(m);
    reply.events.push_back(Done{Done::Kind::Statement, true, std::nullopt});
    return reply;
}

BatchReply compile_error(const ParseError& e) {
    return failed(error(e.number, e.severity, e.state, e.text, e.line));
}

// Runs `body` and turns a fault below (the database, memory) into the
// error that fails the request; the session stays.
template <typename Body>
BatchReply guarded(Body&& body) {
    try {
        return body();
    } catch (const std::exception&) {
        return failed(error(50000, 16, 1, "The server could not run the batch.", 1));
    }
}

// ---- remote procedure calls ---------------------------------------------

// Prepared statements one connection may keep at once.
constexpr std::size_t kMaxPrepared = 10000;

enum SystemProcedure : std::uint16_t {
    kExecuteSql = 10,
    kPrepare = 11,
    kExecute = 12,
    kPrepExec = 13,
    kPrepExecRpc = 14,
    kUnprepare = 15,
};

// A system procedure named rather than numbered, as some drivers send it.
std::uint16_t system_procedure_id(const std::vector<std::string>& parts) {
    if (parts.empty() || parts.size() > 2) return 0;
    if (parts.size() == 2 && !iequals(parts[0], "sys") && !iequals(parts[0], "dbo")) return 0;
    static const std::pair<const char*, std::uint16_t> names[] = {
        {"sp_executesql", kExecuteSql}, {"sp_prepare", kPrepare},         {"sp_execute", kExecute},
        {"sp_prepexec", kPrepExec},     {"sp_prepexecrpc", kPrepExecRpc}, {"sp_unprepare", kUnprepare},
    };
    for (const auto& [name, id] : names) {
        if (iequals(parts.back(), name)) return id;
    }
    return 0;
}

Message rpc_error(int number, std::string text) { return error(number, 16, 1, std::move(text), 1); }

std::optional<std::int64_t> integer_of(const RpcParameter& p) {
    if (p.value.kind == TypedValue::Kind::Int) return p.value.integer;
    return std::nullopt;
}

std::optional<std::string> text_of(const RpcParameter& p) {
    if (p.value.kind == TypedValue::Kind::Text) return p.value.text;
    return std::nullopt;
}

class RpcRunner {
public:
    RpcRunner(Catalog& catalog, SessionContext& context) : catalog_(catalog), context_(context) {}

    BatchReply run(const RpcCall& call) {
        std::uint16_t id = call.procedure_id;
        std::vector<std::string> parts;
        if (id == 0) {
            parts = parse_name(call.procedure);
            if (parts.empty() || parts.size() > 3) {
                return done(failed(rpc_error(2812, "Could not find stored procedure '" + call.procedure + "'.")));
            }
            id = system_procedure_id(parts);
        }
        const auto& p = call.parameters;
        switch (id) {
            case kExecuteSql: {
                if (p.empty() || !text_of(p[0])) return bad_parameter("@stmt", "ntext/nchar/nvarchar");
                std::size_t first_value = p.size() > 1 ? 2 : 1;
                auto compiled = compile(first_value == 2 ? text_of(p[1]).value_or("") : "", *text_of(p[0]));
                if (auto* failure = std::get_if<BatchReply>(&compiled)) return std::move(*failure);
                return run_statement(std::get<Prepared>(compiled), p, first_value, std::nullopt);
            }
            case kPrepare:
            case kPrepExec: {
                if (p.size() < 3 || !text_of(p[2])) return bad_parameter("@stmt", "ntext/nchar/nvarchar");
                auto compiled = compile(text_of(p[1]).value_or(""), *text_of(p[2]));
                if (auto* failure = std::get_if<BatchReply>(&compiled)) return std::move(*failure);
                auto handle = keep(std::move(std::get<Prepared>(compiled)));
                if (!handle) return too_many_prepared();
                const Prepared& prepared = context_.prepared.at(*handle);
                ReturnValue handle_value{0, p[0].name, p[0].type, std::int64_t{*handle}};
                if (id == kPrepExec) return run_statement(prepared, p, 3, handle_value);
                BatchReply reply;
                reply.events = {ReturnStatus{0}, handle_value, Done{Done::Kind::Proc, false, std::nullopt}};
                return reply;
            }
            case kPrepExecRpc: {
                if (p.size() < 2 || !text_of(p[1])) return bad_parameter("@procname", "nvarchar");
                auto handle = keep(Prepared{{}, {}, *text_of(p[1])});
                if (!handle) return too_many_prepared();
                std::vector<RpcParameter> rest(p.begin() + 2, p.end());
                return procedure(parse_name(*text_of(p[1])), rest, 2,
                                 ReturnValue{0, p[0].name, p[0].type, std::int64_t{*handle}});
            }
            case kExecute: {
                auto handle = p.empty() ? std::nullopt : integer_of(p[0]);
                auto it = handle ? context_.prepared.find(static_cast<std::int32_t>(*handle)) : context_.prepared.end();
                if (it == context_.prepared.end()) return unknown_handle(handle);
                const Prepared& prepared = it->second;
                if (!prepared.procedure.empty()) {
                    std::vector<RpcParameter> rest(p.begin() + 1, p.end());
                    return procedure(parse_name(prepared.procedure), rest, 1, std::nullopt);
                }
                return run_statement(prepared, p, 1, std::nullopt);
            }
            case kUnprepare: {
                auto handle = p.empty() ? std::nullopt : integer_of(p[0]);
                if (!handle || context_.prepared.erase(static_cast<std::int32_t>(*handle)) == 0) {
                    return unknown_handle(handle);
                }
                BatchReply reply;
                reply.events = {ReturnStatus{0}, Done{Done::Kind::Proc, false, std::nullopt}};
                return reply;
            }
            default:
                break;
        }
        if (id != 0 && parts.empty()) {
            // The cursor procedures (1 to 9) and any other number.
            static constexpr const char* cursors[] = {"sp_cursor",          "sp_cursoropen",     "sp_cursorprepare",
                                                      "sp_cursorexecute",   "sp_cursorprepexec", "sp_cursorunprepare",
                                                      "sp_cursorfetch",     "sp_cursoroption",   "sp_cursorclose"};
            std::string name = id >= 1 && id <= 9 ? cursors[id - 1] : "#" + std::to_string(id);
            return done(failed(rpc_error(2812, "Could not find stored procedure '" + name + "'.")));
        }
        if (is_datatype_info(parts)) {
            BatchReply reply;
            ResultSet types = datatype_info(p.empty() ? std::nullopt : integer_of(p[0]));
            std::uint64_t count = types.rows.size();
            reply.events = {std::move(types), Done{Done::Kind::InProc, false, count}, ReturnStatus{0},
                            Done{Done::Kind::Proc, false, std::nullopt}};
            return reply;
        }
        return procedure(parts, p, 0, std::nullopt);
    }

private:
    // A request that failed before it ran ends with DONEPROC, as SQL
    // Server ends every RPC.
    static BatchReply done(BatchReply reply) {
        if (!reply.events.empty()) {
            if (auto* d = std::get_if<Done>(&reply.events.back())) d->kind = Done::Kind::Proc;
        }
        return reply;
    }

    static BatchReply bad_parameter(const char* parameter, const char* type) {
        return done(failed(rpc_error(214, std::string("Procedure expects parameter '") + parameter + "' of type '" +
                                              type + "'.")));
    }

    // Keeps a prepared statement under a new handle; nullopt when the
    // connection already keeps as many as it may.
    std::optional<std::int32_t> keep(Prepared prepared) {
        if (context_.prepared.size() >= kMaxPrepared) return std::nullopt;
        while (context_.prepared.count(context_.next_handle) != 0 || context_.next_handle <= 0) {
            context_.next_handle = context_.next_handle <= 0 ? 1 : context_.next_handle + 1;
        }
        std::int32_t handle = context_.next_handle;
        context_.next_handle = handle == std::numeric_limits<std::int32_t>::max() ? 1 : handle + 1;
        context_.prepared.emplace(handle, std::move(prepared));
        return handle;
    }

    static BatchReply too_many_prepared() {
        return done(failed(rpc_error(50000, "This connection keeps " + std::to_string(kMaxPrepared) +
                                                " prepared statements, as many as it may; unprepare some first.")));
    }

    BatchReply unknown_handle(std::optional<std::int64_t> handle) {
        return done(failed(rpc_error(8179, "Could not find prepared statement with handle " +
                                               (handle ? std::to_string(*handle) : std::string("NULL")) + ".")));
    }

    // A statement with its parameter declarations, parsed once, or the
    // error reply when either doesn't compile.
    static std::variant<Prepared, BatchReply> compile(const std::string& declarations, const std::string& sql) {
        DeclarationsResult declared = parse_declarations(declarations);
        if (declared.error) return done(compile_error(*declared.error));
        ParseResult parsed = parse(sql, declared.parameters);
        if (parsed.error) return done(compile_error(*parsed.error));
        return Prepared{std::move(declared.parameters), std::move(parsed.batch), {}};
    }

    // Runs a compiled statement with the values the call carries from
    // `first_value` on (by name, or in order when unnamed), and answers its
    // OUTPUT parameters with RETURNVALUEs, after `handle` when there is one.
    BatchReply run_statement(const Prepared& prepared, const std::vector<RpcParameter>& p, std::size_t first_value,
                             std::optional<ReturnValue> handle) {
        const std::vector<Predeclared>& declared = prepared.parameters;
        std::vector<Variable> variables;
        std::vector<std::pair<std::size_t, const Predeclared*>> outputs;  // call parameter, declaration
        std::size_t next = first_value;
        for (const Predeclared& d : declared) {
            Variable v{d.name, d.type, std::monostate{}};
            std::size_t index = p.size();
            for (std::size_t i = first_value; i < p.size(); ++i) {
                if (!p[i].name.empty() && iequals(p[i].name, d.name)) index = i;
            }
            if (index == p.size() && next < p.size() && p[next].name.empty()) index = next++;
            if (index == p.size()) {
                return done(failed(error(8178, 16, 1,
                                         "The parameterized query '(" + shown_declarations(declared) +
                                             ")' expects the parameter '" + d.name + "', which was not supplied.",
                                         1)));
            }
            Converted c = convert(p[index].value, d.type, 1);
            if (c.failure) return done(failed(*c.failure));
            v.value = std::move(c.value);
            variables.push_back(std::move(v));
            if (d.output && p[index].output) outputs.emplace_back(index, &d);
        }
        Runner runner(catalog_, context_);
        BatchReply reply = runner.run(prepared.batch, variables);
        if (runner.stopped()) return reply;
        // The statements ran inside the procedure: their DONEs are DONEINPROC.
        for (Event& e : reply.events) {
            if (auto* d = std::get_if<Done>(&e); d && d->kind == Done::Kind::Statement) d->kind = Done::Kind::InProc;
        }
        bool error_seen = std::any_of(reply.events.begin(), reply.events.end(), [](const Event& e) {
            const auto* m = std::get_if<Message>(&e);
            return m && m->is_error;
        });
        reply.events.push_back(ReturnStatus{0});
        if (handle) reply.events.push_back(*handle);
        for (const auto& [index, d] : outputs) {
            const Value* value = runner.value_of(d->name);
            Converted c = convert(from_value(value ? *value : Value{}, d->type), p[index].type, 1);
            reply.events.push_back(ReturnValue{static_cast<std::uint16_t>(index), p[index].name, p[index].type,
                                               c.failure ? Value{} : c.value});
        }
        reply.events.push_back(Done{Done::Kind::Proc, error_seen, std::nullopt});
        return reply;
    }

    static std::string shown_declarations(const std::vector<Predeclared>& declared) {
        std::string out;
        for (const Predeclared& d : declared) out += (out.empty() ? "" : ",") + d.name;
        return out;
    }

    // A procedure called by name, its parameters in `p`; the RETURNVALUEs
    // carry the call's own ordinals, counted from `ordinal_base`.
    BatchReply procedure(const std::vector<std::string>& parts, const std::vector<RpcParameter>& p,
                         std::size_t ordinal_base, std::optional<ReturnValue> handle) {
        if (parts.empty()) return done(failed(rpc_error(2812, "Could not find stored procedure ''.")));
        std::vector<Argument> arguments;
        for (const RpcParameter& parameter : p) {
            Argument arg;
            if (!parameter.name.empty()) arg.parameter = parameter.name;
            arg.value = parameter.value;
            arg.output = parameter.output;
            arg.shown = parameter.name.empty() ? "?" : parameter.name;
            arguments.push_back(std::move(arg));
        }
        Runner runner(catalog_, context_);
        std::optional<CallResult> result = runner.call(parts, arguments, 1);
        BatchReply& reply = runner.reply();
        if (!result) return runner.stopped() ? std::move(reply) : done(std::move(reply));
        if (handle) reply.events.push_back(*handle);
        const Procedure& proc = result->procedure;
        for (std::size_t i = 0; i < proc.parameters.size() && i < result->outcome.values.size(); ++i) {
            const Argument* arg = result->bound[i];
            if (!arg->output) continue;
            std::size_t index = static_cast<std::size_t>(arg - arguments.data());
            Converted c = convert(from_value(result->outcome.values[i], proc.parameters[i].type), p[index].type, 1);
            if (c.failure) {
                reply.events.push_back(std::move(*c.failure));
                reply.events.push_back(Done{Done::Kind::Proc, true, std::nullopt});
                return std::move(reply);
            }
            reply.events.push_back(ReturnValue{static_cast<std::uint16_t>(ordinal_base + index), p[index].name,
                                               p[index].type, std::move(c.value)});
        }
        reply.events.push_back(Done{Done::Kind::Proc, false, std::nullopt});
        return std::move(reply);
    }

    Catalog& catalog_;
    SessionContext& context_;
};

}  // namespace

BatchReply run_batch(std::string_view sql, Catalog& catalog, SessionContext& context) {
    std::shared_ptr<const ParseResult> kept = parse_cached(sql);
    const ParseResult& parsed = *kept;
    if (parsed.error) return compile_error(*parsed.error);
    return guarded([&] { return Runner(catalog, context).run(parsed.batch); });
}

BatchReply run_batch(std::string_view sql, Catalog& catalog, const SessionInfo& session) {
    SessionContext context;
    context.info = session;
    return run_batch(sql, catalog, context);
}

BatchReply run_rpc(const RpcCall& call, Catalog& catalog, SessionContext& context) {
    return guarded([&] { return RpcRunner(catalog, context).run(call); });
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
        if (ok && request.begin_new && request.kind != TransactionRequest::Kind::Begin) runner.begin_transaction("");
        if (ok) runner.emit(Done{});
        return std::move(runner.reply());
    });
}

}  // namespace messim::sql
