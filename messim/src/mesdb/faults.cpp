// Faults injected into the two procedures: stored in the database, and read
// by each reading connection again whenever the database has changed.
#include <stdexcept>

#include "mesdb/fault_rules.h"
#include "mesdb/reader_pool.h"
#include "mesdb/sqlite.h"
#include "mesdb/store.h"
#include "text/compare.h"

namespace messim::mesdb {

// There is one row for each procedure and kind. Setting the same pair again replaces its values as
// a whole: a number left out the second time becomes NULL and doesn't keep its old value.
void Store::set_fault(const Fault& f) {
    if (std::string problem = fault_problem(f); !problem.empty()) throw std::invalid_argument(problem);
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
    // known_procedure can't return nullptr here, as fault_problem has already refused unknown
    // names. Storing the fixed spelling makes differently typed names meet in the same row.
    q.bind(1, known_procedure(f.procedure)).bind(2, f.kind);
    bind_opt(q, 3, f.delay_ms);
    bind_opt(q, 4, f.number);
    bind_opt(q, 5, f.code);
    q.bind(6, f.text);
    q.run();
}

// Takes the procedure's name as given, without known_procedure's matching. Without a kind, the
// procedure's faults of every kind go. Returns 0 when nothing matched.
std::size_t Store::clear_faults(const std::string& procedure, const std::optional<std::string>& kind) {
    std::lock_guard lock(mutex_);
    if (kind) {
        db_->prepare("DELETE FROM faults WHERE procedure = ?1 AND kind = ?2").bind(1, procedure).bind(2, *kind).run();
    } else {
        db_->prepare("DELETE FROM faults WHERE procedure = ?1").bind(1, procedure).run();
    }
    // The count belongs to the connection's latest change, so it is read while the lock still
    // keeps other writers off.
    return static_cast<std::size_t>(db_->changes());
}

// SQLite changes this number when another connection commits. It can be compared only with earlier
// values from the same connection, which is why each Reader keeps its own faults_version.
std::int64_t Store::data_version(Reader& reader) {
    auto v = reader.db.reuse("PRAGMA data_version");
    v->step();
    return v->integer(0);
}

// `version` must be read before the rows. A commit between the two then leaves new rows under an
// old version, and the next call merely reads again; the other order could keep old rows as
// current. The reference points into the reader's cache and holds until its next reload.
const std::vector<Fault>& Store::current_faults(Reader& reader, std::int64_t version) {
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
    // The cache is replaced only after the last row, so a failed read leaves the old list with its
    // old version.
    reader.faults = std::move(read);
    reader.faults_version = version;
    return *reader.faults;
}

std::vector<Fault> Store::faults(const std::optional<std::string>& procedure) {
    ReaderLease reader(*this);
    std::vector<Fault> out;
    for (const Fault& f : current_faults(*reader, data_version(*reader))) {
        if (!procedure || text::same_text(f.procedure, *procedure)) out.push_back(f);
    }
    // A copy, because the cached list belongs to a reader that goes back when the lease ends.
    return out;
}

}  // namespace messim::mesdb
