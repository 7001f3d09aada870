// The two procedures on the Store's connections: reads on a pooled reader;
// saves locked by unit (UnitLocks) and written on the Store's writer, at
// once, or at its commit for a client transaction (a Work).
#include "mesdb/procedure_rules.h"
#include "mesdb/reader_pool.h"
#include "mesdb/routes.h"
#include "mesdb/schema.h"
#include "mesdb/sqlite.h"
#include "mesdb/store.h"

namespace messim::mesdb {
namespace {

// Waits for `serial`'s lock for `owner`; throws what stopped the wait.
void lock_unit(UnitLocks& locks, const std::string& serial, UnitLocks::Owner owner, const Waits& waits) {
    switch (locks.acquire(serial, owner, waits.lock_timeout, waits.interrupt)) {
        case UnitLocks::Outcome::Granted: return;
        case UnitLocks::Outcome::TimedOut: throw Store::LockTimeout();
        case UnitLocks::Outcome::Interrupted: throw Store::Interrupted();
        case UnitLocks::Outcome::Deadlock: throw Store::Deadlock();
    }
}

// Gives up an owner's locks when it goes out of scope.
struct LocksHeld {
    UnitLocks& locks;
    UnitLocks::Owner owner;
    ~LocksHeld() { locks.release_all(owner); }
};

}  // namespace

Connection& Store::writer() {
    if (!writer_) {
        writer_ = std::make_unique<Connection>(path_, false);
        init_connection(*writer_);
    }
    return *writer_;
}

Answer Store::get_unit_info(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                            const std::optional<std::string>& /*employee*/,
                            const std::optional<std::string>& /*line*/) {
    return unit_info_on(ReaderLease(*this)->db, serial, step);
}

Answer Store::save_result(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                          const std::optional<std::string>& employee, const std::optional<std::string>& line,
                          const std::optional<std::string>& verdict, const std::optional<std::string>& error_no,
                          const Waits& waits) {
    // The unit's lock for the length of this save: it waits for a client
    // transaction that holds the unit, and only for that.
    const int self = 0;
    LocksHeld held{unit_locks_, &self};
    if (serial) lock_unit(unit_locks_, *serial, &self, waits);
    std::lock_guard lock(writer_mutex_);
    Connection& db = writer();
    // The unit is read and written in one transaction, so that a command
    // run beside the server can't slip in between.
    Transaction tx(db);
    SaveDecision d = decide_save(serial ? find_unit(db, *serial) : std::nullopt, serial, step, employee, line, verdict,
                                 error_no);
    if (d.recorded) record_save(db, d);
    tx.commit();
    return d.answer;
}

Store::Work::Work(Store& store) : store_(store) {}

Store::Work::~Work() { rollback(); }

std::optional<Unit> Store::Work::unit(const std::string& serial) {
    std::optional<Unit> u = find_unit(ReaderLease(store_)->db, serial);
    if (!u) return u;
    if (auto it = staged_.find(u->serial); it != staged_.end()) {
        u->position = it->second.position;
        u->state = it->second.state;
    }
    return u;
}

Answer Store::Work::get_unit_info(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                                  const std::optional<std::string>& /*employee*/,
                                  const std::optional<std::string>& /*line*/) {
    return unit_info_of(serial ? unit(*serial) : std::nullopt, serial, step);
}

Answer Store::Work::save_result(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                                const std::optional<std::string>& employee, const std::optional<std::string>& line,
                                const std::optional<std::string>& verdict, const std::optional<std::string>& error_no,
                                const Waits& waits) {
    // Held until the transaction ends, as SQL Server holds a written row's lock.
    if (serial) lock_unit(store_.unit_locks_, *serial, this, waits);
    std::optional<Unit> u = serial ? unit(*serial) : std::nullopt;
    SaveDecision d = decide_save(u, serial, step, employee, line, verdict, error_no);
    if (d.recorded) {
        auto [it, first] = staged_.try_emplace(d.serial);
        if (first) {
            // `u` is as committed: the transaction had not saved this unit.
            it->second.base_position = u->position;
            it->second.base_state = u->state;
        }
        it->second.position = d.position;
        it->second.state = d.state;
        saves_.push_back(d);
    }
    return d.answer;
}

void Store::Work::commit() {
    LocksHeld held{store_.unit_locks_, this};
    std::vector<SaveDecision> saves = std::move(saves_);
    std::unordered_map<std::string, Staged> staged = std::move(staged_);
    saves_.clear();
    staged_.clear();
    if (saves.empty()) return;
    std::lock_guard lock(store_.writer_mutex_);
    Connection& db = store_.writer();
    Transaction tx(db);
    // The units are locked against the server's other saves, but a command
    // (here or in another process) may have moved one meanwhile.
    for (const auto& [serial, s] : staged) {
        std::optional<Unit> now = find_unit(db, serial);
        if (!now || now->position != s.base_position || now->state != s.base_state) throw UpdateConflict(serial);
    }
    for (const SaveDecision& d : saves) record_save(db, d);
    tx.commit();
}

void Store::Work::rollback() {
    saves_.clear();
    staged_.clear();
    store_.unit_locks_.release_all(this);
}

}  // namespace messim::mesdb
