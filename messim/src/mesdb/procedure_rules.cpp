#include "mesdb/procedure_rules.h"

#include <chrono>
#include <ctime>

#include "mesdb/answers.h"
#include "mesdb/schema.h"
#include "mesdb/sqlite.h"
#include "text/compare.h"

namespace messim::mesdb {
namespace {

// The answer for a unit that isn't due at `step` (codes 1 to 4), or nullopt
// when it is.
std::optional<Answer> not_due(const std::optional<Unit>& unit, const std::optional<std::string>& serial,
                              const std::optional<std::string>& step) {
    if (!unit) return unknown_unit(serial);
    if (unit->state == "finished" || unit->position >= static_cast<std::int64_t>(unit->steps.size())) {
        return finished(unit->serial);
    }
    if (unit->state == "on hold") return on_hold(unit->serial);
    const std::string& due = unit->steps[static_cast<std::size_t>(unit->position)];
    if (!step || !text::same_text(*step, due)) return other_step(unit->serial, due, step);
    return std::nullopt;
}

// Now in UTC, as the schema's kNow writes it (2026-01-31T08:15:42.123Z).
std::string utc_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = date;
    out += '.';
    out += static_cast<char>('0' + millis / 100);
    out += static_cast<char>('0' + millis / 10 % 10);
    out += static_cast<char>('0' + millis % 10);
    out += 'Z';
    return out;
}

}  // namespace

Answer unit_info_of(const std::optional<Unit>& unit, const std::optional<std::string>& serial,
                    const std::optional<std::string>& step) {
    if (auto refused = not_due(unit, serial, step)) return *refused;
    const std::string& due = unit->steps[static_cast<std::size_t>(unit->position)];
    return due_here(unit->serial, due, unit->product, unit->work_order);
}

Answer unit_info_on(Connection& db, const std::optional<std::string>& serial, const std::optional<std::string>& step) {
    return unit_info_of(serial ? find_unit(db, *serial) : std::nullopt, serial, step);
}

SaveDecision decide_save(const std::optional<Unit>& unit, const std::optional<std::string>& serial,
                         const std::optional<std::string>& step, const std::optional<std::string>& employee,
                         const std::optional<std::string>& line, const std::optional<std::string>& verdict,
                         const std::optional<std::string>& error_no) {
    SaveDecision d;
    if (auto refused = not_due(unit, serial, step)) {
        d.answer = *refused;
        return d;
    }
    bool pass = verdict && text::same_text(*verdict, "PASS");
    bool fail = verdict && text::same_text(*verdict, "FAIL");
    if (!pass && !fail) {
        d.answer = bad_verdict(verdict);
        return d;
    }
    const std::size_t position = static_cast<std::size_t>(unit->position);
    const std::string& due = unit->steps[position];
    d.recorded = true;
    d.serial = unit->serial;
    d.step = due;
    d.employee = employee;
    d.line = line;
    d.verdict = pass ? "PASS" : "FAIL";
    d.error_no = error_no;
    d.at = utc_now();
    if (!pass) {
        d.position = unit->position;
        d.state = unit->state;
        d.answer = fail_saved(unit->serial, due, error_no);
        return d;
    }
    bool last = position + 1 >= unit->steps.size();
    d.position = static_cast<std::int64_t>(position + 1);
    d.state = last ? "finished" : "active";
    d.answer = pass_saved(unit->serial, due, last ? std::nullopt : std::optional<std::string>(unit->steps[position + 1]));
    return d;
}

void record_save(Connection& db, const SaveDecision& d) {
    db.reuse("INSERT INTO results(serial, step, employee, line, verdict, error_no, at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        ->bind(1, d.serial)
        .bind(2, d.step)
        .bind(3, d.employee)
        .bind(4, d.line)
        .bind(5, d.verdict)
        .bind(6, d.error_no)
        .bind(7, d.at)
        .run();
    db.reuse("UPDATE units SET position = ?2, state = ?3, updated = ?4 WHERE serial = ?1")
        ->bind(1, d.serial)
        .bind(2, d.position)
        .bind(3, d.state)
        .bind(4, d.at)
        .run();
}

}  // namespace messim::mesdb
