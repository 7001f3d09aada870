// The statement runner: walks a batch's parsed statements, keeps its
// variables, evaluates expressions and emits the token events SQL Server
// sends for each statement.
#include "sql/batch.h"

#include "sql/catalog_views.h"
#include "sql/parse_cache.h"
#include "sql/query.h"
#include "sql/runner.h"
#include "sql/server_facts.h"
#include "sql/session_options.h"
#include "sql/views.h"
#include "text/compare.h"

namespace messim::sql {

// Runs the statements in order and moves the collected events out at the end, so a Runner serves
// one batch only; run_batch makes a new one for each call.
BatchReply Runner::run(const Batch& batch, const std::vector<Variable>& parameters) {
    // Lower-cased names are the keys, here and in value_of and DECLARE, so @Id and @ID are one
    // variable. If two parameters share a name, the later one replaces the earlier.
    for (const Variable& v : parameters) variables_[text::lower(v.name)] = v;
    // Mostly one event a statement (its DONE), a few more for a procedure's
    // or a SELECT's: room for them all up front.
    reply_.events.reserve(batch.statements.size() + 4);
    for (const Statement& statement : batch.statements) {
        // Set by an IF whose comparison failed. Clearing it before the continue limits the skip to
        // one entry of the statement list.
        if (skip_next_) {
            skip_next_ = false;
            // PARSEONLY takes effect where the batch is parsed, so even where an IF passes over it.
            if (sets_parseonly(statement)) apply(std::get<SetOption>(statement), context_.options);
            continue;
        }
        // Under NOEXEC and PARSEONLY nothing runs and nothing is sent; under
        // FMTONLY the statements answer their columns and do nothing else.
        if (run_mode(statement, context_.options) == RunMode::Skip) continue;
        // Overload resolution picks the step for the statement's type, so a type added to
        // Statement without its own step doesn't compile.
        std::visit([this](const auto& s) { step(s); }, statement);
        if (stopped_) return std::move(reply_);
    }
    // DECLARE and IF emit no Done when they succeed, so `DECLARE @a int = 1` alone reaches this
    // point with no events and is answered by one plain Done. The empty test must come first,
    // because back() on an empty vector is undefined.
    if (reply_.events.empty() || !std::holds_alternative<Done>(reply_.events.back())) {
        reply_.events.push_back(Done{});
    }
    return std::move(reply_);
}

// Returns null for a name the batch doesn't have. Otherwise the pointer leads into variables_, so
// it must not outlive the Runner, and later assignments show through it.
const Value* Runner::value_of(const std::string& name) const {
    auto it = variables_.find(text::lower(name));
    return it == variables_.end() ? nullptr : &it->second.value;
}

Scalar Runner::system_variable(const SystemVariable& v) {
    // Cuts off the @@, so @@SPID is looked up as SPID; the error below keeps the name as written.
    if (auto value = sql::system_variable(v.name.substr(2), context_)) return *value;
    throw Abort{
        Message::error(137, Severity{15}, State{2}, "Must declare the scalar variable \"" + v.name + "\".", v.line)};
}

Scalar Runner::function(const FunctionCall& f) {
    std::vector<Scalar> arguments;
    for (const Literal& a : f.arguments) arguments.push_back(from_literal(a));
    // The catalog's functions are asked first and win if both know a name. They get evaluated
    // scalars, while the built-ins get the literals as parsed.
    if (auto value = catalog_function(f.name, arguments, catalog_)) return *value;
    if (auto value = builtin_function(f.name, f.arguments, context_)) return *value;
    throw Abort{Message::error(195, Severity{15}, State{10},
                               "'" + f.name + "' is not a recognized built-in function name.", f.line)};
}

// Leaves are answered directly. Anything compound goes to evaluate_in, which calls back here for
// the leaves it meets, with an empty RowScope because there is no row to read from. Failures leave
// as Abort, so a caller that isn't itself inside a query needs evaluate_or_fail to turn them into
// an answer.
Scalar Runner::evaluate(const Expr& e) {
    if (const auto* lit = std::get_if<Literal>(&e)) return from_literal(*lit);
    if (const auto* sys = std::get_if<SystemVariable>(&e)) return system_variable(*sys);
    if (const auto* call = std::get_if<FunctionCall>(&e)) return function(*call);
    if (const auto* ref = std::get_if<VariableRef>(&e)) {
        const Variable& v = variable(ref->name);
        return from_value(v.value, v.type);
    }
    // A CASE, or a column outside a FROM (207).
    try {
        return evaluate_in(e, RowScope{}, [this](const Expr& leaf) { return evaluate(leaf); });
    } catch (QueryError& failure) {
        throw Abort{std::move(failure.message)};
    }
}

// An empty result means the error has already gone to fail_statement, so the caller must just
// return and not emit a Done of its own.
std::optional<Scalar> Runner::evaluate_or_fail(const Expr& e) {
    try {
        return evaluate(e);
    } catch (Abort& abort) {
        fail_statement(std::move(abort.message));
        return std::nullopt;
    }
}

// The variable changes only once the conversion has succeeded: after a failure it keeps its old
// value, which for a DECLARE is the NULL set just before.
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
    if (s.lock_timeout) {
        // SET LOCK_TIMEOUT: an int; anything below -1 is -1, as long as it takes.
        auto value = evaluate_or_fail(*s.lock_timeout);
        if (!value) return;
        Converted c = convert(*value, ColumnType{TypeKind::Int, 0}, s.line);
        if (c.failure) {
            fail_statement(std::move(*c.failure));
            return;
        }
        // The pointer is null when the converted value holds no integer, and that gives -1 as
        // well. So 5000 stays 5000, 0 stays 0 and -7 becomes -1.
        const auto* ms = std::get_if<std::int64_t>(&c.value);
        context_.options.lock_timeout_ms = ms && *ms >= 0 ? *ms : -1;
    }
    // Reached only when any lock timeout was valid, so a statement that failed above changes no
    // option.
    apply(s, context_.options);
    emit(Done{});
}

