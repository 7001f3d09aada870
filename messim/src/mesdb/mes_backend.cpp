#include <algorithm>
#include <exception>
#include <tuple>

#include "mesdb/mes_backend.h"
#include "sql/session.h"
#include "text/compare.h"

namespace messim::mesdb {
namespace {

// The text parameters are varchar, as in the factory's database: values
// arrive in code page 936, and a binary literal is read as GBK bytes.
constexpr ColumnType kText{TypeKind::VarChar, 100};
constexpr ColumnType kInt{TypeKind::Int, 0};

std::optional<std::string> text_of(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return std::nullopt;
}

// What a procedure that fails in the database answers.
Message database_error(const std::string& procedure) {
    return Message::error(50000, Severity{16}, State{1}, "MES 数据库错误，请求未能完成", 1, procedure);
}

// A save whose unit another connection's transaction held past SET LOCK_TIMEOUT.
Message lock_timeout(const std::string& procedure) {
    return Message::error(1222, Severity{16}, State{51}, "Lock request time out period exceeded.", 1, procedure);
}

// A save whose wait would have closed a circle of transactions waiting for
// one another: it is the one chosen to give way.
Message deadlock_victim(int spid, const std::string& procedure) {
    return Message::error(1205, Severity{13}, State{51},
                          "Transaction (Process ID " + std::to_string(spid) +
                              ") was deadlocked on lock resources with another process and has been chosen as the "
                              "deadlock victim. Rerun the transaction.",
                          1, procedure);
}

// A commit whose unit a command changed after the transaction first wrote
// it, worded as SQL Server words a snapshot transaction's update conflict.
Message update_conflict() {
    return Message::error(3960, Severity{16}, State{2},
                          "Snapshot isolation transaction aborted due to update conflict. You cannot use snapshot "
                          "isolation to access table 'dbo.units' directly or indirectly in database 'MES' to update, "
                          "delete, or insert the row that has been modified or deleted by another transaction. Retry "
                          "the transaction or change the isolation level for the update/delete statement.");
}

// A request stopped by ATTENTION or by its closed connection; the client
// never reads this.
Message cancelled(const std::string& procedure) {
    return Message::error(3617, Severity{16}, State{1}, "Query was canceled by user.", 1, procedure);
}

// The default text of a malformed-output fault: three double quotes, which
// a station can't read as one message.
constexpr const char* kMalformed = "MES\"返回\"格式\"错误";

}  // namespace

sql::Procedure get_unit_info_procedure() {
    sql::Procedure p;
    p.name = kGetUnitInfo;
    p.parameters = {{"@SN", kText, false},       {"@Procedure", kText, false},
                    {"@Employee", kText, false}, {"@LineName", kText, false},
                    {"@OutPutxmls", {TypeKind::NVarChar, 4000}, true}, {"@RETURN", kInt, true}};
    p.result_parameter = 5;
    return p;
}

sql::Procedure save_result_procedure() {
    sql::Procedure p;
    p.name = kSaveResult;
    p.parameters = {{"@SN", kText, false},       {"@Procedure", kText, false},
                    {"@Employee", kText, false}, {"@LineName", kText, false},
                    {"@Result", kText, false},   {"@ErrorNo", kText, false},
                    {"@Msg", {TypeKind::NVarChar, 500}, true}, {"@RETURN", kInt, true}};
    p.result_parameter = 7;
    return p;
}

MesBackend::MesBackend(Store& store, std::vector<std::string> databases)
    : store_(store), databases_(std::move(databases)) {}

bool MesBackend::verify_login(std::string_view user, std::string_view password) {
    try {
        return store_.verify_login(user, password);
    } catch (const std::exception&) {
        return false;
    }
}

bool MesBackend::recognise_login(std::string_view user, std::string_view password) {
    try {
        return store_.recognise_login(user, password);
    } catch (const std::exception&) {
        return false;
    }
}

bool MesBackend::has_database(std::string_view name) {
    return std::any_of(databases_.begin(), databases_.end(),
                       [&](const std::string& d) { return text::iequals(d, name); });
}

namespace {

// A connection's view of the MES: the procedures, run inside the
// connection's transaction while one is open.
class SessionCatalog final : public sql::Catalog {
public:
    // `interrupt` is the session's, raised by the TDS side.
    SessionCatalog(MesBackend& backend, Interrupt& interrupt) : backend_(backend), interrupt_(interrupt) {}

