// The system procedures a remote procedure call names by number or by name:
// sp_executesql and the prepare family (sp_prepare, sp_execute, sp_prepexec,
// sp_prepexecrpc, sp_unprepare), sp_datatype_info; any other name is a
// procedure of the catalog, called with the call's typed parameters.
#include "sql/system_procedures.h"

#include <algorithm>
#include <limits>

#include "messim_limits.h"
#include "sql/catalog_views.h"
#include "sql/runner.h"
#include "sql/server_facts.h"
#include "text/compare.h"

namespace messim::sql {
namespace {

using limits::kMaxPreparedBytesInAll;
using limits::kMaxPreparedBytesPerConnection;
using limits::kMaxPreparedPerConnection;

// What a parsed statement holds per token of its text, at most about: a
// select list of one-character items is the densest.
constexpr std::size_t kKeptBytesPerToken = 96;

// These are the numbers a call carries in procedure_id. 0 is not among them, as it marks a call
// made by name. The enum is unscoped so that its members convert to the std::uint16_t that the
// switch in run works on.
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
    // A bare name or one under sys or dbo qualifies: "sys.sp_execute" gives 12. For any other
    // schema, or a name of three parts, the answer is 0, and run then looks for a procedure of
    // that name elsewhere.
    if (parts.empty() || parts.size() > 2) return 0;
    if (parts.size() == 2 && !text::iequals(parts[0], "sys") && !text::iequals(parts[0], "dbo")) return 0;
    static const std::pair<const char*, std::uint16_t> names[] = {
        {"sp_executesql", kExecuteSql}, {"sp_prepare", kPrepare},         {"sp_execute", kExecute},
        {"sp_prepexec", kPrepExec},     {"sp_prepexecrpc", kPrepExecRpc}, {"sp_unprepare", kUnprepare},
    };
    for (const auto& [name, id] : names) {
        if (text::iequals(parts.back(), name)) return id;
    }
    return 0;
}

Message rpc_error(int number, std::string text) {
    return Message::error(number, Severity{16}, State{1}, std::move(text), 1);
}

// A NULL or a value of another kind gives nullopt, so callers treat a handle sent as text like one
// that wasn't given.
std::optional<std::int64_t> integer_of(const RpcParameter& p) {
    if (p.value.kind == TypedValue::Kind::Int) return p.value.integer;
    return std::nullopt;
}

std::optional<std::string> text_of(const RpcParameter& p) {
    if (p.value.kind == TypedValue::Kind::Text) return p.value.text;
    return std::nullopt;
}

// Serves a single call: run picks the procedure, compile and keep make prepared statements, and
// run_statement and procedure execute and build the reply. What must last between calls, such as
// handles and their byte count, lives in the session's context, which this class only refers to.
class RpcRunner {
public:
    RpcRunner(Catalog& catalog, SessionContext& context) : catalog_(catalog), context_(context) {}

