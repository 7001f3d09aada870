// The MES over SQLite: products with their routes, units, result attempts,
// logins and injected faults. Every public member is safe to call from
// several threads, and every write is on disk (WAL, synchronous=FULL)
// before the member returns. The procedures' and the logins' reads each take
// a connection of their own from a pool, so that the threads serving
// stations never wait for one another; the commands' work goes through one
// connection behind a mutex, and the procedures' writes through one more. A
// client's transaction is a Work: its saves lock their units and wait in
// memory until its commit writes them all at once.
//   store.cpp        opening the Store
//   routes.cpp       products, units and results (route data)
//   logins.cpp       logins and their verifiers (password_hash.cpp: Argon2id)
//   faults.cpp       fault storage
//   procedures.cpp   the two procedures and Work (procedure_rules.cpp: their
//                    rules, answers.cpp: their texts)
//   reader_pool.cpp  the reading connections
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "mesdb/fault_rules.h"
#include "mesdb/unit_locks.h"

namespace messim::mesdb {

class Connection;
struct SaveDecision;
struct Unit;

// MES return codes of the two procedures.
enum ReturnCode : int {
    kDueHere = 0,
    kUnknownUnit = 1,
    kOtherStep = 2,
    kFinished = 3,
    kOnHold = 4,
    kBadVerdict = 5,
};

// What a procedure answers: the return code and the output text, which
// carries its Chinese message between one pair of ASCII double quotes.
struct Answer {
    int code = 0;
    std::string text;
};

struct UnitView {
    std::string serial;
    std::string product;
    std::string work_order;
    std::string state;         // "active", "on hold" or "finished"
    std::string step;          // the step it is due at; empty when finished
    std::int64_t position = 0; // 0-based index of that step
    std::int64_t steps = 0;    // length of the route
    std::string updated;       // UTC, ISO 8601
};

struct ProductView {
    std::string code;
    std::string name;
    std::vector<std::string> steps;  // the route, in order
};

struct ResultView {
    std::int64_t id = 0;
    std::string serial;
    std::string step;
    std::optional<std::string> employee;
    std::optional<std::string> line;
    std::string verdict;
    std::optional<std::string> error_no;
    std::string at;  // UTC, ISO 8601
};

// How long a save may wait for a unit that another connection's transaction
// holds (nullopt: as long as it takes, SQL Server's LOCK_TIMEOUT -1), and
// what ends the wait early.
struct Waits {
    std::optional<std::chrono::milliseconds> lock_timeout;
    Interrupt* interrupt = nullptr;
};

struct LoginView {
    std::string user;
    std::optional<std::string> password_env;
};

class Store {
public:
    // Opens the database at `path`; with `create` the file and its schema are
    // made when missing. Throws SqliteError when it can't.
    Store(const std::string& path, bool create);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Route data. Each throws std::invalid_argument for data that doesn't fit
    // (an unknown product, a duplicate serial, an empty route).
    void add_product(const std::string& code, const std::string& name, const std::vector<std::string>& steps);
    void add_unit(const std::string& serial, const std::string& product, const std::string& work_order);
    // Puts an active unit on hold / releases a held one; false when the
    // unit is missing or not in the state the change starts from.
    bool hold(const std::string& serial);
    bool release(const std::string& serial);
    bool has_product(const std::string& code);

    std::vector<ProductView> products();
    std::vector<UnitView> units();
    // The newest `limit` results, newest first; all of them when `limit` is 0.
    std::vector<ResultView> recent_results(std::size_t limit);
    // Moves a unit to the step at `position` of its route, in `state`
    // ("active" or "on hold"), or to the route's end ("finished", where
    // `position` is ignored). Throws std::invalid_argument when the unit is
    // missing, the position is off the route or the state unknown.
    void place_unit(const std::string& serial, std::int64_t position, const std::string& state);

    // Logins: salted Argon2id hashes (libsodium). add_login replaces the
    // password of an existing login. `password_env` names the environment
    // variable the password came from, kept so that a scenario written from
    // the database names it again; a password from elsewhere (nullopt)
    // forgets the one kept.
    void add_login(const std::string& user, std::string_view password,
                   const std::optional<std::string>& password_env = std::nullopt);
    // A wrong password and an unknown user always cost a full Argon2id check
    // (an unknown user's against a hash of a random password). A password
    // that has passed that check once is recognised by a verifier kept in
    // memory only: a BLAKE2b of the stored hash and the password, keyed with
    // a random key made when the Store opens, compared in constant time.
    // The verifier is bound to the stored hash, which is read at every
    // login, so a changed password (here or by another process) is checked
    // in full again.
    bool verify_login(std::string_view user, std::string_view password);
    // Only the check against the kept verifier: true when it recognises the
    // password, false when verify_login has to decide.
    bool recognise_login(std::string_view user, std::string_view password);
    // The logins in name order, each with the variable its password came
    // from when the database knows it (the passwords can't be read back).
    std::vector<LoginView> logins();

    // Throws std::invalid_argument, with fault_problem's text, for a fault
    // that isn't complete.
    void set_fault(const Fault& fault);
    // Removes the procedure's faults (only `kind` when given); the count removed.
    std::size_t clear_faults(const std::string& procedure, const std::optional<std::string>& kind);
    // All faults, or those of one procedure.
    std::vector<Fault> faults(const std::optional<std::string>& procedure);

