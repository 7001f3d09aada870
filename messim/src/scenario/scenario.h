// A scenario: the data a test starts from (products and their routes, units
// where they stand, logins, faults), kept in a TOML file that a person
// writes, and made into a database or read back out of one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mesdb/store.h"

namespace messim::scenario {

// A file that can't be used, as "FILE:LINE:COLUMN: what is wrong".
class ScenarioError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Where an entry stands in its file, for the messages about it.
struct Place {
    std::int64_t line = 0;
    std::int64_t column = 0;
};

// "FILE:LINE:COLUMN: ", how every message about an entry begins.
std::string where(const std::string& file, const Place& place);

struct Product {
    Place place;
    std::string code;
    std::string name;
    std::vector<std::string> steps;
};

struct Unit {
    Place place;
    std::string serial;
    std::string product;
    std::string work_order;
    std::optional<std::string> step;  // the step it is due at; the route's first when not given
    std::string state = "active";     // "active", "on hold" or "finished"
};

// A login's password is never in the file: it names the environment
// variable that holds it.
struct Login {
    Place place;
    std::string user;
    std::string password_env;
};

struct Fault {
    Place place;
    mesdb::Fault fault;
};

struct Scenario {
    std::vector<Product> products;
    std::vector<Unit> units;
    std::vector<Login> logins;
    std::vector<Fault> faults;
};

// Reads and checks the file: TOML syntax, the keys and their types, the
// states, procedures and fault kinds. Throws ScenarioError.
Scenario read_file(const std::string& path);
// The same for a file's text; `name` names it in the messages.
Scenario read_text(const std::string& text, const std::string& name);

// The scenario as a TOML file that read_file reads back to the same data.
void write_file(std::ostream& out, const Scenario& scenario);

// Puts the scenario into an empty store; `file` names it in the messages.
// Each login's password is read from its environment variable. Throws
// ScenarioError, naming the entry, for anything the store refuses.
void apply(const Scenario& scenario, mesdb::Store& store, const std::string& file);

// Creates the database file `db` from the scenario, with `more` done on it
// too, all or nothing: it is built under a temporary name beside `db` and
// appears under its own name only when complete. Refuses (ScenarioError) a
// `db` that exists already.
void create_database(const Scenario& scenario, const std::string& file, const std::string& db,
                     const std::function<void(mesdb::Store&)>& more);

// What a store holds, as a scenario: each login named with the variable its
// password came from, `password_env` where the store doesn't know it; the
// results left out (they are the test's outcome, not its start).
Scenario from_store(mesdb::Store& store, const std::string& password_env);

}  // namespace messim::scenario