    // Settles the procedure's number first, parsing the name only when the call has no number. The
    // six system procedures return from inside the switch. What is left is either an unknown
    // number, which is an error, or a name, which is tried as a catalog procedure, then as
    // sp_datatype_info, and last as a procedure of the catalog.
    BatchReply run(const RpcCall& call) {
        std::uint16_t id = call.procedure_id;
        std::vector<std::string> parts;
        // `parts` stays empty for a call made by number, and the tests after the switch rely on
        // that to tell the two kinds apart.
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
                // The statement is p[0], its declarations p[1], and the values start at 2. With
                // the statement alone, first_value is 1, which is already past the end, so no
                // values are looked for.
                std::size_t first_value = p.size() > 1 ? 2 : 1;
                auto compiled = compile(first_value == 2 ? text_of(p[1]).value_or("") : "", *text_of(p[0]));
                if (auto* failure = std::get_if<BatchReply>(&compiled)) return std::move(*failure);
                return run_statement(std::get<Prepared>(compiled), p, first_value, std::nullopt);
            }
            case kPrepare:
            case kPrepExec: {
                // Here p[0] is the handle to be returned, p[1] the declarations and p[2] the
                // statement. The values for sp_prepexec therefore start at 3.
                if (p.size() < 3 || !text_of(p[2])) return bad_parameter("@stmt", "ntext/nchar/nvarchar");
                auto compiled = compile(text_of(p[1]).value_or(""), *text_of(p[2]));
                if (auto* failure = std::get_if<BatchReply>(&compiled)) return std::move(*failure);
                auto kept = keep(std::move(std::get<Prepared>(compiled)));
                if (auto* refused = std::get_if<BatchReply>(&kept)) return std::move(*refused);
                std::int32_t handle = std::get<std::int32_t>(kept);
                // The statement was moved into the map by keep, so it is run from there. A
                // std::map doesn't move its elements when others are added or erased, so the
                // reference holds as long as this handle is kept.
                const Prepared& prepared = context_.prepared.at(handle);
                ReturnValue handle_value{0, p[0].name, p[0].type, std::int64_t{handle}};
                if (id == kPrepExec) return run_statement(prepared, p, 3, handle_value);
                BatchReply reply;
                reply.events = {ReturnStatus{0}, handle_value, Done{Done::Kind::Proc, false, std::nullopt}};
                return reply;
            }
            case kPrepExecRpc: {
                if (p.size() < 2 || !text_of(p[1])) return bad_parameter("@procname", "nvarchar");
                Prepared named;
                named.procedure = *text_of(p[1]);
                // There is no parsed statement to pay for, so the charge is the struct and the
                // name. It must be taken before keep, which refuses an entry whose charge tests
                // false.
                named.charge = PreparedCharge::take(sizeof(Prepared) + named.procedure.size());
                auto kept = keep(std::move(named));
                if (auto* refused = std::get_if<BatchReply>(&kept)) return std::move(*refused);
                // The first two parameters, the handle and the name, are not the procedure's own.
                // They are cut off here, and the base of 2 passed below puts them back into the
                // ordinals of the returned values.
                std::vector<RpcParameter> rest(p.begin() + 2, p.end());
                return procedure(parse_name(*text_of(p[1])), rest, 2,
                                 ReturnValue{0, p[0].name, p[0].type, std::int64_t{std::get<std::int32_t>(kept)}});
            }
            case kExecute: {
                // With no parameters, or a first one that isn't an integer, `handle` is empty and
                // the lookup is skipped; the error then shows the handle as NULL.
                auto handle = p.empty() ? std::nullopt : integer_of(p[0]);
                auto it = handle ? context_.prepared.find(static_cast<std::int32_t>(*handle)) : context_.prepared.end();
                if (it == context_.prepared.end()) return unknown_handle(handle);
                const Prepared& prepared = it->second;
                // A procedure name is set only by sp_prepexecrpc, so it tells which of the two
                // kinds of entry this is. Only the handle comes before the values, hence the base
                // of 1.
                if (!prepared.procedure.empty()) {
                    std::vector<RpcParameter> rest(p.begin() + 1, p.end());
                    return procedure(parse_name(prepared.procedure), rest, 1, std::nullopt);
                }
                return run_statement(prepared, p, 1, std::nullopt);
            }
            case kUnprepare: {
                auto handle = p.empty() ? std::nullopt : integer_of(p[0]);
                auto it = handle ? context_.prepared.find(static_cast<std::int32_t>(*handle)) : context_.prepared.end();
                if (it == context_.prepared.end()) return unknown_handle(handle);
                // The size is read before the erase, which invalidates `it`. Taking it off
                // prepared_bytes keeps that field equal to the sum of the charges, which keep
                // checks against the connection's budget.
                std::size_t freed = it->second.charge.bytes();
                context_.prepared_bytes -= freed;
                context_.prepared.erase(it);
                if (freed >= kGiveBackAfterBytes) give_back_freed_memory();
                BatchReply reply;
                reply.events = {ReturnStatus{0}, Done{Done::Kind::Proc, false, std::nullopt}};
                return reply;
            }
            default:
                break;
        }
        // Only a call by number can get here with an id other than 0, since each number that
        // system_procedure_id returns is handled in the switch.
        if (id != 0 && parts.empty()) {
            // The cursor procedures (1 to 9) and any other number.
            static constexpr const char* cursors[] = {"sp_cursor",          "sp_cursoropen",     "sp_cursorprepare",
                                                      "sp_cursorexecute",   "sp_cursorprepexec", "sp_cursorunprepare",
                                                      "sp_cursorfetch",     "sp_cursoroption",   "sp_cursorclose"};
            // For example, 7 reads cursors[6] and names sp_cursorfetch, while 16 is shown as
            // "#16".
            std::string name = id >= 1 && id <= 9 ? cursors[id - 1] : "#" + std::to_string(id);
            return done(failed(rpc_error(2812, "Could not find stored procedure '" + name + "'.")));
        }
        // This comes before the ordinary call, so these names win over a procedure of the same
        // name in the catalog. If catalog_procedure returns nothing, the call goes on to the tests
        // below.
        if (!parts.empty() && is_catalog_procedure(parts.back())) {
            std::vector<CatalogArgument> arguments;
            for (const RpcParameter& parameter : p) arguments.push_back({parameter.name, parameter.value});
            if (auto rows = catalog_procedure(parts.back(), arguments, catalog_, context_)) {
                // The rows are cleared before they are counted, so that the Done reports 0 rows,
                // as many as are sent.
                if (context_.options.fmtonly) rows->rows.clear();
                BatchReply reply;
                std::uint64_t count = rows->rows.size();
                reply.events = {std::move(*rows), Done{Done::Kind::InProc, false, count}, ReturnStatus{0},
                                Done{Done::Kind::Proc, false, std::nullopt}};
                return reply;
            }
        }
        if (is_datatype_info(parts)) {
            BatchReply reply;
            // An argument that isn't an integer counts as not given, and then all types are
            // listed.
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
        // Only a Done that ends the reply is changed; an empty reply or one that ends with another
        // event is passed on as it is.
        if (!reply.events.empty()) {
            if (auto* d = std::get_if<Done>(&reply.events.back())) d->kind = Done::Kind::Proc;
        }
        return reply;
    }

