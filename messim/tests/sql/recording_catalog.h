// A catalog for the batch runner's tests that records each call (and each
// transaction step), so that the binding of arguments and the order of
// events can be seen call by call; and helpers to read replies.
#pragma once

#include <string>
#include <vector>

#include "sql/batch.h"
#include "text/compare.h"

namespace messim::sql::recording {

inline constexpr ColumnType kText{TypeKind::VarChar, 40};

class RecordingCatalog : public Catalog {
public:
    RecordingCatalog() {
        probe.name = "uspProbe";
        // The last field marks an output parameter. The order matters: call() writes its answers
        // by position, to 2 for @Out and 3 for @Code.
        probe.parameters = {{"@A", kText, false}, {"@B", kText, false}, {"@Out", {TypeKind::NVarChar, 50}, true},
                            {"@Code", {TypeKind::Int, 0}, true}};
        probe.result_parameter = 3;
    }

    // Returns a copy of `probe`, so a test that alters `probe` affects later lookups and not a
    // Procedure already handed out.
    std::optional<Procedure> find(std::string_view schema, std::string_view name) override {
        if ((schema.empty() || text::iequals(schema, "dbo")) && text::iequals(name, "uspProbe")) return probe;
        return std::nullopt;
    }
    bool has_database(std::string_view name) override { return text::iequals(name, "MES"); }
    std::vector<Procedure> procedures() override { return {probe}; }
    // Expects one argument for each of the probe's four parameters, since slots 2 and 3 are
    // written without a bounds check. The inputs come back as they were passed.
    CallOutcome call(const Procedure&, std::vector<Value> arguments, const SessionInfo&) override {
        // Recorded before the outputs are filled in, so `calls` shows what was bound and not what
        // was answered.
        calls.push_back(arguments);
        CallOutcome out;
        out.values = arguments;
        out.values[2] = std::string(answer_text);
        out.values[3] = std::int64_t{answer_code};
        out.return_status = 0;
        // The two switches are independent. With both set, the Disconnect comes before the error
        // in the events, and the output values are filled in either way.
        if (disconnect) {
            out.events.push_back(Disconnect{});
            out.disconnect = true;
        }
        if (fail) {
            out.events.push_back(Message::error(50001, Severity{16}, State{1}, "boom", 1, "uspProbe"));
            out.failed = true;
        }
        return out;
    }

    // The transaction steps are only logged; a rollback takes nothing out of `calls`.
    void begin_transaction() override { log.push_back("begin"); }
    void commit_transaction() override { log.push_back("commit"); }
    void rollback_transaction() override { log.push_back("rollback"); }

    Procedure probe;
    std::vector<std::string> log;  // the transaction calls, in order
    std::vector<std::vector<Value>> calls;
    // The double quotes are part of the value.
    std::string answer_text = "\"好\"";
    int answer_code = 7;
    bool disconnect = false;
    bool fail = false;
};

inline const std::string kProbeBatch =
    "\nDECLARE @Out nvarchar(4000), @Code int ;\nexec dbo.uspProbe %s, %s, @Out OUT, @Code OUT ;\nSELECT @Out, @Code;\n";

// Each value replaces the first "%s" still left, so values go in from left to right: {"'a'",
// "'b'"} gives "exec dbo.uspProbe 'a', 'b', @Out OUT, ...". They are inserted as they stand, so a
// string must bring its own SQL quotes. More values than placeholders makes replace throw
// std::out_of_range.
inline std::string fill(const std::vector<std::string>& values, std::string text = kProbeBatch) {
    for (const std::string& v : values) text.replace(text.find("%s"), 2, v);
    return text;
}

// Turns each event into one short word, so a test can compare a whole reply, order included, with
// a list of strings.
inline std::vector<std::string> shape(const BatchReply& reply) {
    std::vector<std::string> out;
    for (const Event& e : reply.events) {
        if (const auto* d = std::get_if<Done>(&e)) {
            std::string s = d->kind == Done::Kind::Statement ? "DONE" : d->kind == Done::Kind::InProc ? "DONEINPROC" : "DONEPROC";
            // The error mark comes before the count, and the count is left out when there is none,
            // so "DONE" and "DONE(0)" are different answers.
            if (d->error) s += "!";
            if (d->row_count) s += "(" + std::to_string(*d->row_count) + ")";
            out.push_back(s);
        } else if (const auto* m = std::get_if<Message>(&e)) {
            // Messages of every kind are written this way; errors() in session_helpers.h is the
            // one that looks at is_error.
            out.push_back("ERROR " + std::to_string(m->number));
        } else if (std::holds_alternative<ResultSet>(e)) {
            out.push_back("ROWS");
        } else if (std::holds_alternative<ReturnStatus>(e)) {
            out.push_back("RETURNSTATUS");
        } else if (std::holds_alternative<Disconnect>(e)) {
            out.push_back("DISCONNECT");
        } else if (const auto* rv = std::get_if<ReturnValue>(&e)) {
            out.push_back("RETURNVALUE " + std::to_string(rv->ordinal));
        } else if (const auto* t = std::get_if<TransactionChange>(&e)) {
            out.push_back(t->kind == TransactionChange::Kind::Begin    ? "BEGIN"
                          : t->kind == TransactionChange::Kind::Commit ? "COMMIT"
                                                                       : "ROLLBACK");
        } else {
            // Whatever is not matched above lands here, so a new kind of Event needs its own
            // branch or it will read as a delay.
            out.push_back("DELAY");
        }
    }
    return out;
}

// The pointer leads into `reply`, so keep the reply in a variable while using it; nullptr means it
// holds no message.
inline const Message* first_message(const BatchReply& reply) {
    for (const Event& e : reply.events) {
        if (const auto* m = std::get_if<Message>(&e)) return m;
    }
    return nullptr;
}

inline const ResultSet* first_rows(const BatchReply& reply) {
    for (const Event& e : reply.events) {
        if (const auto* r = std::get_if<ResultSet>(&e)) return r;
    }
    return nullptr;
}

}  // namespace messim::sql::recording
