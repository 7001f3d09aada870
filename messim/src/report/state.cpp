/*
 * Reads the store, lays each section out as a table of cells and prints the tables as one JSON
 * document. write_state_json asks records for each section, records picks the builder by name, and
 * record_json pairs field f with cell f of a row, so a builder's field list and its row values
 * must keep the same order and count. No records are cached: each call queries the store again.
 */
#include "report/state.h"

#include "report/json.h"

namespace messim::report {
namespace {

// Gives the conditional in unit_records an optional type to share with std::nullopt; a bare
// integer has no common type with it.
std::optional<std::int64_t> number(std::int64_t n) { return n; }

Records product_records(mesdb::Store& store) {
    Records r{{"code", "name", "steps"}, {}};
    for (const mesdb::ProductView& p : store.products()) r.rows.push_back({p.code, p.name, p.steps});
    return r;
}

Records unit_records(mesdb::Store& store) {
    Records r{{"serial", "product", "work_order", "state", "step", "step_number", "steps", "updated"}, {}};
    for (const mesdb::UnitView& u : store.units()) {
        bool finished = u.state == "finished";
        // A finished unit is due at no step, so step and step_number are null. Otherwise position
        // counts from 0 and step_number from 1: position 2 on a route of 5 shows as step 3 of 5.
        r.rows.push_back({u.serial, u.product, u.work_order, u.state,
                          finished ? std::nullopt : std::optional<std::string>(u.step),
                          finished ? std::nullopt : number(u.position + 1), number(u.steps), u.updated});
    }
    return r;
}

Records result_records(mesdb::Store& store, std::size_t limit) {
    Records r{{"id", "at", "serial", "step", "verdict", "error_no", "employee", "line"}, {}};
    for (const mesdb::ResultView& x : store.recent_results(limit)) {
        r.rows.push_back({number(x.id), x.at, x.serial, x.step, x.verdict, x.error_no, x.employee, x.line});
    }
    return r;
}

Records fault_records(mesdb::Store& store) {
    Records r{{"procedure", "kind", "delay_ms", "number", "code", "text"}, {}};
    for (const mesdb::Fault& f : store.faults(std::nullopt)) {
        r.rows.push_back({f.procedure, f.kind, f.delay_ms, f.number, f.code, f.text});
    }
    return r;
}

std::string json_cell(const Cell& cell) {
    // The tests follow the alternatives of Cell, and the list is the one left over. A new
    // alternative needs its own branch before the std::get below, which would throw on it.
    if (const auto* text = std::get_if<std::optional<std::string>>(&cell)) return json_value(*text);
    if (const auto* n = std::get_if<std::optional<std::int64_t>>(&cell)) return json_value(*n);
    std::string out = "[";
    for (const std::string& item : std::get<std::vector<std::string>>(cell)) {
        out += (out.size() > 1 ? ", " : "") + json_string(item);
    }
    return out + "]";
}

}  // namespace

const std::vector<std::string>& section_names() {
    static const std::vector<std::string> names = {"products", "units", "results", "faults"};
    return names;
}

Records records(mesdb::Store& store, const std::string& section, std::size_t limit) {
    if (section == "products") return product_records(store);
    if (section == "units") return unit_records(store);
    if (section == "results") return result_records(store, limit);
    // Reached by every other name, so a new section needs its own test above as well as its entry
    // in section_names().
    return fault_records(store);
}

std::string record_json(const Records& r, std::size_t row) {
    std::string out = "{";
    for (std::size_t f = 0; f < r.fields.size(); ++f) {
        out += (f ? ", " : "") + json_string(r.fields[f]) + ": " + json_cell(r.rows[row][f]);
    }
    return out + "}";
}

void write_state_json(std::ostream& out, mesdb::Store& store, const std::vector<std::string>& sections,
                      std::size_t limit, const std::vector<ExtraSection>& extra) {
    out << "{\n  \"version\": " << kStateVersion;
    for (const std::string& section : sections) {
        Records r = records(store, section, limit);
        // The version is written before the loop, so each later member can start with a comma.
        out << ",\n  " << json_string(section) << ": [";
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            out << (i ? ",\n    " : "\n    ") << record_json(r, i);
        }
        out << (r.rows.empty() ? "]" : "\n  ]");
    }
    // The value goes out as it stands, so it must already be valid JSON; only the name is quoted
    // and escaped here.
    for (const auto& [name, value] : extra) out << ",\n  " << json_string(name) << ": " << value;
    out << "\n}\n";
}

}  // namespace messim::report
