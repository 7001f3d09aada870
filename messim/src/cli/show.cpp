/*
 * Prints sections of the store as JSON, TSV or tables. For the two machine formats each section
 * first becomes records, field names with typed cells, so both share names and order and differ
 * just in how a cell is written. Tables are built straight from the store, with headings and
 * combined columns of their own. The entry point puts the requested sections in a fixed order and
 * picks the writer, and the result limit is passed down to the query for recent results.
 */
#include "cli/show.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <variant>

#include "cli/json.h"
#include "cli/table.h"

namespace messim::cli {

// Prose in lines of their own, which help wraps; the fields' lines are
// broken by hand, within help's width.
const char* const kShowJsonHelp =
    "JSON (--format json), version 1: one object with a member per section asked for, and "
    "\"version\": 1.\n"
    "  products: [{code, name, steps: [step names in route order]}]\n"
    "  units:    [{serial, product, work_order, state: \"active\"|\"on hold\"|\"finished\",\n"
    "             step: the step it is due at or null when finished, step_number: 1-based or null,\n"
    "             steps: the route's length, updated}]  (in serial order)\n"
    "  results:  [{id, at, serial, step, verdict: \"PASS\"|\"FAIL\", error_no, employee, line}]\n"
    "             (newest first)\n"
    "  faults:   [{procedure, kind, delay_ms, number, code, text}]\n"
    "Times (updated, at) are UTC in ISO 8601 with milliseconds, e.g. 2026-01-31T08:15:00.250Z; id, "
    "step_number, steps, delay_ms, number and code are integers; a value the station did not send (error_no, "
    "employee, line) or that a fault does not use is null. Fields are only ever added, never renamed or "
    "retyped.\n"
    "TSV (--format tsv) takes one section: a header line of the same names, then one line per record; null is "
    "empty, a product's steps are joined with \" > \", and a backslash, tab, newline or carriage return in a "
    "value is written \\\\, \\t, \\n, \\r.";

namespace {

// One section as records: the JSON's field names and the values of each row.
using Cell = std::variant<std::optional<std::string>, std::optional<std::int64_t>, std::vector<std::string>>;

// Each row must have as many cells as there are fields, in the same order, because the JSON writer
// indexes rows by field number.
struct Records {
    std::vector<const char*> fields;
    std::vector<std::vector<Cell>> rows;
};

// Turns a plain integer into the optional that Cell holds, so that the conversion to the variant
// is unambiguous.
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
        // A finished unit is due nowhere, so step and step_number are null. Positions in the store
        // count from 0: position 0 on a route of 4 gives step_number 1 and steps 4.
        r.rows.push_back({u.serial, u.product, u.work_order, u.state,
                          finished ? std::nullopt : std::optional<std::string>(u.step),
                          finished ? std::nullopt : number(u.position + 1), number(u.steps), u.updated});
    }
    return r;
}