    // Why a save did not happen: the unit stayed locked past the timeout,
    // the wait was interrupted, waiting would have been a deadlock (the
    // caller's transaction is then to be rolled back), or, at commit, a unit
    // the transaction wrote was changed meanwhile by a command (the
    // transaction is rolled back).
    struct LockTimeout : std::runtime_error {
        LockTimeout() : std::runtime_error("lock request time out") {}
    };
    struct Interrupted : std::runtime_error {
        Interrupted() : std::runtime_error("interrupted") {}
    };
    struct Deadlock : std::runtime_error {
        Deadlock() : std::runtime_error("deadlock") {}
    };
    struct UpdateConflict : std::runtime_error {
        explicit UpdateConflict(const std::string& serial) : std::runtime_error("unit changed meanwhile: " + serial) {}
    };

    // The two procedures. Text arguments are UTF-8, nullopt for NULL. A
    // save waits for a unit that a client transaction holds (see Waits);
    // reads never wait: they see what is committed.
    Answer get_unit_info(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                         const std::optional<std::string>& employee, const std::optional<std::string>& line);
    Answer save_result(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                       const std::optional<std::string>& employee, const std::optional<std::string>& line,
                       const std::optional<std::string>& verdict, const std::optional<std::string>& error_no,
                       const Waits& waits = Waits());

    // Saves waiting now for the unit `serial` (for tests).
    std::size_t saves_waiting(std::string_view serial) const { return unit_locks_.waiters(serial); }

    struct Reader;
    // The reads of one request outside a client transaction, in one SQLite
    // read transaction on a reader lent for as long: what is committed
    // meanwhile is seen from the next Reading on. Its owner ends it before
    // the request writes and when the request ends. Used by one thread.
    class Reading {
    public:
        explicit Reading(Store& store);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

        const std::vector<Fault>& faults();
        Answer get_unit_info(const std::optional<std::string>& serial, const std::optional<std::string>& step);

    private:
        // PRAGMA data_version, read once in this read transaction.
        std::int64_t data_version();

        Store& store_;
        std::unique_ptr<Reader> reader_;
        std::optional<std::int64_t> data_version_;
    };

    // One client transaction. Its saves lock their units (UnitLocks) until
    // the transaction ends, and are kept in memory: the transaction's own
    // reads see them, others see them, and they are on disk, only once
    // commit() has written them all in one short SQLite transaction (so that
    // the single SQLite writer is never held while a client thinks). A
    // rollback() or the end of the Work drops them. Used by one thread at a
    // time.
    class Work {
    public:
        explicit Work(Store& store);
        ~Work();
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;

        Answer get_unit_info(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                             const std::optional<std::string>& employee, const std::optional<std::string>& line);
        Answer save_result(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                           const std::optional<std::string>& employee, const std::optional<std::string>& line,
                           const std::optional<std::string>& verdict, const std::optional<std::string>& error_no,
                           const Waits& waits = Waits());
        // Throws UpdateConflict (or SqliteError) when the writes can't be
        // made; the transaction is rolled back then too.
        void commit();
        void rollback();

    private:
        // The unit as this transaction sees it: committed, then its own saves.
        std::optional<Unit> unit(const std::string& serial);

        Store& store_;
        struct Staged {
            std::int64_t base_position = 0;  // as committed when first saved here
            std::string base_state;
            std::int64_t position = 0;  // after this transaction's saves
            std::string state;
        };
        std::unordered_map<std::string, Staged> staged_;  // by the unit's serial as stored
        std::vector<SaveDecision> saves_;                   // in the order they were made
    };

private:
    std::string path_;
    using Verifier = std::array<unsigned char, 32>;
    Verifier verifier(const std::string& hash, std::string_view password) const;
    // Reads the login's stored name and hash on `db`; true when the kept
    // verifier recognises the password (`presented` gets its verifier).
    bool recognised(Connection& db, std::string_view user, std::string_view password,
                    std::optional<std::string>& name, std::optional<std::string>& hash, Verifier& presented);

    // A connection for the procedures' and the logins' reads, with the
    // faults as it last read them: read again when PRAGMA data_version
    // changes, which it does whenever another connection (of this Store
    // or of another process) has committed.
    class ReaderLease;
    std::unique_ptr<Reader> borrow_reader();
    void give_back(std::unique_ptr<Reader> reader);
    static std::int64_t data_version(Reader& reader);
    static const std::vector<Fault>& current_faults(Reader& reader, std::int64_t version);

    // Under mutex_: the commands' connection.
    std::mutex mutex_;
    std::unique_ptr<Connection> db_;
    // The procedures' writes and the transactions' commits, made at the first.
    std::mutex writer_mutex_;
    std::unique_ptr<Connection> writer_;
    Connection& writer();  // under writer_mutex_
    UnitLocks unit_locks_;
    // The readers not lent out; as many are made as are ever used at once.
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<Reader>> idle_readers_;

    // A hash of a random password, verified against when a user is unknown
    // so that an unknown user costs as much as a known one; made once, at
    // the first such login.
    const std::string& dummy_hash();
    std::once_flag dummy_hash_once_;
    std::string dummy_hash_;
    std::array<unsigned char, 32> verifier_key_{};
    struct Verified {
        std::string hash;  // the stored hash it was verified against
        Verifier verifier;
    };
    std::mutex verified_mutex_;
    std::unordered_map<std::string, Verified> verified_;  // by login name as stored
};

}  // namespace messim::mesdb
