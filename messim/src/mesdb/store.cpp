#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <semaphore>
#include <stdexcept>

#include "mesdb/sqlite.h"
#include "mesdb/store.h"

namespace messim::mesdb {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS products(
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS steps(
  product_id INTEGER NOT NULL REFERENCES products(id),
  position INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  PRIMARY KEY(product_id, position),
  UNIQUE(product_id, name)
);
CREATE TABLE IF NOT EXISTS units(
  serial TEXT PRIMARY KEY COLLATE NOCASE,
  product_id INTEGER NOT NULL REFERENCES products(id),
  work_order TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'active' CHECK(state IN ('active', 'on hold', 'finished')),
  updated TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS results(
  id INTEGER PRIMARY KEY,
  serial TEXT NOT NULL,
  step TEXT NOT NULL,
  employee TEXT,
  line TEXT,
  verdict TEXT NOT NULL CHECK(verdict IN ('PASS', 'FAIL')),
  error_no TEXT,
  at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS results_serial ON results(serial);
CREATE TABLE IF NOT EXISTS logins(
  name TEXT PRIMARY KEY COLLATE NOCASE,
  hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS faults(
  procedure TEXT NOT NULL COLLATE NOCASE,
  kind TEXT NOT NULL CHECK(kind IN ('delay', 'disconnect', 'error', 'return', 'malformed', 'missing')),
  delay_ms INTEGER,
  number INTEGER,
  code INTEGER,
  text TEXT,
  PRIMARY KEY(procedure, kind)
);
)sql";

constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// Argon2id at OWASP's minimum (19 MiB, two passes): strong enough for a test
// server's logins, and cheap enough that many stations can log in at once.
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u * 1024u * 1024u;

// At most this many hashes are computed at once, bounding their memory.
std::counting_semaphore<64> hash_slots(4);

struct SlotGuard {
    SlotGuard() { hash_slots.acquire(); }
    ~SlotGuard() { hash_slots.release(); }
};

std::string hash_password(std::string_view password) {
    std::string copy(password);
    std::array<char, crypto_pwhash_STRBYTES> out{};
    int rc;
    {
        SlotGuard slot;
        rc = crypto_pwhash_str_alg(out.data(), copy.c_str(), copy.size(), kOpsLimit, kMemLimit,
                                   crypto_pwhash_ALG_ARGON2ID13);
    }
    sodium_memzero(copy.data(), copy.size());
    if (rc != 0) throw std::runtime_error("password hashing failed (out of memory)");
    return std::string(out.data());
}

bool check_password(const std::string& hash, std::string_view password) {
    std::string copy(password);
    int rc;
    {
        SlotGuard slot;
        rc = crypto_pwhash_str_verify(hash.c_str(), copy.c_str(), copy.size());
    }
    sodium_memzero(copy.data(), copy.size());
    return rc == 0;
}

// SQL Server compares text ignoring trailing spaces, and this server's
// collation ignores letter case.
std::string_view rtrim(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

bool same_text(std::string_view a, std::string_view b) {
    a = rtrim(a);
    b = rtrim(b);
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A value shown inside a message: an ASCII double quote would end the
// message early, so it becomes the full-width one.
std::string shown(const std::optional<std::string>& value) {
    if (!value) return "（空）";
    std::string out;
    for (char c : *value) {
        if (c == '"') {
            out += "＂";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Answer answer(int code, const std::string& message) { return Answer{code, "\"" + message + "\""}; }

void init_connection(Connection& db) {
    // WAL lets `show` and `fault set` read and write while serving; FULL
    // makes every commit durable before the answer goes out.
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=FULL");
    db.exec("PRAGMA foreign_keys=ON");
}

}  // namespace

bool is_procedure_name(std::string_view name) {
    return same_text(name, "uspGetUnitInfo") || same_text(name, "uspSaveResult");
}

bool is_fault_kind(std::string_view kind) {
    static constexpr std::array<std::string_view, 6> kinds = {"delay", "disconnect", "error", "return", "malformed",
                                                             "missing"};
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

struct Store::Unit {
    std::string serial;
    std::int64_t product_id = 0;
    std::string product;
    std::string work_order;
    std::int64_t position = 0;
    std::string state;
    std::vector<std::string> steps;
};

struct Store::Reader {
    explicit Reader(const std::string& path) : db(path, false) { init_connection(db); }
    Connection db;
    std::optional<std::vector<Fault>> faults;
    std::int64_t faults_version = 0;
};

// A reader on loan from the pool, made when none is idle, returned at the end.
class Store::ReaderLease {
public:
    explicit ReaderLease(Store& store) : store_(store) {
        {
            std::lock_guard lock(store_.readers_mutex_);
            if (!store_.idle_readers_.empty()) {
                reader_ = std::move(store_.idle_readers_.back());
                store_.idle_readers_.pop_back();
            }
        }
        if (!reader_) reader_ = std::make_unique<Reader>(store_.path_);
    }
    ~ReaderLease() {
        std::lock_guard lock(store_.readers_mutex_);
        store_.idle_readers_.push_back(std::move(reader_));
    }
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    Reader& operator*() { return *reader_; }
    Reader* operator->() { return reader_.get(); }

private:
    Store& store_;
    std::unique_ptr<Reader> reader_;
};

Store::Store(const std::string& path, bool create) : path_(path) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    db_ = std::make_unique<Connection>(path, create);
    init_connection(*db_);
    if (create) {
        db_->exec(kSchema);
    } else {
        // A file that isn't a messim database fails here rather than later.
        db_->prepare("SELECT count(*) FROM units, products WHERE 0").run();
    }
    // A hash of a random password, so that an unknown user costs as much as a known one.
    std::array<unsigned char, 32> random{};
    randombytes_buf(random.data(), random.size());
    dummy_hash_ = hash_password(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
    sodium_memzero(random.data(), random.size());
    static_assert(sizeof verifier_key_ == crypto_generichash_KEYBYTES);
    randombytes_buf(verifier_key_.data(), verifier_key_.size());
}

Store::~Store() = default;

void Store::add_product(const std::string& code, const std::string& name, const std::vector<std::string>& steps) {
    if (code.empty()) throw std::invalid_argument("a product needs a code");
    if (steps.empty()) throw std::invalid_argument("a product needs at least one process step");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (rtrim(steps[i]).empty()) throw std::invalid_argument("a process step needs a name");
        for (std::size_t j = 0; j < i; ++j) {
            if (same_text(steps[i], steps[j])) throw std::invalid_argument("process step listed twice: " + steps[i]);
        }
    }
    std::lock_guard lock(mutex_);
    Transaction tx(*db_);
    {
        auto q = db_->prepare("SELECT 1 FROM products WHERE code = ?1");
        q.bind(1, code);
        if (q.step()) throw std::invalid_argument("product already exists: " + code);
    }
    db_->prepare("INSERT INTO products(code, name) VALUES(?1, ?2)").bind(1, code).bind(2, name).run();
    std::int64_t id = 0;
    {
        auto q = db_->prepare("SELECT id FROM products WHERE code = ?1");
        q.bind(1, code);
        q.step();
        id = q.integer(0);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        db_->prepare("INSERT INTO steps(product_id, position, name) VALUES(?1, ?2, ?3)")
            .bind(1, id)
            .bind(2, static_cast<std::int64_t>(i))
            .bind(3, std::string(rtrim(steps[i])))
            .run();
    }
    tx.commit();
}

bool Store::has_product(const std::string& code) {
    std::lock_guard lock(mutex_);
    auto q = db_->prepare("SELECT 1 FROM products WHERE code = ?1");
    q.bind(1, code);
    return q.step();
}

void Store::add_unit(const std::string& serial, const std::string& product, const std::string& work_order) {
    if (rtrim(serial).empty()) throw std::invalid_argument("a unit needs a serial number");
    std::lock_guard lock(mutex_);
    Transaction tx(*db_);
    std::int64_t product_id = 0;
    {
        auto q = db_->prepare("SELECT id FROM products WHERE code = ?1");
        q.bind(1, product);
        if (!q.step()) throw std::invalid_argument("no such product: " + product);
        product_id = q.integer(0);
    }
    {
        auto q = db_->prepare("SELECT 1 FROM units WHERE serial = ?1");
        q.bind(1, std::string(rtrim(serial)));
        if (q.step()) throw std::invalid_argument("unit already exists: " + serial);
    }
    db_->prepare(std::string("INSERT INTO units(serial, product_id, work_order, position, state, updated) "
                             "VALUES(?1, ?2, ?3, 0, 'active', ") + kNow + ")")
        .bind(1, std::string(rtrim(serial)))
        .bind(2, product_id)
        .bind(3, work_order)
        .run();
    tx.commit();
}

bool Store::hold(const std::string& serial) {
    std::lock_guard lock(mutex_);
    db_->prepare(std::string("UPDATE units SET state = 'on hold', updated = ") + kNow +
                 " WHERE serial = ?1 AND state = 'active'")
        .bind(1, std::string(rtrim(serial)))
        .run();
    return db_->changes() == 1;
}

bool Store::release(const std::string& serial) {
    std::lock_guard lock(mutex_);
    db_->prepare(std::string("UPDATE units SET state = 'active', updated = ") + kNow +
                 " WHERE serial = ?1 AND state = 'on hold'")
        .bind(1, std::string(rtrim(serial)))
        .run();
    return db_->changes() == 1;
}

std::vector<ProductView> Store::products() {
    std::lock_guard lock(mutex_);
    std::vector<ProductView> out;
    auto q = db_->prepare("SELECT p.code, p.name, s.name FROM products p JOIN steps s ON s.product_id = p.id "
                          "ORDER BY p.id, s.position");
    while (q.step()) {
        if (out.empty() || out.back().code != q.text(0)) out.push_back(ProductView{q.text(0), q.text(1), {}});
        out.back().steps.push_back(q.text(2));
    }
    return out;
}

void Store::place_unit(const std::string& serial, std::int64_t position, const std::string& state) {
    if (state != "active" && state != "on hold" && state != "finished") {
        throw std::invalid_argument("no such unit state: " + state);
    }
    std::lock_guard lock(mutex_);
    Transaction tx(*db_);
    std::optional<Unit> unit = find_unit(*db_, serial);
    if (!unit) throw std::invalid_argument("no such unit: " + serial);
    const auto steps = static_cast<std::int64_t>(unit->steps.size());
    if (state == "finished") {
        position = steps;
    } else if (position < 0 || position >= steps) {
        throw std::invalid_argument("unit " + serial + ": no step " + std::to_string(position + 1) + " on its route");
    }
    db_->prepare(std::string("UPDATE units SET position = ?2, state = ?3, updated = ") + kNow + " WHERE serial = ?1")
        .bind(1, unit->serial)
        .bind(2, position)
        .bind(3, state)
        .run();
    tx.commit();
}

std::vector<UnitView> Store::units() {
    std::lock_guard lock(mutex_);
    auto q = db_->prepare(
        "SELECT u.serial, p.code, u.work_order, u.state, COALESCE(s.name, ''), u.position, "
        "(SELECT count(*) FROM steps WHERE product_id = u.product_id), u.updated "
        "FROM units u JOIN products p ON p.id = u.product_id "
        "LEFT JOIN steps s ON s.product_id = u.product_id AND s.position = u.position "
        "ORDER BY u.serial");
    std::vector<UnitView> out;
    while (q.step()) {
        out.push_back(UnitView{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.integer(5), q.integer(6),
                               q.text(7)});
    }
    return out;
}

std::vector<ResultView> Store::recent_results(std::size_t limit) {
    std::lock_guard lock(mutex_);
    auto q = db_->prepare(
        "SELECT id, serial, step, employee, line, verdict, error_no, at FROM results ORDER BY id DESC LIMIT ?1");
    q.bind(1, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit));
    std::vector<ResultView> out;
    while (q.step()) {
        out.push_back(ResultView{q.integer(0), q.text(1), q.text(2), q.optional_text(3), q.optional_text(4), q.text(5),
                                 q.optional_text(6), q.text(7)});
    }
    return out;
}

void Store::add_login(const std::string& user, std::string_view password) {
    if (user.empty()) throw std::invalid_argument("a login needs a user name");
    if (password.empty()) throw std::invalid_argument("a login needs a non-empty password");
    std::string hash = hash_password(password);
    std::lock_guard lock(mutex_);
    db_->prepare("INSERT INTO logins(name, hash) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET hash = excluded.hash")
        .bind(1, user)
        .bind(2, hash)
        .run();
}

Store::Verifier Store::verifier(const std::string& hash, std::string_view password) const {
    static_assert(std::tuple_size_v<Verifier> >= crypto_generichash_BYTES_MIN);
    Verifier out{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, verifier_key_.data(), verifier_key_.size(), out.size());
    // The hash (which holds no NUL) ends at the NUL; the password follows.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(hash.c_str()), hash.size() + 1);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_generichash_final(&state, out.data(), out.size());
    sodium_memzero(&state, sizeof state);
    return out;
}

bool Store::recognised(Connection& db, std::string_view user, std::string_view password,
                       std::optional<std::string>& name, std::optional<std::string>& hash, Verifier& presented) {
    {
        auto q = db.reuse("SELECT name, hash FROM logins WHERE name = ?1");
        q->bind(1, user);
        if (!q->step()) return false;
        name = q->text(0);
        hash = q->text(1);
    }
    presented = verifier(*hash, password);
    std::lock_guard lock(verified_mutex_);
    auto it = verified_.find(*name);
    if (it == verified_.end()) return false;
    if (it->second.hash != *hash) {
        verified_.erase(it);  // the password was changed
        return false;
    }
    return sodium_memcmp(it->second.verifier.data(), presented.data(), presented.size()) == 0;
}

bool Store::recognise_login(std::string_view user, std::string_view password) {
    std::optional<std::string> name, hash;
    Verifier presented{};
    bool ok = recognised(ReaderLease(*this)->db, user, password, name, hash, presented);
    sodium_memzero(presented.data(), presented.size());
    return ok;
}

bool Store::verify_login(std::string_view user, std::string_view password) {
    std::optional<std::string> name, hash;
    Verifier presented{};
    if (recognised(ReaderLease(*this)->db, user, password, name, hash, presented)) {
        sodium_memzero(presented.data(), presented.size());
        return true;
    }
    // The full check holds no connection and no lock: it takes tens of
    // milliseconds, and the procedures must not wait for it.
    bool ok = check_password(hash ? *hash : dummy_hash_, password) && hash.has_value();
    if (ok) {
        std::lock_guard lock(verified_mutex_);
        verified_.insert_or_assign(*name, Verified{*hash, presented});
    }
    sodium_memzero(presented.data(), presented.size());
    return ok;
}

std::vector<std::string> Store::login_names() {
    std::lock_guard lock(mutex_);
    auto q = db_->prepare("SELECT name FROM logins ORDER BY name");
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.text(0));
    return out;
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

std::optional<Store::Unit> Store::find_unit(Connection& db, const std::string& serial) {
    auto q = db.reuse(
        "SELECT u.serial, u.product_id, p.code, u.work_order, u.position, u.state "
        "FROM units u JOIN products p ON p.id = u.product_id WHERE u.serial = ?1");
    q->bind(1, rtrim(serial));
    if (!q->step()) return std::nullopt;
    Unit u{q->text(0), q->integer(1), q->text(2), q->text(3), q->integer(4), q->text(5), {}};
    auto s = db.reuse("SELECT name FROM steps WHERE product_id = ?1 ORDER BY position");
    s->bind(1, u.product_id);
    while (s->step()) u.steps.push_back(s->text(0));
    return u;
}

// The answer for a unit that isn't due at `step` (codes 1 to 4), or nullopt
// when it is; `unit` receives the unit when there is one.
std::optional<Answer> Store::not_due(Connection& db, const std::optional<std::string>& serial,
                                     const std::optional<std::string>& step, std::optional<Unit>& unit) {
    if (serial) unit = find_unit(db, *serial);
    if (!unit) return answer(kUnknownUnit, "条码 " + shown(serial) + " 不存在");
    if (unit->state == "finished" || unit->position >= static_cast<std::int64_t>(unit->steps.size())) {
        return answer(kFinished, "条码 " + shown(unit->serial) + " 已完成全部工序");
    }
    if (unit->state == "on hold") return answer(kOnHold, "条码 " + shown(unit->serial) + " 已被暂停（锁定），不能作业");
    const std::string& due = unit->steps[static_cast<std::size_t>(unit->position)];
    if (!step || !same_text(*step, due)) {
        return answer(kOtherStep,
                      "条码 " + shown(unit->serial) + " 当前应在工序 " + shown(due) + " 作业，不是 " + shown(step));
    }
    return std::nullopt;
}

Answer Store::unit_info_on(Connection& db, const std::optional<std::string>& serial,
                           const std::optional<std::string>& step) {
    std::optional<Unit> unit;
    if (auto refused = not_due(db, serial, step, unit)) return *refused;
    const std::string& due = unit->steps[static_cast<std::size_t>(unit->position)];
    return answer(kDueHere, "条码 " + shown(unit->serial) + " 当前工序 " + shown(due) + "，可以作业（产品 " +
                                shown(unit->product) + "，工单 " + shown(unit->work_order) + "）");
}

Answer Store::get_unit_info(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                            const std::optional<std::string>& /*employee*/,
                            const std::optional<std::string>& /*line*/) {
    return unit_info_on(ReaderLease(*this)->db, serial, step);
}

Answer Store::save_result(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                          const std::optional<std::string>& employee, const std::optional<std::string>& line,
                          const std::optional<std::string>& verdict, const std::optional<std::string>& error_no) {
    // On a connection of its own, so that while it waits for the write lock
    // (another connection's transaction holds it until COMMIT) the reads go on.
    std::lock_guard lock(writer_mutex_);
    if (!writer_) {
        writer_ = std::make_unique<Connection>(path_, false);
        init_connection(*writer_);
    }
    // The unit is read and written in one transaction, so that a command
    // run beside the server can't slip in between.
    Transaction tx(*writer_);
    Answer a = save_result_on(*writer_, serial, step, employee, line, verdict, error_no);
    tx.commit();
    return a;
}

Answer Store::save_result_on(Connection& db, const std::optional<std::string>& serial,
                             const std::optional<std::string>& step, const std::optional<std::string>& employee,
                             const std::optional<std::string>& line, const std::optional<std::string>& verdict,
                             const std::optional<std::string>& error_no) {
    std::optional<Unit> unit;
    if (auto refused = not_due(db, serial, step, unit)) return *refused;
    bool pass = verdict && same_text(*verdict, "PASS");
    bool fail = verdict && same_text(*verdict, "FAIL");
    if (!pass && !fail) return answer(kBadVerdict, "测试结果 " + shown(verdict) + " 无效，只能是 PASS 或 FAIL");

    const std::size_t position = static_cast<std::size_t>(unit->position);
    const std::string& due = unit->steps[position];
    db.reuse(std::string("INSERT INTO results(serial, step, employee, line, verdict, error_no, at) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ") + kNow + ")")
        ->bind(1, unit->serial)
        .bind(2, due)
        .bind(3, employee)
        .bind(4, line)
        .bind(5, pass ? "PASS" : "FAIL")
        .bind(6, error_no)
        .run();
    std::string message;
    if (pass) {
        bool last = position + 1 >= unit->steps.size();
        db.reuse(std::string("UPDATE units SET position = ?2, state = ?3, updated = ") + kNow + " WHERE serial = ?1")
            ->bind(1, unit->serial)
            .bind(2, static_cast<std::int64_t>(position + 1))
            .bind(3, last ? "finished" : "active")
            .run();
        message = "条码 " + shown(unit->serial) + " 工序 " + shown(due) + " 结果 PASS 已保存，" +
                  (last ? std::string("全部工序已完成") : "下一工序 " + shown(unit->steps[position + 1]));
    } else {
        db.reuse(std::string("UPDATE units SET updated = ") + kNow + " WHERE serial = ?1")->bind(1, unit->serial).run();
        message = "条码 " + shown(unit->serial) + " 工序 " + shown(due) + " 结果 FAIL 已保存（错误代码 " +
                  shown(error_no) + "），仍在本工序";
    }
    return answer(kDueHere, message);
}

Store::Work::Work(Store& store) : store_(store) {}

Store::Work::~Work() {
    try {
        rollback();
    } catch (...) {
        // Closing the connection below undoes what is left.
    }
}

Answer Store::Work::get_unit_info(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                                  const std::optional<std::string>& employee, const std::optional<std::string>& line) {
    // Until the transaction writes, it reads what others have committed.
    if (!db_) return store_.get_unit_info(serial, step, employee, line);
    return unit_info_on(*db_, serial, step);
}

Answer Store::Work::save_result(const std::optional<std::string>& serial, const std::optional<std::string>& step,
                                const std::optional<std::string>& employee, const std::optional<std::string>& line,
                                const std::optional<std::string>& verdict, const std::optional<std::string>& error_no) {
    if (!db_) {
        auto db = std::make_unique<Connection>(store_.path_, false);
        init_connection(*db);
        // The write lock first, so that the unit read below is the latest.
        db->exec("BEGIN IMMEDIATE");
        db_ = std::move(db);
    }
    // A call that fails half-way leaves the transaction as it was.
    db_->exec("SAVEPOINT call");
    try {
        Answer a = save_result_on(*db_, serial, step, employee, line, verdict, error_no);
        db_->exec("RELEASE call");
        return a;
    } catch (...) {
        db_->exec("ROLLBACK TO call");
        db_->exec("RELEASE call");
        throw;
    }
}

void Store::Work::commit() {
    if (!db_) return;
    std::unique_ptr<Connection> db = std::move(db_);
    db->exec("COMMIT");
}

void Store::Work::rollback() {
    if (!db_) return;
    std::unique_ptr<Connection> db = std::move(db_);
    db->exec("ROLLBACK");
}

}  // namespace messim::mesdb