Records result_records(mesdb::Store& store, std::size_t limit) {
    Records r{{"id", "at", "serial", "step", "verdict", "error_no", "employee", "line"}, {}};
    // The limit applies to results alone; the other sections come whole.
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

// A name other than the first three gives the faults, so callers must pass names from
// section_names(), as show does.
Records records(mesdb::Store& store, const std::string& section, std::size_t limit) {
    if (section == "products") return product_records(store);
    if (section == "units") return unit_records(store);
    if (section == "results") return result_records(store, limit);
    return fault_records(store);
}

// Tries the variant's types in turn. Once text and number are ruled out it must be a list, so the
// std::get below can't throw.
std::string json_cell(const Cell& cell) {
    if (const auto* text = std::get_if<std::optional<std::string>>(&cell)) return json_value(*text);
    if (const auto* n = std::get_if<std::optional<std::int64_t>>(&cell)) return json_value(*n);
    std::string out = "[";
    for (const std::string& item : std::get<std::vector<std::string>>(cell)) {
        // The opening bracket makes the size 1, so a larger size means that an item is already
        // there: A and B give ["A", "B"].
        out += (out.size() > 1 ? ", " : "") + json_string(item);
    }
    return out + "]";
}

// Writes as it goes, a section at a time. The version comes first, so each section can start with
// a comma whatever was asked for.
void write_json(std::ostream& out, mesdb::Store& store, const std::vector<std::string>& sections, std::size_t limit) {
    out << "{\n  \"version\": 1";
    for (const std::string& section : sections) {
        Records r = records(store, section, limit);
        out << ",\n  " << json_string(section) << ": [";
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            out << (i ? ",\n    {" : "\n    {");
            for (std::size_t f = 0; f < r.fields.size(); ++f) {
                out << (f ? ", " : "") << json_string(r.fields[f]) << ": " << json_cell(r.rows[i][f]);
            }
            out << "}";
        }
        // With no rows the bracket closes on the same line, giving [], and otherwise on a line of
        // its own.
        out << (r.rows.empty() ? "]" : "\n  ]");
    }
    out << "\n}\n";
}

// Escapes whatever would break a record's line or columns. The backslash is escaped too, so that a
// reader can tell a real tab, written \t, from a backslash followed by t, written \\t. Going byte
// by byte is fine in UTF-8, where the bytes of longer characters are all 0x80 or above and match
// none of the cases.
std::string tsv_text(std::string_view text) {
    std::string out;
    for (char c : well_formed_utf8(text)) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string tsv_cell(const Cell& cell) {
    // Null and empty text both come out blank here; JSON is the format that keeps them apart.
    if (const auto* text = std::get_if<std::optional<std::string>>(&cell)) return *text ? tsv_text(**text) : "";
    if (const auto* n = std::get_if<std::optional<std::int64_t>>(&cell)) return *n ? std::to_string(**n) : "";
    std::string joined;
    for (const std::string& item : std::get<std::vector<std::string>>(cell)) {
        joined += (joined.empty() ? "" : " > ") + item;
    }
    // Escaped after joining, which leaves the separator as it is, since it holds none of the
    // escaped characters.
    return tsv_text(joined);
}

void write_tsv(std::ostream& out, mesdb::Store& store, const std::string& section, std::size_t limit) {
    Records r = records(store, section, limit);
    // Shared by the header and the rows: it asks for each cell by index and puts a tab before all
    // but the first.
    auto line = [&](auto&& cell_text, std::size_t count) {
        for (std::size_t f = 0; f < count; ++f) out << (f ? "\t" : "") << cell_text(f);
        out << "\n";
    };
    line([&](std::size_t f) { return std::string(r.fields[f]); }, r.fields.size());
    for (const auto& row : r.rows) line([&](std::size_t f) { return tsv_cell(row[f]); }, row.size());
}

// For tables: a missing value shows as "-". Text that is present but empty stays empty.
std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }
std::string or_dash(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }

// Shared by the Faults section and print_fault_table. Its order must match the cells that
// fault_rows pushes.
const std::vector<std::string> kFaultHeader = {"PROCEDURE", "KIND", "DELAY MS", "NUMBER", "CODE", "TEXT"};

std::vector<std::vector<std::string>> fault_rows(mesdb::Store& store) {
    std::vector<std::vector<std::string>> rows;
    for (const mesdb::Fault& f : store.faults(std::nullopt)) {
        rows.push_back(
            {f.procedure, f.kind, or_dash(f.delay_ms), or_dash(f.number), or_dash(f.code), or_dash(f.text)});
    }
    return rows;
}

