// The statement runner: walks a batch's parsed statements, keeps its
// variables, evaluates expressions and emits the token events SQL Server
// sends for each statement.
#include "sql/batch.h"

#include "sql/parse_cache.h"
#include "sql/runner.h"
#include "sql/server_facts.h"
#include "text/compare.h"

namespace messim::sql {

BatchReply Runner::run(const Batch& batch, const std::vector<Variable>& parameters) {
    for (const Variable& v : parameters) variables_[text::lower(v.name)] = v;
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

const Value* Runner::value_of(const std::string& name) const {
    auto it = variables_.find(text::lower(name));
    return it == variables_.end() ? nullptr : &it->second.value;
}

Scalar Runner::system_variable(const SystemVariable& v) {
    if (auto value = sql::system_variable(v.name.substr(2), context_)) return *value;
    throw Abort{
        Message::error(137, Severity{15}, State{2}, "Must declare the scalar variable \"" + v.name + "\".", v.line)};
}

Scalar Runner::function(const FunctionCall& f) {
    if (auto value = builtin_function(f.name, f.arguments, context_)) return *value;
    throw Abort{Message::error(195, Severity{15}, State{10},
                               "'" + f.name + "' is not a recognized built-in function name.", f.line)};
}

Scalar Runner::evaluate(const Expr& e) {
    if (const auto* lit = std::get_if<Literal>(&e)) return from_literal(*lit);
    if (const auto* sys = std::get_if<SystemVariable>(&e)) return system_variable(*sys);
    if (const auto* call = std::get_if<FunctionCall>(&e)) return function(*call);
    const Variable& v = variable(std::get<VariableRef>(e).name);
    return from_value(v.value, v.type);
}

std::optional<Scalar> Runner::evaluate_or_fail(const Expr& e) {
    try {
        return evaluate(e);
    } catch (Abort& abort) {
        fail_statement(std::move(abort.message));
        return std::nullopt;
    }
}

bool Runner::assign(Variable& v, const Scalar& s, int line) {
    Converted c = convert(s, v.type, line);
    if (c.failure) {
        fail_statement(std::move(*c.failure));
        return false;
    }
    v.value = std::move(c.value);
    return true;
}

void Runner::step(const SetOption& s) {
    for (const std::string& option : s.options) {
        if (text::iequals(option, "IMPLICIT_TRANSACTIONS") || text::iequals(option, "ANSI_DEFAULTS")) {
            context_.implicit_transactions = s.on;
        }
    }
    emit(Done{});
}

void Runner::step(const Use& u) {
    if (!catalog_.has_database(u.database)) {
        fail_statement(no_such_database(u.database, u.line));
        return;
    }
    emit(Done{});
}

void Runner::step(const SetVariable& s) {
    auto value = evaluate_or_fail(s.value);
    if (value && assign(variable(s.name), *value, s.line)) emit(Done{});
}

void Runner::step(const Declare& d) {
    for (const Declaration& item : d.variables) {
        Variable& v = variables_[text::lower(item.name)];
        v.name = item.name;
        v.type = item.type;
        v.value = std::monostate{};
        if (!item.initial) continue;
        auto value = evaluate_or_fail(*item.initial);
        if (!value || !assign(v, *value, item.line)) return;
    }
}

void Runner::step(const TransactionStatement& t) {
    bool ok = false;
    switch (t.kind) {
        case TransactionStatement::Kind::Begin: ok = begin_transaction(t.name); break;
        case TransactionStatement::Kind::Commit: ok = commit_transaction(t.line); break;
        case TransactionStatement::Kind::Rollback: ok = rollback_transaction(t.name, t.line); break;
    }
    if (ok) emit(Done{});
}

void Runner::step(const If& c) {
    auto left = evaluate_or_fail(c.left);
    if (!left) return;
    auto right = evaluate_or_fail(c.right);
    if (!right) return;
    skip_next_ = !compare(*left, c.op, *right);
}

void Runner::step(const Select& s) {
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

void Runner::step(const Exec& e) {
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
    // Copy the output parameters back into the caller's variables.
    auto target = [&](std::size_t argument) -> Variable& {
        return variable(std::get<VariableRef>(*e.arguments[argument].value).name);
    };
    CopyBack back = copy_back(*result, arguments, [&](std::size_t argument) { return target(argument).type; }, e.line);
    for (OutputValue& out : back.values) target(out.argument).value = std::move(out.value);
    if (e.status_variable) variable(*e.status_variable).value = std::int64_t{result->outcome.return_status};
    if (back.failure) {
        emit(std::move(*back.failure));
        emit(Done{Done::Kind::Proc, true, std::nullopt});
        return;
    }
    emit(Done{Done::Kind::Proc, false, std::nullopt});
}

BatchReply failed(const Message& m) {
    BatchReply reply;
    reply.events.push_back(m);
    reply.events.push_back(Done{Done::Kind::Statement, true, std::nullopt});
    return reply;
}

BatchReply compile_error(const ParseError& e) {
    return failed(Message::error(e.number, Severity{e.severity}, State{e.state}, e.text, e.line));
}

Message no_such_database(const std::string& database, int line) {
    return Message::error(911, Severity{16}, State{1},
                          "Database '" + database + "' does not exist. Make sure that the name is entered correctly.",
                          line);
}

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

}  // namespace messim::sql
