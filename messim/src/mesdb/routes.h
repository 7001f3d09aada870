// A unit with its product's route, as the procedures and the commands read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace messim::mesdb {

class Connection;

struct Unit {
    std::string serial;
    std::int64_t product_id = 0;
    std::string product;
    std::string work_order;
    std::int64_t position = 0;  // the step it is due at; steps.size() when finished
    std::string state;          // "active", "on hold" or "finished"
    std::vector<std::string> steps;
};

// The unit whose serial is `serial` (trailing spaces and case ignored).
std::optional<Unit> find_unit(Connection& db, const std::string& serial);

}  // namespace messim::mesdb
