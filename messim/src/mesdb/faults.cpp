// Faults injected into the two procedures: stored in the database, and read
// by each reading connection again whenever the database has changed.
#include <algorithm>
#include <array>
#include <stdexcept>

#include "mesdb/reader_pool.h"
#include "mesdb/same_text.h"
#include "mesdb/sqlite.h"
#include "mesdb/store.h"

namespace messim::mesdb {

bool is_procedure_name(std::string_view name) {
    return same_text(name, "uspGetUnitInfo") || same_text(name, "uspSaveResult");
}

bool is_fault_kind(std::string_view kind) {
    static constexpr std::array<std::string_view, 6> kinds = {"delay", "disconnect", "error", "return", "malformed",
                                                             "missing"};
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

void Store::set_fault(const Fault& f) {
    if (!is_procedure_name(f.procedure)) throw std::invalid_argument("no such procedure: " + f.procedure);
    if (!is_fault_kind(f.kind)) throw std::invalid_argument("no such fault kind: " + f.kind);
    if (f.code && (*f.code < kMinReturnCode || *f.code > kMaxReturnCode)) {
        throw std::invalid_argument("a return code is an int (-2147483648..2147483647), not " + std::to_string(*f.code));
    }
    if (f.number && (*f.number < kMinRaisedError || *f.number > kMaxRaisedError)) {
        throw std::invalid_argument("an error number is 13000..2147483647, not " + std::to_string(*f.number));
    }
    std::lock_guard lock(mutex_);
    auto bind_opt = [](Statement& s, int i, const std::optional<std::int64_t>& v) {
        if (v) {
            s.bind(i, *v);
        } else {
            s.bind_null(i);
        }
    };
    auto q = db_->prepare(
        "INSERT INTO faults(procedure, kind, delay_ms, number, code, text) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(procedure, kind) DO UPDATE SET delay_ms = excluded.delay_ms, number = excluded.number, "
        "code = excluded.code, text = excluded.text");
    q.bind(1, same_text(f.procedure, "uspGetUnitInfo") ? "uspGetUnitInfo" : "uspSaveResult").bind(2, f.kind);
    bind_opt(q, 3, f.delay_ms);
    bind_opt(q, 4, f.number);
    bind_opt(q, 5, f.code);
    q.bind(6, f.text);
    q.run();
}

std::size_t Store::clear_faults(const std::string& procedure, const std::optional<std::string>& kind) {
    std::lock_guard lock(mutex_);
    if (kind) {
        db_->prepare("DELETE FROM faults WHERE procedure = ?1 AND kind = ?2").bind(1, procedure).bind(2, *kind).run();
    } else {
        db_->prepare("DELETE FROM faults WHERE procedure = ?1").bind(1, procedure).run();
    }
    return static_cast<std::size_t>(db_->changes());
}

const std::vector<Fault>& Store::current_faults(Reader& reader) {
    std::int64_t version = 0;
    {
        auto v = reader.db.reuse("PRAGMA data_version");
        v->step();
        version = v->integer(0);
    }
    if (reader.faults && version == reader.faults_version) return *reader.faults;
    auto q = reader.db.reuse("SELECT procedure, kind, delay_ms, number, code, text FROM faults ORDER BY procedure, kind");
    auto opt_int = [&](int c) -> std::optional<std::int64_t> {
        if (q->is_null(c)) return std::nullopt;
        return q->integer(c);
    };
    std::vector<Fault> read;
    while (q->step()) {
        read.push_back(Fault{q->text(0), q->text(1), opt_int(2), opt_int(3), opt_int(4), q->optional_text(5)});
    }
    reader.faults = std::move(read);
    reader.faults_version = version;
    return *reader.faults;
}

std::vector<Fault> Store::faults(const std::optional<std::string>& procedure) {
    ReaderLease reader(*this);
    std::vector<Fault> out;
    for (const Fault& f : current_faults(*reader)) {
        if (!procedure || same_text(f.procedure, *procedure)) out.push_back(f);
    }
    return out;
}

}  // namespace messim::mesdb
