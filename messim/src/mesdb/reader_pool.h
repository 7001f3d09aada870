// The Store's pool of reading connections: one lent to each procedure call
// and login check, made when none is idle and returned when the call ends,
// so that the threads serving stations never wait for one another.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mesdb/routes.h"
#include "mesdb/sqlite.h"
#include "mesdb/store.h"

namespace messim::mesdb {

struct Store::Reader {
    explicit Reader(const std::string& path);
    Connection db;
    std::optional<std::vector<Fault>> faults;
    std::int64_t faults_version = 0;
    // The units GetUnitInfo asked for, as read when PRAGMA data_version was
    // `units_version`, by the serial asked for (trailing spaces cut);
    // nullopt for a serial no unit has. Dropped whole when the version
    // moves, or when it holds limits::kMaxKeptUnitsPerReader.
    std::unordered_map<std::string, std::optional<Unit>> units;
    std::optional<std::int64_t> units_version;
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