    // A request reads the faults once, at its first EXEC; its reads
    // outside a client transaction are one read transaction (a Reading),
    // ended before it writes and when it ends.
    void new_request() { faults_.reset(); }
    void end_request() { reading_.reset(); }

    std::optional<sql::Procedure> find(std::string_view schema, std::string_view name) override {
        return backend_.find(schema, name, faults());
    }
    bool has_database(std::string_view name) override { return backend_.has_database(name); }
    bool only_reads(std::string_view schema, std::string_view name) override {
        // GetUnitInfo outside a transaction reads in a read transaction of
        // its own (WAL: no writer holds it up); its faults (a delay, a
        // disconnect) are carried out by the TDS side, on timers.
        return (schema.empty() || text::iequals(schema, "dbo")) && text::iequals(name, kGetUnitInfo);
    }
    std::vector<sql::Procedure> procedures() override {
        std::vector<sql::Procedure> out;
        for (const char* name : {"uspGetUnitInfo", "uspSaveResult"}) {
            if (auto p = find("dbo", name)) out.push_back(std::move(*p));
        }
        return out;
    }
    sql::CallOutcome call(const sql::Procedure& procedure, std::vector<Value> arguments,
                          const sql::CallSession& session) override {
        const std::vector<Fault>& faults = this->faults();
        Store::Reading* reading = nullptr;
        if (work_ || procedure.name != kGetUnitInfo) {
            reading_.reset();
        } else {
            reading = &this->reading();
        }
        sql::CallOutcome out = backend_.call(procedure, std::move(arguments), faults, work_.get(), reading, session,
                                             &interrupt_);
        // A deadlock's victim: its transaction is over (its Work's locks
        // were let go with the rollback the runner makes).
        return out;
    }
    void begin_transaction() override {
        reading_.reset();
        work_ = std::make_unique<Store::Work>(backend_.store());
    }
    void commit_transaction() override {
        reading_.reset();
        std::unique_ptr<Store::Work> work = std::move(work_);
        if (!work) return;
        try {
            work->commit();
        } catch (const Store::UpdateConflict&) {
            throw sql::TransactionAborted(update_conflict());
        } catch (const std::exception&) {
            throw sql::TransactionAborted(database_error(""));
        }
    }
    void rollback_transaction() override {
        std::unique_ptr<Store::Work> work = std::move(work_);
        if (work) work->rollback();
    }

private:
    const std::vector<Fault>& faults() {
        if (!faults_) faults_ = work_ ? backend_.store().faults(std::nullopt) : reading().faults();
        return *faults_;
    }
    Store::Reading& reading() {
        if (!reading_) reading_.emplace(backend_.store());
        return *reading_;
    }

    MesBackend& backend_;
    Interrupt& interrupt_;
    std::unique_ptr<Store::Work> work_;
    std::optional<std::vector<Fault>> faults_;
    std::optional<Store::Reading> reading_;
};

// The catalog and the SQL session over it, destroyed in that order's reverse.
class MesSession final : public BackendSession {
public:
    MesSession(MesBackend& backend, const SessionInfo& info)
        : catalog_(backend, interrupt()), session_(catalog_, info) {}

