/*
 * Moves scenarios into and out of a mesdb store. create_database fills a store under a temporary
 * name through apply, lets `more` add to it, closes it and links it to its final name, so `db`
 * never shows a half-built file. apply turns step names into positions with position_of and puts
 * the entry's place in front of the store's complaints. from_store goes the other way, with every
 * place left at 0.
 */
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "scenario/scenario.h"
#include "text/compare.h"

namespace messim::scenario {
namespace {

// The position of `step` on the unit's route.
std::int64_t position_of(const Scenario& s, const Unit& u, const std::string& file) {
    auto product = std::find_if(s.products.begin(), s.products.end(),
                                [&](const Product& p) { return text::iequals(p.code, u.product); });
    // An unknown product gives 0 instead of an error, so that apply goes on to add_unit with that
    // name and a refusal there gets the unit's place.
    if (!u.step || product == s.products.end()) return 0;
    auto step = std::find_if(product->steps.begin(), product->steps.end(),
                             [&](const std::string& name) { return text::iequals(name, *u.step); });
    if (step == product->steps.end()) {
        std::string route;
        for (const std::string& name : product->steps) route += (route.empty() ? "" : " > ") + name;
        throw ScenarioError(where(file, u.place) + "units: " + u.serial + ": product " + product->code +
                            " has no step " + *u.step + " (its route: " + route + ")");
    }
    // Counted from 0: on the route cut > weld > test, weld is 1.
    return step - product->steps.begin();
}

}  // namespace

std::string where(const std::string& file, const Place& p) {
    return file + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": ";
}

void apply(const Scenario& s, mesdb::Store& store, const std::string& file) {
    // Every password first, so that a missing one is reported before any work.
    std::vector<std::string> passwords;
    for (const Login& l : s.logins) {
        const char* value = std::getenv(l.password_env.c_str());
        if (!value || !*value) {
            throw ScenarioError(where(file, l.place) + "logins: " + l.user + ": the environment variable " +
                                l.password_env + " that holds its password is " + (value ? "empty" : "not set"));
        }
        // passwords[i] belongs to s.logins[i]; the loop that adds the logins relies on it.
        passwords.emplace_back(value);
    }
    // Only invalid_argument is taken as a complaint about the entry; other exceptions pass through
    // unchanged.
    auto entry = [&](const Place& place, auto&& work) {
        try {
            work();
        } catch (const std::invalid_argument& e) {
            throw ScenarioError(where(file, place) + e.what());
        }
    };
    for (const Product& p : s.products) entry(p.place, [&] { store.add_product(p.code, p.name, p.steps); });
    for (const Unit& u : s.units) {
        // Kept outside `entry`: position_of throws a ScenarioError, itself an invalid_argument,
        // and `entry` would put the place in front a second time.
        const std::int64_t position = position_of(s, u, file);
        entry(u.place, [&] {
            store.add_unit(u.serial, u.product, u.work_order);
            // An active unit at position 0 stays as add_unit made it. A finished one read from a
            // file has no step, so it is placed with position 0.
            if (position != 0 || u.state != "active") store.place_unit(u.serial, position, u.state);
        });
    }
    for (std::size_t i = 0; i < s.logins.size(); ++i) {
        entry(s.logins[i].place, [&] { store.add_login(s.logins[i].user, passwords[i], s.logins[i].password_env); });
        // A plain memset before the memory is freed could be optimized away; sodium_memzero isn't.
        sodium_memzero(passwords[i].data(), passwords[i].size());
    }
    for (const Fault& f : s.faults) entry(f.place, [&] { store.set_fault(f.fault); });
}

void create_database(const Scenario& s, const std::string& file, const std::string& db,
                     const std::function<void(mesdb::Store&)>& more) {
    namespace fs = std::filesystem;
    if (fs::exists(db)) throw ScenarioError("database " + db + " exists already; a scenario makes a new one");
    // Beside `db`, because a hard link can't cross file systems; the process id keeps two runs at
    // once apart.
    const std::string temporary = db + ".scenario-" + std::to_string(::getpid()) + ".tmp";
    auto remove_temporary = [&] {
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(temporary + suffix, ignored);
    };
    // Clears what an earlier process with the same id may have left.
    remove_temporary();
    try {
        {
            mesdb::Store store(temporary, true);
            apply(s, store, file);
            more(store);
        }  // closed: its write-ahead log is folded in and removed
        // A hard link fails when `db` appeared meanwhile, where a rename
        // would replace it.
        if (::link(temporary.c_str(), db.c_str()) != 0) {
            throw std::runtime_error("cannot create " + db + ": " + std::strerror(errno));
        }
    } catch (...) {
        // The store's scope has been left by now, so its files are closed before they are removed.
        remove_temporary();
        throw;
    }
    // `db` is a second name for the same file, so the data stays when the temporary name goes.
    remove_temporary();
}

Scenario from_store(mesdb::Store& store, const std::string& password_env) {
    Scenario s;
    for (const mesdb::ProductView& p : store.products()) s.products.push_back(Product{{}, p.code, p.name, p.steps});
    for (const mesdb::UnitView& u : store.units()) {
        Unit unit{{}, u.serial, u.product, u.work_order, std::nullopt, u.state};
        // Reader refuses a finished unit that has a step.
        if (u.state != "finished") unit.step = u.step;
        s.units.push_back(std::move(unit));
    }
    for (const mesdb::LoginView& l : store.logins()) {
        s.logins.push_back(Login{{}, l.user, l.password_env.value_or(password_env)});
    }
    for (const mesdb::Fault& f : store.faults(std::nullopt)) s.faults.push_back(Fault{{}, f});
    return s;
}

}  // namespace messim::scenario
