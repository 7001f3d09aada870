#include "mesdb/reader_pool.h"

#include "mesdb/procedure_rules.h"
#include "mesdb/schema.h"

namespace messim::mesdb {

Store::Reader::Reader(const std::string& path) : db(path, false) { init_connection(db); }

std::unique_ptr<Store::Reader> Store::borrow_reader() {
    {
        std::lock_guard lock(readers_mutex_);
        if (!idle_readers_.empty()) {
            std::unique_ptr<Reader> reader = std::move(idle_readers_.back());
            idle_readers_.pop_back();
            return reader;
        }
    }
    return std::make_unique<Reader>(path_);
}

void Store::give_back(std::unique_ptr<Reader> reader) {
    std::lock_guard lock(readers_mutex_);
    idle_readers_.push_back(std::move(reader));
}

Store::ReaderLease::ReaderLease(Store& store) : store_(store), reader_(store.borrow_reader()) {}

Store::ReaderLease::~ReaderLease() { store_.give_back(std::move(reader_)); }

Store::Reading::Reading(Store& store) : store_(store), reader_(store.borrow_reader()) {
    // Deferred: the read lock is taken at the first read, and held to the end.
    reader_->db.reuse("BEGIN")->run();
}

Store::Reading::~Reading() {
    try {
        reader_->db.reuse("COMMIT")->run();
    } catch (const std::exception&) {
        // A read transaction has nothing to keep; a reader that can't end
        // one is not given back.
        return;
    }
    store_.give_back(std::move(reader_));
}

const std::vector<Fault>& Store::Reading::faults() { return current_faults(*reader_); }

Answer Store::Reading::get_unit_info(const std::optional<std::string>& serial, const std::optional<std::string>& step) {
    return unit_info_on(reader_->db, serial, step);
}

}  // namespace messim::mesdb
