// Notices what changed in the database, whoever changed it (this process's
// stations, `messim fault set`, another messim on the same file): a new
// result, a unit that moved, the faults set or cleared. It asks SQLite's
// PRAGMA data_version, which changes whenever another connection has
// committed, and reads the state again only then. Used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "mesdb/sqlite.h"
#include "mesdb/store.h"

namespace messim::board {

// The results read back at each change: more than stations write between
// two looks; older ones already went out.
constexpr std::size_t kResultsPerLook = 500;

class LineWatch {
public:
    // Takes the state as it is now: only later changes become events.
    LineWatch(mesdb::Store& store, const std::string& db_path);

    // The events of what changed since the last call, oldest first, each a
    // JSON object: {"type": "result", "result": {...}}, {"type": "unit",
    // "unit": {...}}, {"type": "faults", "faults": [...]}, the records as
    // the state document has them. Empty when nothing was committed.
    std::vector<std::string> poll();

private:
    std::int64_t data_version();
    void look(std::vector<std::string>* events);

    mesdb::Store& store_;
    mesdb::Connection version_db_;
    std::int64_t version_ = 0;
    std::int64_t last_result_ = 0;
    std::unordered_map<std::string, std::string> units_;  // serial -> its record as JSON
    std::string faults_;                                   // as a JSON array
};

}  // namespace messim::board
