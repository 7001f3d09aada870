// What the two procedures answer, code and text: each text is one Chinese
// message between one pair of ASCII double quotes, with the values it names
// shown so that they can't end it early.
#pragma once

#include <optional>
#include <string>

#include "mesdb/store.h"

namespace messim::mesdb {

Answer unknown_unit(const std::optional<std::string>& serial);
Answer finished(const std::string& serial);
Answer on_hold(const std::string& serial);
Answer other_step(const std::string& serial, const std::string& due, const std::optional<std::string>& step);
Answer bad_verdict(const std::optional<std::string>& verdict);

// uspGetUnitInfo for a unit due at the step asked about.
Answer due_here(const std::string& serial, const std::string& due, const std::string& product,
                const std::string& work_order);
// uspSaveResult's PASS, with the unit's next step (nullopt after its last).
Answer pass_saved(const std::string& serial, const std::string& due, const std::optional<std::string>& next);
// uspSaveResult's FAIL: the unit stays at its step.
Answer fail_saved(const std::string& serial, const std::string& due, const std::optional<std::string>& error_no);

}  // namespace messim::mesdb
