// A procedure call's arguments bound to the procedure's parameters, as SQL
// Server binds them: positional ones first, then `@name = value` ones, each
// converted to its parameter's type; the call run and its events sent.
#include <algorithm>

#include "sql/runner.h"
#include "text/compare.h"

namespace messim::sql {

// On nullopt the error or the disconnect has already been put in the reply, so a caller has
// nothing left to report. The result's `bound` holds pointers into `arguments`, so that vector
// must outlive the returned CallResult.
std::optional<CallResult> Runner::call(const std::vector<std::string>& name_parts, const std::vector<Argument>& arguments,
                               int line) {
    const std::string& proc_name = name_parts.back();
    std::string schema = name_parts.size() >= 2 ? name_parts[name_parts.size() - 2] : "";
    // `db.dbo.p` gives database `db` and schema `dbo`; a bare `p` leaves both empty, which skips
    // the database check and hands `find` an empty schema.
    std::string database = name_parts.size() >= 3 ? name_parts[0] : "";
    std::string written;
    for (std::size_t i = 0; i < name_parts.size(); ++i) written += (i ? "." : "") + name_parts[i];

    if (!database.empty() && !catalog_.has_database(database)) {
        fail_statement(no_such_database(database, line));
        return std::nullopt;
    }
    std::optional<Procedure> found = catalog_.find(schema, proc_name);
    if (!found) {
        // A call to an unknown procedure is still logged, under the name as written and without a
        // return code. The binding errors further down return before anything is logged.
        reply_.calls.push_back(ProcCall{written, {}, std::nullopt});
        fail_statement(
            Message::error(2812, Severity{16}, State{62}, "Could not find stored procedure '" + written + "'.", line));
        return std::nullopt;
    }
    // The procedure is moved into the result first, and `proc` refers to that copy; `found` must
    // not be read after this.
    CallResult result{std::move(*found), {}, {}};
    const Procedure& proc = result.procedure;
    const std::size_t n = proc.parameters.size();

    // Bind: positional arguments first, then `@name = value` ones.
    std::vector<const Argument*>& bound = result.bound;
    // A null slot means "not supplied yet". The duplicate check and the missing-parameter check
    // both rest on it.
    bound.assign(n, nullptr);
    std::size_t position = 0;
    bool named_seen = false;
    // `ordinal` counts all arguments from 1 for the message of error 119, while `position` is the
    // next slot for a positional one. In `p @a = 1, 2` the second argument is reported as
    // parameter number 2.
    std::size_t ordinal = 0;
    for (const Argument& arg : arguments) {
        ++ordinal;
        if (arg.parameter) {
            named_seen = true;
            auto it = std::find_if(proc.parameters.begin(), proc.parameters.end(),
                                   [&](const Parameter& p) { return text::iequals(p.name, *arg.parameter); });
            if (it == proc.parameters.end()) {
                fail_statement(Message::error(8145, Severity{16}, State{1},
                                              *arg.parameter + " is not a parameter for procedure " + proc.name + ".",
                                              0, proc.name));
                return std::nullopt;
            }
            std::size_t index = static_cast<std::size_t>(it - proc.parameters.begin());
            // This also catches a parameter filled by position and then named: with @a declared
            // first, `p 1, @a = 2` finds slot 0 taken.
            if (bound[index]) {
                fail_statement(Message::error(8143, Severity{16}, State{1},
                                              "Parameter '" + it->name + "' was supplied multiple times.", 0,
                                              proc.name));
                return std::nullopt;
            }
            bound[index] = &arg;
        } else {
            // Tested before the count, so a positional argument after a named one gets error 119
            // even when there are too many. It also means slot `position` is still free when it is
            // filled below.
            if (named_seen) {
                fail_statement(
                    Message::error(119, Severity{15}, State{1},
                                   "Must pass parameter number " + std::to_string(ordinal) +
                                       " and subsequent parameters as '@name = value'. After the form '@name = "
                                       "value' has been used, all subsequent parameters must be passed in the form "
                                       "'@name = value'.",
                                   line));
                return std::nullopt;
            }
            if (position >= n) {
                fail_statement(Message::error(
                    8144, Severity{16}, State{2},
                    "Procedure or function " + proc.name + " has too many arguments specified.", 0, proc.name));
                return std::nullopt;
            }
            bound[position++] = &arg;
        }
    }

    std::vector<Value> values(n);
    std::vector<std::string> shown;
    // Goes by the parameters' declared order, not the order written, so with several faults the
    // first declared parameter's is the one reported.
    for (std::size_t i = 0; i < n; ++i) {
        const Parameter& p = proc.parameters[i];
        const Argument* arg = bound[i];
        // An argument can be present yet carry no value; it is treated like a missing one, as no
        // default is filled in here.
        if (!arg || !arg->value) {
            fail_statement(Message::error(
                201, Severity{16}, State{4},
                "Procedure or function '" + proc.name + "' expects parameter '" + p.name + "', which was not supplied.",
                0, proc.name));
            return std::nullopt;
        }
        // The reverse is allowed: an OUTPUT parameter passed without OUTPUT is simply an input.
        if (arg->output && !p.output) {
            fail_statement(
                Message::error(8162, Severity{16}, State{2},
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
        // Reads values[i], so it must follow the move out of `c`.
        shown.push_back(arg->output ? arg->shown + " OUT" : printable(values[i]));
    }

    // Placed after binding, so bad arguments fail under FMTONLY too, and before the transaction
    // and the log, which a described call leaves alone.
    if (context_.options.fmtonly) {
        // Under FMTONLY the procedure is described, never run: the
        // procedures answer no result sets, so there is nothing to send but
        // its status; its outputs stay NULL.
        result.outcome.values.assign(n, Value{});
        emit(ReturnStatus{0});
        return result;
    }
    begin_implicit_transaction();
    result.outcome = catalog_.call(proc, values, CallSession{context_.info, context_.options.lock_timeout_ms});
    if (result.outcome.transaction_rolled_back && context_.trancount > 0) end_rolled_back();
    CallOutcome& outcome = result.outcome;
    ProcCall logged{proc.full_name(), std::move(shown), std::nullopt};
    // The index is checked against what the backend returned, and a value that isn't an integer
    // leaves the logged return code empty.
    if (proc.result_parameter && *proc.result_parameter < outcome.values.size()) {
        if (const auto* code = std::get_if<std::int64_t>(&outcome.values[*proc.result_parameter])) {
            logged.return_code = static_cast<int>(*code);
        }
    }
    // Logged before the disconnect and failure exits, so those calls appear in the log too.
    reply_.calls.push_back(std::move(logged));
    for (Event& ev : outcome.events) emit(std::move(ev));
    outcome.events.clear();
    if (outcome.disconnect) {
        // The procedure's own events may already end in a Disconnect; a second one is not added.
        if (reply_.events.empty() || !std::holds_alternative<Disconnect>(reply_.events.back())) emit(Disconnect{});
        stopped_ = true;
        return std::nullopt;
    }
    if (outcome.failed) {
        // The order differs from success: here the status goes first and a Proc Done closes it,
        // while a call that worked sends an InProc Done and then its status.
        emit(ReturnStatus{outcome.return_status});
        emit(Done{Done::Kind::Proc, true, std::nullopt});
        return std::nullopt;
    }
    emit(Done{Done::Kind::InProc, false, std::nullopt});
    emit(ReturnStatus{outcome.return_status});
    return result;
}

}  // namespace messim::sql
