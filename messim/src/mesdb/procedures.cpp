// The two procedures on the Store's connections: reads on a pooled reader,
// writes on the Store's writer, or both on a client transaction's own
// connection (a Work).
#include "mesdb/procedure_rules.h"
#include "mesdb/reader_pool.h"
#include "mesdb/schema.h"
#include "mesdb/sqlite.h"
#include "mesdb/store.h"

namespace messim::mesdb {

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