    static BatchReply bad_parameter(const char* parameter, const char* type) {
        return done(failed(rpc_error(214, std::string("Procedure expects parameter '") + parameter + "' of type '" +
                                              type + "'.")));
    }

    // Keeps a prepared statement, charged with what it holds, under a new
    // handle; the refusal when the connection keeps as many statements or
    // as many bytes as it may, or all connections as many bytes.
    std::variant<std::int32_t, BatchReply> keep(Prepared prepared) {
        // All the limits are checked before the context is touched, so a refusal leaves the
        // handles and the byte count as they were.
        if (context_.prepared.size() >= kMaxPreparedPerConnection) return too_many_prepared();
        if (!prepared.charge) return out_of_memory("The prepared statements of all connections", kMaxPreparedBytesInAll);
        if (context_.prepared_bytes + prepared.charge.bytes() > kMaxPreparedBytesPerConnection) {
            return out_of_memory("This connection's prepared statements", kMaxPreparedBytesPerConnection);
        }
        context_.prepared_bytes += prepared.charge.bytes();
        // Passes over handles that are still kept: with next_handle at 5 while 5 and 6 are in use,
        // the new one is 7. The limit on the number of statements bounds this search.
        while (context_.prepared.count(context_.next_handle) != 0 || context_.next_handle <= 0) {
            context_.next_handle = context_.next_handle <= 0 ? 1 : context_.next_handle + 1;
        }
        std::int32_t handle = context_.next_handle;
        // After 2147483647 the next handle is 1, because adding one to the largest value would
        // overflow. Handles stay positive this way, and a freed one can come back after the wrap.
        context_.next_handle = handle == std::numeric_limits<std::int32_t>::max() ? 1 : handle + 1;
        context_.prepared.emplace(handle, std::move(prepared));
        return handle;
    }

    static BatchReply too_many_prepared() {
        return done(failed(rpc_error(50000, "This connection keeps " + std::to_string(kMaxPreparedPerConnection) +
                                                " prepared statements, as many as it may; unprepare some first.")));
    }