void Runner::step(const Use& u) {
    // Only the name is tested and the context stays as it was. Under FMTONLY even an unknown name
    // is answered with a plain Done.
    if (!context_.options.fmtonly && !catalog_.has_database(u.database)) {
        fail_statement(no_such_database(u.database, u.line));
        return;
    }
    emit(Done{});
}

void Runner::step(const SetVariable& s) {
    if (context_.options.fmtonly) {  // nothing is assigned
        emit(Done{});
        return;
    }
    auto value = evaluate_or_fail(s.value);
    if (value && assign(variable(s.name), *value, s.line)) emit(Done{});
}

void Runner::step(const Declare& d) {
    for (const Declaration& item : d.variables) {
        Variable& v = variables_[text::lower(item.name)];
        v.name = item.name;
        v.type = item.type;
        // Resets to NULL before the initial value is looked at, so the variable exists with its
        // type even when there is no initial value or FMTONLY passes over it.
        v.value = std::monostate{};
        if (!item.initial || context_.options.fmtonly) continue;
        auto value = evaluate_or_fail(*item.initial);
        if (!value || !assign(v, *value, item.line)) return;
    }
}

void Runner::step(const TransactionStatement& t) {
    if (context_.options.fmtonly) {  // no transaction begins or ends
        emit(Done{});
        return;
    }
    bool ok = false;
    switch (t.kind) {
        case TransactionStatement::Kind::Begin: ok = begin_transaction(t.name); break;
        case TransactionStatement::Kind::Commit: ok = commit_transaction(t.line); break;
        case TransactionStatement::Kind::Rollback: ok = rollback_transaction(t.name, t.line); break;
    }
    if (ok) emit(Done{});
}

void Runner::step(const If& c) {
    if (context_.options.fmtonly) return;  // both ways are described
    auto left = evaluate_or_fail(c.left);
    if (!left) return;
    auto right = evaluate_or_fail(c.right);
    if (!right) return;
    // Nothing is sent for the IF itself; the outcome only tells run what to do with the next
    // statement. With @n at 2, `IF @n = 1` compares false, so skip_next_ becomes true.
    skip_next_ = !compare(*left, c.op, *right);
}

