// The two procedures' rules on one connection: whether a unit is due at the
// step asked about, and what saving a result does to it.
#pragma once

#include <optional>
#include <string>

#include "mesdb/store.h"

namespace messim::mesdb {

class Connection;

// uspGetUnitInfo: codes 0 to 4.
Answer unit_info_on(Connection& db, const std::optional<std::string>& serial, const std::optional<std::string>& step);

// uspSaveResult: codes 0 to 5; records the result and moves the unit on a
// PASS. Runs inside a transaction the caller holds.
Answer save_result_on(Connection& db, const std::optional<std::string>& serial, const std::optional<std::string>& step,
                      const std::optional<std::string>& employee, const std::optional<std::string>& line,
                      const std::optional<std::string>& verdict, const std::optional<std::string>& error_no);

}  // namespace messim::mesdb
