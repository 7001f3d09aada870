// The two procedures' rules: whether a unit is due at the step asked about,
// and what saving a result does to it. Deciding (from the unit as read) is
// apart from writing, so that a client transaction can keep what it decided
// and write it all at its commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mesdb/routes.h"
#include "mesdb/store.h"

namespace messim::mesdb {

class Connection;

// What one uspSaveResult call does: its answer, and when it records the
// result, the result's row and the unit's place after it.
struct SaveDecision {
    Answer answer;
    bool recorded = false;
    std::string serial;  // as stored
    std::string step;    // the step the result is for
    std::optional<std::string> employee;
    std::optional<std::string> line;
    std::string verdict;  // "PASS" or "FAIL"
    std::optional<std::string> error_no;
    std::string at;             // UTC, ISO 8601: when the call was made
    std::int64_t position = 0;  // the unit's, after it
    std::string state;          // the unit's, after it
};

// uspGetUnitInfo for `unit` as read (nullopt: no unit has that serial): codes 0 to 4.
Answer unit_info_of(const std::optional<Unit>& unit, const std::optional<std::string>& serial,
                    const std::optional<std::string>& step);
Answer unit_info_on(Connection& db, const std::optional<std::string>& serial, const std::optional<std::string>& step);

// uspSaveResult for `unit` as read: codes 0 to 5; a PASS moves the unit on.
SaveDecision decide_save(const std::optional<Unit>& unit, const std::optional<std::string>& serial,
                         const std::optional<std::string>& step, const std::optional<std::string>& employee,
                         const std::optional<std::string>& line, const std::optional<std::string>& verdict,
                         const std::optional<std::string>& error_no);
// Writes a decision that records its result, inside a transaction the caller holds.
void record_save(Connection& db, const SaveDecision& decision);

}  // namespace messim::mesdb
