// Route data: products with their process steps, units along them, and the
// results recorded, as the commands and scenario files read and write them.
#include "mesdb/routes.h"

#include <stdexcept>

#include "mesdb/schema.h"
#include "mesdb/sqlite.h"
#include "mesdb/store.h"
#include "text/compare.h"

namespace messim::mesdb {

// The arguments are checked before the mutex is taken. The product row and its step rows then go
// in under one transaction, so a failed insert leaves no product with half a route.
void Store::add_product(const std::string& code, const std::string& name, const std::vector<std::string>& steps) {
    if (code.empty()) throw std::invalid_argument("a product needs a code");
    if (steps.empty()) throw std::invalid_argument("a product needs at least one process step");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (text::rtrim(steps[i]).empty()) throw std::invalid_argument("a process step needs a name");
        for (std::size_t j = 0; j < i; ++j) {
            // Each name is compared with the ones before it, so a repeat is reported as
            // invalid_argument rather than as a SqliteError from the table's UNIQUE(product_id,
            // name).
            if (text::same_text(steps[i], steps[j])) throw std::invalid_argument("process step listed twice: " + steps[i]);
        }
    }
    std::lock_guard lock(mutex_);
    // BEGIN IMMEDIATE takes SQLite's write lock before the check below, so another process can't
    // insert the same code between the check and the insert. Declared after the lock, the
    // transaction also ends, by commit or rollback, while the mutex is still held.
    Transaction tx(*db_);
    {
        auto q = db_->prepare("SELECT 1 FROM products WHERE code = ?1");
        q.bind(1, code);
        if (q.step()) throw std::invalid_argument("product already exists: " + code);
    }
    db_->prepare("INSERT INTO products(code, name) VALUES(?1, ?2)").bind(1, code).bind(2, name).run();
    std::int64_t id = 0;
    {
        // SQLite assigned the id at the insert, and code is UNIQUE, so this finds exactly the new
        // row.
        auto q = db_->prepare("SELECT id FROM products WHERE code = ?1");
        q.bind(1, code);
        q.step();
        id = q.integer(0);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        db_->prepare("INSERT INTO steps(product_id, position, name) VALUES(?1, ?2, ?3)")
            .bind(1, id)
            .bind(2, static_cast<std::int64_t>(i))
            .bind(3, std::string(text::rtrim(steps[i])))
            .run();
    }
    tx.commit();
}

bool Store::has_product(const std::string& code) {
    std::lock_guard lock(mutex_);
    // The column is COLLATE NOCASE, so "ab1" finds "AB1".
    auto q = db_->prepare("SELECT 1 FROM products WHERE code = ?1");
    q.bind(1, code);
    return q.step();
}

// The serial is stored without trailing spaces, the form in which hold, release and find_unit look
// it up. A new unit is active and due at position 0, the first step.
void Store::add_unit(const std::string& serial, const std::string& product, const std::string& work_order) {
    if (text::rtrim(serial).empty()) throw std::invalid_argument("a unit needs a serial number");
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
        q.bind(1, std::string(text::rtrim(serial)));
        if (q.step()) throw std::invalid_argument("unit already exists: " + serial);
    }
    // kNow is an SQL expression and has to be part of the statement's text; bound as a parameter,
    // it would be stored as a plain string.
    db_->prepare(std::string("INSERT INTO units(serial, product_id, work_order, position, state, updated) "
                             "VALUES(?1, ?2, ?3, 0, 'active', ") + kNow + ")")
        .bind(1, std::string(text::rtrim(serial)))
        .bind(2, product_id)
        .bind(3, work_order)
        .run();
    tx.commit();
}

bool Store::hold(const std::string& serial) {
    std::lock_guard lock(mutex_);
    // The state test in the WHERE clause makes check and change a single statement, so no explicit
    // transaction is needed, and a finished unit is left alone.
    db_->prepare(std::string("UPDATE units SET state = 'on hold', updated = ") + kNow +
                 " WHERE serial = ?1 AND state = 'active'")
        .bind(1, std::string(text::rtrim(serial)))
        .run();
    // The serial is the primary key, so the count is 1 or 0. It belongs to the connection's latest
    // write, hence it is read while the mutex is still held.
    return db_->changes() == 1;
}

// The position isn't touched, so the unit resumes at the step where it was held.
bool Store::release(const std::string& serial) {
    std::lock_guard lock(mutex_);
    db_->prepare(std::string("UPDATE units SET state = 'active', updated = ") + kNow +
                 " WHERE serial = ?1 AND state = 'on hold'")
        .bind(1, std::string(text::rtrim(serial)))
        .run();
    return db_->changes() == 1;
}

std::vector<ProductView> Store::products() {
    std::lock_guard lock(mutex_);
    std::vector<ProductView> out;
    auto q = db_->prepare("SELECT p.code, p.name, s.name FROM products p JOIN steps s ON s.product_id = p.id "
                          "ORDER BY p.id, s.position");
    while (q.step()) {
        // One row comes back per step, with a product's rows adjacent thanks to the ordering, so a
        // change of code starts a new view: rows (P1, A), (P1, B), (P2, A) give two products with
        // two steps and one.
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
    // Read inside the write transaction, so the unit can't change between this check and the
    // update.
    std::optional<Unit> unit = find_unit(*db_, serial);
    if (!unit) throw std::invalid_argument("no such unit: " + serial);
    const auto steps = static_cast<std::int64_t>(unit->steps.size());
    if (state == "finished") {
        // A finished unit stands one past its last step: with 3 steps the valid positions are 0 to
        // 2, and finished is 3. The message below counts from 1, so position 3 is reported as step
        // 4.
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
    // The LEFT JOIN keeps finished units, whose position matches no step row; COALESCE then turns
    // their missing step name into an empty string.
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
    // SQLite takes a negative LIMIT as no limit.
    q.bind(1, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit));
    std::vector<ResultView> out;
    while (q.step()) {
        out.push_back(ResultView{q.integer(0), q.text(1), q.text(2), q.optional_text(3), q.optional_text(4), q.text(5),
                                 q.optional_text(6), q.text(7)});
    }
    return out;
}

// Takes no lock: the caller must have the connection to itself. The unit and its route are read by
// two queries, so they are sure to match only inside a transaction of the caller's.
std::optional<Unit> find_unit(Connection& db, const std::string& serial) {
    auto q = db.reuse(
        "SELECT u.serial, u.product_id, p.code, u.work_order, u.position, u.state "
        "FROM units u JOIN products p ON p.id = u.product_id WHERE u.serial = ?1");
    // Only trailing spaces are cut here; letter case is ignored by the serial column's NOCASE
    // collation.
    q->bind(1, text::rtrim(serial));
    if (!q->step()) return std::nullopt;
    Unit u{q->text(0), q->integer(1), q->text(2), q->text(3), q->integer(4), q->text(5), {}};
    // The first statement is still on loan here, which is allowed because the two SQL texts
    // differ.
    auto s = db.reuse("SELECT name FROM steps WHERE product_id = ?1 ORDER BY position");
    s->bind(1, u.product_id);
    while (s->step()) u.steps.push_back(s->text(0));
    return u;
}

}  // namespace messim::mesdb