    // SQL Server's out-of-memory error, saying which budget is spent.
    static BatchReply out_of_memory(const std::string& whose, std::size_t budget) {
        return done(failed(Message::error(701, Severity{17}, State{123},
                                          "There is insufficient system memory in resource pool 'default' to run "
                                          "this query. " + whose + " would hold more than " + std::to_string(budget) +
                                              " bytes; unprepare some first.",
                                          1)));
    }

    BatchReply unknown_handle(std::optional<std::int64_t> handle) {
        return done(failed(rpc_error(8179, "Could not find prepared statement with handle " +
                                               (handle ? std::to_string(*handle) : std::string("NULL")) + ".")));
    }

    // A statement with its parameter declarations, parsed once, or the
    // error reply when either doesn't compile.
    static std::variant<Prepared, BatchReply> compile(const std::string& declarations, const std::string& sql) {
        // The declarations are parsed first because the statement's parser needs the parameters
        // they give. An error in either is returned as a finished reply, and no charge has been
        // taken by then.
        DeclarationsResult declared = parse_declarations(declarations);
        if (declared.error) return done(compile_error(*declared.error));
        ParseResult parsed = parse(sql, declared.parameters);
        if (parsed.error) return done(compile_error(*parsed.error));
        // An estimate, not a measurement. A statement of 40 characters and 10 tokens with 8
        // characters of declarations and one parameter counts 8 + 40 + 960 bytes, plus one
        // Prepared and one Predeclared. `bytes` must be worked out before the moves below empty
        // what it reads.
        std::size_t bytes = sizeof(Prepared) + declarations.size() + sql.size() + parsed.tokens * kKeptBytesPerToken +
                            declared.parameters.size() * sizeof(Predeclared);
        return Prepared{std::move(declared.parameters), std::move(parsed.batch), {}, PreparedCharge::take(bytes)};
    }

    // Runs a compiled statement with the values the call carries from
    // `first_value` on (by name, or in order when unnamed), and answers its
    // OUTPUT parameters with RETURNVALUEs, after `handle` when there is one.
    BatchReply run_statement(const Prepared& prepared, const std::vector<RpcParameter>& p, std::size_t first_value,
                             std::optional<ReturnValue> handle) {
        const std::vector<Predeclared>& declared = prepared.parameters;
        std::vector<Variable> variables;
        std::vector<std::pair<std::size_t, const Predeclared*>> outputs;  // call parameter, declaration
        // The place of the next unnamed value. It moves on only when such a value is taken, so a
        // named parameter found there ends the matching by order.
        std::size_t next = first_value;
        for (const Predeclared& d : declared) {
            Variable v{d.name, d.type, std::monostate{}};
            std::size_t index = p.size();
            // p.size() stands for "not found". The loop doesn't stop at a match, so if a name is
            // sent twice the later value is used.
            for (std::size_t i = first_value; i < p.size(); ++i) {
                if (!p[i].name.empty() && text::iequals(p[i].name, d.name)) index = i;
            }
            // With two declared parameters and unnamed values from 2 on, the first takes p[2] and
            // the second p[3].
            if (index == p.size() && next < p.size() && p[next].name.empty()) index = next++;
            if (index == p.size()) {
                return done(
                    failed(Message::error(8178, Severity{16}, State{1},
                                          "The parameterized query '(" + shown_declarations(declared) +
                                              ")' expects the parameter '" + d.name + "', which was not supplied.",
                                          1)));
            }
            // Each value is brought to its declared type before the Runner is made, so a missing
            // or unsuitable value fails the call before any statement has run.
            Converted c = convert(p[index].value, d.type, 1);
            if (c.failure) return done(failed(*c.failure));
            v.value = std::move(c.value);
            variables.push_back(std::move(v));
            // A value is returned only when both the declaration and the call mark it as output.
            if (d.output && p[index].output) outputs.emplace_back(index, &d);
        }
        Runner runner(catalog_, context_);
        BatchReply reply = runner.run(prepared.batch, variables);
        // A stopped run returns its events untouched, without the return status, output values and
        // final Done that would otherwise follow.
        if (runner.stopped()) return reply;
        // The statements ran inside the procedure: their DONEs are DONEINPROC.
        for (Event& e : reply.events) {
            if (auto* d = std::get_if<Done>(&e); d && d->kind == Done::Kind::Statement) d->kind = Done::Kind::InProc;
        }
        // Errors among the statements' events don't cut the reply short; they are carried into the
        // closing Done's error flag.
        bool error_seen = std::any_of(reply.events.begin(), reply.events.end(), [](const Event& e) {
            const auto* m = std::get_if<Message>(&e);
            return m && m->is_error;
        });
        reply.events.push_back(ReturnStatus{0});
        if (handle) reply.events.push_back(*handle);
        // The values are read from the runner after the run, so they are the final ones. Each is
        // converted to the type the call gave, which can differ from the declared one, and is sent
        // as NULL if it doesn't fit. The ordinal is the place in the whole call, so the first
        // value of sp_executesql has 2.
        for (const auto& [index, d] : outputs) {
            const Value* value = runner.value_of(d->name);
            Converted c = convert(from_value(value ? *value : Value{}, d->type), p[index].type, 1);
            reply.events.push_back(ReturnValue{static_cast<std::uint16_t>(index), p[index].name, p[index].type,
                                               c.failure ? Value{} : c.value});
        }
        reply.events.push_back(Done{Done::Kind::Proc, error_seen, std::nullopt});
        return reply;
    }