void Runner::step(const Select& s) {
    if (s.from) {
        select_from_view(s);
        return;
    }
    ResultSet result;
    std::vector<Value> row;
    for (const SelectItem& item : s.items) {
        // The row is sent only after the whole list is done, so failing on any item leaves no
        // partial result set behind.
        if (item.all_columns) {
            fail_statement(Message::error(263, Severity{16}, State{1}, "Must specify table to select from.", s.line));
            return;
        }
        Column column;
        column.name = item.alias;
        Value value;
        const auto* ref = std::get_if<VariableRef>(&item.value);
        // A bare variable answers with its declared type: @s declared nvarchar(50) and holding
        // 'ab' gives an nvarchar(50) column. Going through a Scalar would derive the type from the
        // value instead.
        if (ref && !item.cast) {
            const Variable& v = variable(ref->name);
            column.type = v.type;
            value = v.value;
        } else {
            auto scalar = evaluate_or_fail(item.value);
            if (!scalar) return;
            column.type = item.cast ? *item.cast : column_type_of(*scalar);
            // The branches of a CASE or the operands of an operator can differ in type, so the
            // type is taken from the whole expression, not from the one value it came to.
            if ((std::holds_alternative<CaseRef>(item.value) || std::holds_alternative<OperatorRef>(item.value)) &&
                !item.cast) {
                column.type = type_in(item.value, RowScope{}, [this](const Expr& leaf) { return evaluate(leaf); });
            }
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
    answer(std::move(result));
}

void Runner::select_from_view(const Select& s) {
    // The FROM view comes first and the joined ones follow in written order; select_from gets the
    // result sets in this same order.
    std::vector<const TableRef*> names{&*s.from};
    for (const Join& join : s.joins) names.push_back(&join.table);
    std::vector<ResultSet> views;
    for (const TableRef* name : names) {
        std::optional<ResultSet> view = find_view(*name, catalog_, context_);
        if (!view) {
            fail_statement(invalid_object(*name));
            return;
        }
        views.push_back(std::move(*view));
    }
    // Pointers are taken only after `views` is complete, since a push_back that reallocates would
    // leave earlier ones dangling.
    std::vector<const ResultSet*> read;
    for (const ResultSet& view : views) read.push_back(&view);
    // QueryError comes from the query itself, Abort from the leaf callback, which runs evaluate.
    // Both end as a failed statement.
    try {
        answer(select_from(s, read, [this](const Expr& leaf) { return evaluate(leaf); }));
    } catch (QueryError& failure) {
        fail_statement(std::move(failure.message));
    } catch (Abort& abort) {
        fail_statement(std::move(abort.message));
    }
}

void Runner::answer(ResultSet result) {
    if (context_.options.fmtonly) {  // the columns only
        result.rows.clear();
        emit(std::move(result));
        emit(Done{});
        return;
    }
    // Counted before the move below empties the result. Three rows give a Done with count 3, while
    // the FMTONLY answer above carries no count.
    std::uint64_t count = result.rows.size();
    emit(std::move(result));
    emit(Done{Done::Kind::Statement, false, count});
}

void Runner::step(const Exec& e) {
    // Only the last part of the name decides, so a database or schema prefix makes no difference
    // here. name_parts must not be empty.
    if (is_catalog_procedure(e.name_parts.back())) {
        std::vector<CatalogArgument> arguments;
        for (const ExecArgument& a : e.arguments) {
            CatalogArgument arg;
            arg.name = a.parameter.value_or("");
            if (a.value) {
                auto value = evaluate_or_fail(*a.value);
                if (!value) return;
                arg.value = std::move(*value);
            }
            arguments.push_back(std::move(arg));
        }
        // The result is dereferenced at once, so catalog_procedure must answer every name that
        // is_catalog_procedure accepts.
        ResultSet rows = *catalog_procedure(e.name_parts.back(), arguments, catalog_, context_);
        if (context_.options.fmtonly) rows.rows.clear();
        std::uint64_t count = rows.rows.size();
        emit(std::move(rows));
        emit(Done{Done::Kind::InProc, false, count});
        emit(ReturnStatus{0});
        emit(Done{Done::Kind::Proc, false, std::nullopt});
        return;
    }
    if (is_datatype_info(e.name_parts)) {
        std::optional<std::int64_t> data_type;
        if (!e.arguments.empty() && e.arguments[0].value) {
            auto value = evaluate_or_fail(*e.arguments[0].value);
            if (!value) return;
            // Only an integer first argument narrows the list; DEFAULT, NULL or another kind
            // leaves data_type empty.
            if (value->kind == Scalar::Kind::Int) data_type = value->integer;
        }
        ResultSet types = datatype_info(data_type);
        if (context_.options.fmtonly) types.rows.clear();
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
            // An OUTPUT argument must be a plain variable, since std::get throws for any other
            // expression. The copy back below relies on the same rule.
            if (a.output) arg.shown = std::get<VariableRef>(*a.value).name;
        }
        arguments.push_back(std::move(arg));
    }
    std::optional<CallResult> result = call(e.name_parts, arguments, e.line);
    if (!result) return;
    if (context_.options.fmtonly) {  // the procedure didn't run: nothing to copy back
        emit(Done{Done::Kind::Proc, false, std::nullopt});
        return;
    }
    // Copy the output parameters back into the caller's variables.
    auto target = [&](std::size_t argument) -> Variable& {
        return variable(std::get<VariableRef>(*e.arguments[argument].value).name);
    };
    // Each entry of `arguments` has the same index as in e.arguments, so an index leads back to
    // the caller's variable. copy_back is given that variable's type, and its values are then
    // stored without going through assign.
    CopyBack back = copy_back(*result, arguments, [&](std::size_t argument) { return target(argument).type; }, e.line);
    for (OutputValue& out : back.values) target(out.argument).value = std::move(out.value);
    if (e.status_variable) variable(*e.status_variable).value = std::int64_t{result->outcome.return_status};
    // Tested after the stores, so the values that copy_back did return and the return status are
    // kept even when the call ends with an error.
    if (back.failure) {
        emit(std::move(*back.failure));
        emit(Done{Done::Kind::Proc, true, std::nullopt});
        return;
    }
    emit(Done{Done::Kind::Proc, false, std::nullopt});
}

void Runner::step(const Denied& d) {
    if (context_.options.fmtonly) {  // nothing is changed
        emit(Done{});
        return;
    }
    // "CREATE TABLE" has its space at 6, so the kind is the text from 7, "TABLE". "INSERT" has
    // none: npos + 1 wraps to 0 and the whole word is kept.
    std::string kind = d.action.substr(d.action.find(' ') + 1);
    if (kind == "PROC") kind = "PROCEDURE";
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (d.action.rfind("CREATE", 0) == 0) {
        // The login may read the catalog only.
        fail_statement(Message::error(262, Severity{14}, State{1}, "CREATE " + kind + " permission denied in database '" + context_.info.database +
                                              "'.",
                             d.line));
    } else if (d.action.rfind("DROP", 0) == 0) {
        fail_statement(Message::error(3701, Severity{11}, State{5},
                             "Cannot drop the " + text::lower(kind) + " '" + d.object +
                                 "', because it does not exist or you do not have permission.",
                             d.line));
    } else {
        // INSERT, UPDATE, DELETE: this server has no tables of a client's.
        fail_statement(Message::error(208, Severity{16}, State{1}, "Invalid object name '" + d.object + "'.", d.line));
    }
}

// The message must come before the Done whose error flag is set, as the Done closes the reply.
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
    // The shared pointer is held until the run ends, because the Runner reads the statements in
    // place and `parsed` is only a reference into them.
    std::shared_ptr<const ParseResult> kept = parse_cached(sql);
    const ParseResult& parsed = *kept;
    if (parsed.error) return compile_error(*parsed.error);
    // Variables end with this Runner, but the context belongs to the caller, so options that one
    // batch sets still hold for the next batch run with it.
    return guarded([&] { return Runner(catalog, context).run(parsed.batch); });
}

BatchReply run_batch(std::string_view sql, Catalog& catalog, const SessionInfo& session) {
    // This context lasts for one call, so options set by the batch are gone when it returns.
    SessionContext context;
    context.info = session;
    return run_batch(sql, catalog, context);
}

}  // namespace messim::sql
