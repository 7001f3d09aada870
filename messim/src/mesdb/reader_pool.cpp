#include "mesdb/reader_pool.h"

#include "mesdb/procedure_rules.h"
#include "mesdb/schema.h"
#include "messim_limits.h"
#include "text/compare.h"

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

std::int64_t Store::Reading::data_version() {
    if (!data_version_) data_version_ = Store::data_version(*reader_);
    return *data_version_;
}

const std::vector<Fault>& Store::Reading::faults() { return current_faults(*reader_, data_version()); }

Answer Store::Reading::get_unit_info(const std::optional<std::string>& serial, const std::optional<std::string>& step) {
    if (!serial) return unit_info_of(std::nullopt, serial, step);
    // What the reader read before holds while nothing has been committed
    // since, by this process or another: the version moves at every commit.
    Reader& r = *reader_;
    std::int64_t version = data_version();
    if (r.units_version != version || r.units.size() >= limits::kMaxKeptUnitsPerReader) {
        r.units.clear();
        r.units_version = version;
    }
    std::string key(text::rtrim(*serial));
    auto it = r.units.find(key);
    if (it == r.units.end()) it = r.units.emplace(std::move(key), find_unit(r.db, *serial)).first;
    return unit_info_of(it->second, serial, step);
}

}  // namespace messim::mesdb
