// What `messim show` prints: the database's state as tables for a person,
// as JSON for a program, or as TSV for a spreadsheet.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "mesdb/store.h"

namespace messim::cli {

enum class Format { kTable, kJson, kTsv };

struct ShowRequest {
    Format format = Format::kTable;
    // "products", "units", "results", "faults"; empty for the default:
    // every section in JSON, units, results and (when set) faults in a table.
    std::vector<std::string> sections;
    std::size_t limit = 20;  // results, newest first; 0 for all
};

// The names `show` takes, in the order it prints them.
const std::vector<std::string>& section_names();

// Writes the state; throws std::invalid_argument for a request that can't be
// met (TSV of more than one section).
void show(std::ostream& out, mesdb::Store& store, const ShowRequest& request);

// The faults as one table without a title (`fault list`).
void print_fault_table(std::ostream& out, mesdb::Store& store);

// The JSON's fields, for `show --help`.
extern const char* const kShowJsonHelp;

}  // namespace messim::cli
