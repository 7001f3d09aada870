/*
 * Turns commits on the database into JSON event strings by comparing what it reads with what it
 * remembers. The constructor records the data version and fills that memory silently; poll asks
 * for the version again and runs look when it differs. look reads results, units and faults
 * through the store, updates the last result id, the unit records and the faults list, and appends
 * an event for whatever differs.
 */
#include "board/line_watch.h"

#include <algorithm>

#include "report/state.h"

namespace messim::board {

// The version is taken before the first look, so a commit that lands between them still makes the
// next poll read again.
LineWatch::LineWatch(mesdb::Store& store, const std::string& db_path)
    : store_(store), version_db_(db_path, false), version_(data_version()) {
    look(nullptr);
}

// The number can be compared between reads on one connection, hence version_db_, opened apart from
// the store and kept.
std::int64_t LineWatch::data_version() {
    mesdb::Reused statement = version_db_.reuse("PRAGMA data_version");
    statement->step();
    return statement->integer(0);
}

std::vector<std::string> LineWatch::poll() {
    std::vector<std::string> events;
    std::int64_t now = data_version();
    if (now == version_) return events;
    version_ = now;
    look(&events);
    return events;
}

void LineWatch::look(std::vector<std::string>* events) {
    report::Records results = report::records(store_, "results", kResultsPerLook);
    // Newest first: the new ones are a prefix, sent oldest first.
    std::int64_t newest = last_result_;
    for (std::size_t i = results.rows.size(); i-- > 0;) {
        std::int64_t id = std::get<std::optional<std::int64_t>>(results.rows[i][0]).value_or(0);
        if (id <= last_result_) continue;
        newest = std::max(newest, id);
        if (events) events->push_back("{\"type\": \"result\", \"result\": " + report::record_json(results, i) + "}");
    }
    last_result_ = newest;

    report::Records units = report::records(store_, "units", 0);
    for (std::size_t i = 0; i < units.rows.size(); ++i) {
        const std::string& serial = *std::get<std::optional<std::string>>(units.rows[i][0]);
        std::string record = report::record_json(units, i);
        auto [it, added] = units_.try_emplace(serial, record);
        if (!added && it->second == record) continue;
        it->second = std::move(record);
        if (events) events->push_back("{\"type\": \"unit\", \"unit\": " + it->second + "}");
    }

    report::Records faults = report::records(store_, "faults", 0);
    std::string list = "[";
    for (std::size_t i = 0; i < faults.rows.size(); ++i) list += (i ? ", " : "") + report::record_json(faults, i);
    list += "]";
    if (list != faults_) {
        faults_ = list;
        if (events) events->push_back("{\"type\": \"faults\", \"faults\": " + faults_ + "}");
    }
}

}  // namespace messim::board