// Writes each section under a title. faults_only_when_set leaves out an empty Faults table, which
// show asks for when the user named no section.
void write_tables(std::ostream& out, mesdb::Store& store, const std::vector<std::string>& sections, std::size_t limit,
                  bool faults_only_when_set) {
    // Cleared by the first table printed, so the blank line comes between tables and not before
    // the first one.
    bool first = true;
    auto table = [&](const char* title, const std::vector<std::string>& header,
                     const std::vector<std::vector<std::string>>& rows) {
        out << (first ? "" : "\n") << title << "\n";
        print_table(out, header, rows);
        first = false;
    };
    for (const std::string& section : sections) {
        std::vector<std::vector<std::string>> rows;
        if (section == "products") {
            for (const mesdb::ProductView& p : store.products()) {
                std::string route;
                for (const std::string& s : p.steps) route += (route.empty() ? "" : " > ") + s;
                rows.push_back({p.code, p.name.empty() ? "-" : p.name, route});
            }
            table("Products", {"CODE", "NAME", "ROUTE"}, rows);
        } else if (section == "units") {
            for (const mesdb::UnitView& u : store.units()) {
                // The place on the route is shown counting from 1: position 1 of 4 at step FCT
                // gives "FCT (2/4)".
                std::string step = u.state == "finished" ? "-"
                                                         : u.step + " (" + std::to_string(u.position + 1) + "/" +
                                                               std::to_string(u.steps) + ")";
                rows.push_back(
                    {u.serial, u.product, u.work_order.empty() ? "-" : u.work_order, step, u.state, u.updated});
            }
            table("Units", {"SERIAL", "PRODUCT", "WORK ORDER", "STEP", "STATE", "UPDATED (UTC)"}, rows);
        } else if (section == "results") {
            for (const mesdb::ResultView& r : store.recent_results(limit)) {
                rows.push_back({r.at, r.serial, r.step, r.verdict, or_dash(r.error_no), or_dash(r.employee),
                                or_dash(r.line)});
            }
            table("Recent results", {"TIME (UTC)", "SERIAL", "STEP", "VERDICT", "ERROR", "EMPLOYEE", "LINE"}, rows);
        } else {
            rows = fault_rows(store);
            // Skips the title as well, and leaves first alone, so no stray blank line appears.
            if (rows.empty() && faults_only_when_set) continue;
            table("Faults", kFaultHeader, rows);
        }
    }
}

}  // namespace

// The valid section names, in the order of output. The list is static, so the returned reference
// stays good for the whole run.
const std::vector<std::string>& section_names() {
    static const std::vector<std::string> names = {"products", "units", "results", "faults"};
    return names;
}

void print_fault_table(std::ostream& out, mesdb::Store& store) { print_table(out, kFaultHeader, fault_rows(store)); }

void show(std::ostream& out, mesdb::Store& store, const ShowRequest& request) {
    // Each section once, in the order of section_names().
    std::vector<std::string> sections;
    // Going through the known names and not the request sorts and removes repeats in one pass:
    // results, units, results becomes units, results. A name that isn't known is dropped without
    // an error.
    for (const std::string& name : section_names()) {
        if (std::find(request.sections.begin(), request.sections.end(), name) != request.sections.end()) {
            sections.push_back(name);
        }
    }
    // True as well when no name in the request was known.
    const bool by_default = sections.empty();
    switch (request.format) {
        case Format::kJson:
            // With no section named, JSON holds all four, while the table form below leaves out
            // products.
            write_json(out, store, by_default ? section_names() : sections, request.limit);
            break;
        case Format::kTsv:
            // None is refused like two or more, because TSV has one header line and so has no
            // default section.
            if (sections.size() != 1) {
                throw std::invalid_argument("--format tsv takes one section: products, units, results or faults");
            }
            write_tsv(out, store, sections.front(), request.limit);
            break;
        case Format::kTable:
            // by_default is passed on too, so that an empty Faults table is hidden here but shown
            // when faults were asked for by name.
            write_tables(out, store, by_default ? std::vector<std::string>{"units", "results", "faults"} : sections,
                         request.limit, by_default);
            break;
    }
}

}  // namespace messim::cli
