// The Store's pool of reading connections: one lent to each procedure call
// and login check, made when none is idle and returned when the call ends,
// so that the threads serving stations never wait for one another.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesdb/sqlite.h"
#include "mesdb/store.h"

namespace messim::mesdb {

struct Store::Reader {
    explicit Reader(const std::string& path);
    Connection db;
    std::optional<std::vector<Fault>> faults;
    std::int64_t faults_version = 0;
};

// A reader on loan from the pool, made when none is idle, returned at the end.
class Store::ReaderLease {
public:
    explicit ReaderLease(Store& store);
    ~ReaderLease();
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    Reader& operator*() { return *reader_; }
    Reader* operator->() { return reader_.get(); }

private:
    Store& store_;
    std::unique_ptr<Reader> reader_;
};

}  // namespace messim::mesdb
