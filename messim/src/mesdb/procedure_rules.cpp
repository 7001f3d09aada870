/*
 * Both procedures read the unit on the given connection and pass it through one shared check,
 * which refuses a unit that isn't due at the named step before anything is written. A query then
 * only reports, while a save adds a results row and updates the unit's row. No transaction is
 * opened here, so a save's read and two writes hold together only inside one the caller has open.
 */
#include "mesdb/procedure_rules.h"

#include "mesdb/answers.h"
#include "mesdb/routes.h"
#include "mesdb/schema.h"
#include "mesdb/sqlite.h"
#include "text/compare.h"

namespace messim::mesdb {
namespace {

// The answer for a unit that isn't due at `step` (codes 1 to 4), or nullopt
// when it is; `unit` receives the unit when there is one.
std::optional<Answer> not_due(Connection& db, const std::optional<std::string>& serial,
                              const std::optional<std::string>& step, std::optional<Unit>& unit) {
    if (serial) unit = find_unit(db, *serial);
    if (!unit) return unknown_unit(serial);
    // The position is a zero-based index into the steps, so this bound also keeps the lookup below
    // in range, whatever the state says.
    if (unit->state == "finished" || unit->position >= static_cast<std::int64_t>(unit->steps.size())) {
        return finished(unit->serial);
    }
    if (unit->state == "on hold") return on_hold(unit->serial);
    const std::string& due = unit->steps[static_cast<std::size_t>(unit->position)];
    // A null step is refused like a wrong one.
    if (!step || !text::same_text(*step, due)) return other_step(unit->serial, due, step);
    return std::nullopt;
}

}  // namespace

Answer unit_info_on(Connection& db, const std::optional<std::string>& serial, const std::optional<std::string>& step) {
    std::optional<Unit> unit;
    if (auto refused = not_due(db, serial, step, unit)) return *refused;
    const std::string& due = unit->steps[static_cast<std::size_t>(unit->position)];
    return due_here(unit->serial, due, unit->product, unit->work_order);
}

Answer save_result_on(Connection& db, const std::optional<std::string>& serial, const std::optional<std::string>& step,
                      const std::optional<std::string>& employee, const std::optional<std::string>& line,
                      const std::optional<std::string>& verdict, const std::optional<std::string>& error_no) {
    std::optional<Unit> unit;
    if (auto refused = not_due(db, serial, step, unit)) return *refused;
    // A null verdict leaves both false and is refused before any write.
    bool pass = verdict && text::same_text(*verdict, "PASS");
    bool fail = verdict && text::same_text(*verdict, "FAIL");
    if (!pass && !fail) return bad_verdict(verdict);

    const std::size_t position = static_cast<std::size_t>(unit->position);
    const std::string& due = unit->steps[position];
    // The row takes the serial and step as stored, not as the caller spelled them.
    db.reuse(std::string("INSERT INTO results(serial, step, employee, line, verdict, error_no, at) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ") + kNow + ")")
        ->bind(1, unit->serial)
        .bind(2, due)
        .bind(3, employee)
        .bind(4, line)
        .bind(5, pass ? "PASS" : "FAIL")
        .bind(6, error_no)
        .run();
    // A FAIL keeps position and state, so the unit stays due at this step and can be saved again.
    if (!pass) {
        db.reuse(std::string("UPDATE units SET updated = ") + kNow + " WHERE serial = ?1")->bind(1, unit->serial).run();
        return fail_saved(unit->serial, due, error_no);
    }
    // With three steps, a PASS at position 1 stores 2 and "active"; at position 2 it stores 3 and
    // "finished", and there is no next step to name.
    bool last = position + 1 >= unit->steps.size();
    db.reuse(std::string("UPDATE units SET position = ?2, state = ?3, updated = ") + kNow + " WHERE serial = ?1")
        ->bind(1, unit->serial)
        .bind(2, static_cast<std::int64_t>(position + 1))
        .bind(3, last ? "finished" : "active")
        .run();
    return pass_saved(unit->serial, due, last ? std::nullopt : std::optional<std::string>(unit->steps[position + 1]));
}

}  // namespace messim::mesdb