    BatchReply run_batch(std::string_view sql_utf8) override {
        catalog_.new_request();
        Ending ending{catalog_};
        return session_.run_batch(sql_utf8);
    }
    BatchReply run_rpc(const std::vector<RpcCall>& calls) override {
        catalog_.new_request();
        Ending ending{catalog_};
        return session_.run_rpc(calls);
    }
    BatchReply run_transaction_request(const TransactionRequest& request) override {
        return session_.run_transaction_request(request);
    }
    std::vector<Event> reset(bool keep_transaction) override { return session_.reset(keep_transaction); }
    bool is_quick(std::string_view sql_utf8) override { return session_.is_quick(sql_utf8); }
    bool is_quick(const std::vector<RpcCall>& calls) override { return session_.is_quick(calls); }

private:
    struct Ending {
        SessionCatalog& catalog;
        ~Ending() { catalog.end_request(); }
    };
    SessionCatalog catalog_;
    sql::Session session_;
};

}  // namespace

std::unique_ptr<BackendSession> MesBackend::open_session(const SessionInfo& session) {
    return std::make_unique<MesSession>(*this, session);
}

std::optional<sql::Procedure> MesBackend::find(std::string_view schema, std::string_view name,
                                               const std::vector<Fault>& faults) {
    if (!schema.empty() && !text::iequals(schema, "dbo")) return std::nullopt;
    // Each is built once; a call gets a copy.
    static const sql::Procedure get_unit_info = get_unit_info_procedure();
    static const sql::Procedure save_result = save_result_procedure();
    const sql::Procedure* found = text::iequals(name, kGetUnitInfo) ? &get_unit_info
                                  : text::iequals(name, kSaveResult) ? &save_result
                                                                     : nullptr;
    if (!found) return std::nullopt;
    const sql::Procedure& p = *found;
    // A "missing" fault makes the procedure vanish, so the call gets 2812.
    for (const Fault& f : faults) {
        if (text::iequals(f.procedure, p.name) && f.kind == "missing") return std::nullopt;
    }
    return p;
}

sql::CallOutcome MesBackend::call(const sql::Procedure& procedure, std::vector<Value> arguments,
                                  const std::vector<Fault>& faults, Store::Work* work, Store::Reading* reading,
                                  const sql::CallSession& session, Interrupt* interrupt) {
    sql::CallOutcome out;
    out.values = arguments;
    if (interrupt && interrupt->raised()) {
        // Nothing of a cancelled request runs after the wait it stopped.
        out.events.push_back(cancelled(procedure.name));
        out.failed = true;
        return out;
    }
    Waits waits;
    if (session.lock_timeout_ms >= 0) waits.lock_timeout = std::chrono::milliseconds(session.lock_timeout_ms);
    waits.interrupt = interrupt;
    const std::size_t text_out = procedure.parameters.size() - 2;
    const std::size_t code_out = procedure.parameters.size() - 1;
    try {
        auto fault = [&](std::string_view kind) -> const Fault* {
            auto it = std::find_if(faults.begin(), faults.end(),
                                   [&](const Fault& f) { return text::iequals(f.procedure, procedure.name) && f.kind == kind; });
            return it == faults.end() ? nullptr : &*it;
        };
        if (const Fault* f = fault("delay")) {
            out.events.push_back(Delay{std::chrono::milliseconds(std::max<std::int64_t>(0, f->delay_ms.value_or(0)))});
        }
        if (const Fault* f = fault("error")) {
            out.events.push_back(Message::error(static_cast<int>(f->number.value_or(50000)), Severity{16}, State{1},
                                                f->text.value_or("MES 故障注入"), 1, procedure.name));
            out.failed = true;
            return out;
        }
        const Fault* given_return = fault("return");
        const Fault* malformed = fault("malformed");
        Answer answer;
        if (given_return || malformed) {
            // The answer is made up; the unit is left as it is.
            answer.code = given_return ? static_cast<int>(given_return->code.value_or(0)) : 0;
            answer.text = malformed ? malformed->text.value_or(kMalformed)
                                    : "\"" + given_return->text.value_or("") + "\"";
        } else if (procedure.name == kGetUnitInfo) {
            auto args = std::make_tuple(text_of(arguments[0]), text_of(arguments[1]), text_of(arguments[2]),
                                        text_of(arguments[3]));
            if (work) {
                answer = std::apply([&](auto&&... a) { return work->get_unit_info(a...); }, args);
            } else if (reading) {
                answer = reading->get_unit_info(std::get<0>(args), std::get<1>(args));
            } else {
                answer = std::apply([&](auto&&... a) { return store_.get_unit_info(a...); }, args);
            }
        } else {
            auto args = std::make_tuple(text_of(arguments[0]), text_of(arguments[1]), text_of(arguments[2]),
                                        text_of(arguments[3]), text_of(arguments[4]), text_of(arguments[5]));
            answer = work ? std::apply([&](auto&&... a) { return work->save_result(a..., waits); }, args)
                          : std::apply([&](auto&&... a) { return store_.save_result(a..., waits); }, args);
        }
        out.values[text_out] = answer.text;
        out.values[code_out] = std::int64_t{answer.code};
        if (fault("disconnect")) {
            // The work is done (and on disk), but the answer never arrives.
            out.events.push_back(Disconnect{});
            out.disconnect = true;
        }
    } catch (const Store::LockTimeout&) {
        out.events.push_back(lock_timeout(procedure.name));
        out.failed = true;
    } catch (const Store::Deadlock&) {
        out.events.push_back(deadlock_victim(session.info.spid, procedure.name));
        out.failed = true;
        out.transaction_rolled_back = true;
    } catch (const Store::Interrupted&) {
        out.events.push_back(cancelled(procedure.name));
        out.failed = true;
    } catch (const std::exception&) {
        out.events.push_back(database_error(procedure.name));
        out.failed = true;
    }
    return out;
}

}  // namespace messim::mesdb
