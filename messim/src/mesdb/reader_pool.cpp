#include "mesdb/reader_pool.h"

#include "mesdb/schema.h"

namespace messim::mesdb {

Store::Reader::Reader(const std::string& path) : db(path, false) { init_connection(db); }

Store::ReaderLease::ReaderLease(Store& store) : store_(store) {
    {
        std::lock_guard lock(store_.readers_mutex_);
        if (!store_.idle_readers_.empty()) {
            reader_ = std::move(store_.idle_readers_.back());
            store_.idle_readers_.pop_back();
        }
    }
    if (!reader_) reader_ = std::make_unique<Reader>(store_.path_);
}

Store::ReaderLease::~ReaderLease() {
    std::lock_guard lock(store_.readers_mutex_);
    store_.idle_readers_.push_back(std::move(reader_));
}

}  // namespace messim::mesdb