    // Joins the names alone, without their types, for the error about a missing parameter: "@a"
    // and "@b" give "@a,@b".
    static std::string shown_declarations(const std::vector<Predeclared>& declared) {
        std::string out;
        for (const Predeclared& d : declared) out += (out.empty() ? "" : ",") + d.name;
        return out;
    }

    // A procedure called by name, its parameters in `p`; the RETURNVALUEs
    // carry the call's own ordinals, counted from `ordinal_base`.
    BatchReply procedure(const std::vector<std::string>& parts, const std::vector<RpcParameter>& p,
                         std::size_t ordinal_base, std::optional<ReturnValue> handle) {
        // Names given to sp_prepexecrpc come here without the check that run makes on a call's own
        // name, so an empty result has to be caught here.
        if (parts.empty()) return done(failed(rpc_error(2812, "Could not find stored procedure ''.")));
        if (context_.options.noexec || context_.options.parseonly) {  // not run
            BatchReply reply;
            reply.events = {Done{Done::Kind::Proc, false, std::nullopt}};
            return reply;
        }
        std::vector<Argument> arguments;
        // One argument is made for each parameter, in the same order. The copying back below
        // depends on that, as it uses an argument's index to read `p`.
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
        // This refers to the runner's own reply, so events added below go after those of the call.
        // Because it is a reference to a local object's part, the returns need std::move; without
        // it they would copy the events.
        BatchReply& reply = runner.reply();
        // With no result the procedure gave nothing to copy back. A stopped reply goes out as it
        // is; otherwise done makes its last Done a DONEPROC.
        if (!result) return runner.stopped() ? std::move(reply) : done(std::move(reply));
        if (handle) reply.events.push_back(*handle);
        CopyBack back = copy_back(*result, arguments, [&](std::size_t index) { return p[index].type; }, 1);
        for (OutputValue& out : back.values) {
            // For sp_prepexecrpc the base is 2, so an output at index 1 of `p` is answered with
            // ordinal 3, its place in the call as the client sent it.
            reply.events.push_back(ReturnValue{static_cast<std::uint16_t>(ordinal_base + out.argument),
                                               p[out.argument].name, p[out.argument].type, std::move(out.value)});
        }
        // The values that back.values holds are sent even then; the error follows them, and the
        // last Done carries the error flag.
        if (back.failure) {
            reply.events.push_back(std::move(*back.failure));
            reply.events.push_back(Done{Done::Kind::Proc, true, std::nullopt});
            return std::move(reply);
        }
        reply.events.push_back(Done{Done::Kind::Proc, false, std::nullopt});
        return std::move(reply);
    }

    Catalog& catalog_;
    SessionContext& context_;
};

}  // namespace

// A new RpcRunner is made for each call, so nothing but the catalog and the context carries over
// to the next.
BatchReply run_rpc(const RpcCall& call, Catalog& catalog, SessionContext& context) {
    return guarded([&] { return RpcRunner(catalog, context).run(call); });
}

}  // namespace messim::sql
