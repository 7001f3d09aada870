// The line's state as records (products, units, results, faults) and as the
// versioned JSON document that `messim show --format json` prints and the
// board serves at /state.json: one builder for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mesdb/store.h"

namespace messim::report {

// The document's version: raised only when a field is renamed or retyped,
// which never happens; fields are only ever added.
constexpr int kStateVersion = 1;

// The section names, in the order the document holds them.
const std::vector<std::string>& section_names();

// One value of a record: text or null, a number or null, or a list of texts.
using Cell = std::variant<std::optional<std::string>, std::optional<std::int64_t>, std::vector<std::string>>;

// One section as records: the JSON's field names and the values of each row.
struct Records {
    std::vector<const char*> fields;
    std::vector<std::vector<Cell>> rows;
};

// The records of one of section_names(); `limit` bounds the results (newest
// first, 0 for all).
Records records(mesdb::Store& store, const std::string& section, std::size_t limit);

// Row `row` of `records` as a JSON object.
std::string record_json(const Records& records, std::size_t row);

// A section written by someone else: its name and its JSON value.
using ExtraSection = std::pair<std::string, std::string>;

// The document: {"version": 1, then each of `sections` (a subset of
// section_names(), in that order), then the `extra` sections}.
void write_state_json(std::ostream& out, mesdb::Store& store, const std::vector<std::string>& sections,
                      std::size_t limit, const std::vector<ExtraSection>& extra = {});

}  // namespace messim::report
