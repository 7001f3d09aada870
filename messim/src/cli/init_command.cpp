/*
 * Runs the init command, which makes or completes a database and sees to its TLS certificate.
 * Parsing fills a shared request and sets an action; the work starts when that action is called.
 * The login's password is read first, so a missing one stops the run before anything is made. A
 * scenario file then builds its database in one step with the login, after which both paths open
 * the store, add what is still to be added and report on the certificate.
 */
#include <iostream>
#include <memory>

#include "cli/command_groups.h"
#include "cli/demo_scenario.h"
#include "cli/password.h"
#include "cli/tls_files.h"
#include "scenario/scenario.h"
#include "tls/certificate.h"
#include "tls/context.h"

namespace messim::cli {
namespace {

// Filled by the option parser and read by run_init. An empty login means that no login is added,
// and then password_source is not read at all.
struct InitRequest {
    bool demo = false;
    std::string scenario_file;
    std::string login;
    PasswordSource password_source;
};

// "DEMO0001..DEMO0005" for more than two units, else their serials.
std::string serial_span(const std::vector<scenario::Unit>& units) {
    if (units.empty()) return "none";
    // Just the two ends are shown, in list order, so a gap can't be seen: A1, A7, A3 prints as
    // "A1..A3".
    if (units.size() > 2) return units.front().serial + ".." + units.back().serial;
    std::string out = units.front().serial;
    if (units.size() == 2) out += ", " + units.back().serial;
    return out;
}

// Adds the demo line's products, units and faults unless its products are
// there already. Its logins are left to --login: their passwords belong to
// whoever runs the demo.
void add_demo_data(mesdb::Store& store, const std::string& db) {
    scenario::Scenario demo = scenario::read_text(kDemoScenario, kDemoScenarioName);
    for (const scenario::Product& p : demo.products) {
        // One known product is enough to leave out the whole demo. The loop ends before apply is
        // called, so a database with a product of the same code gets no demo units or faults
        // either.
        if (store.has_product(p.code)) {
            std::cout << "demo data already present in " << db << "\n";
            return;
        }
    }
    demo.logins.clear();
    scenario::apply(demo, store, kDemoScenarioName);
    std::cout << "demo line from " << kDemoScenarioName << ":";
    for (const scenario::Product& p : demo.products) {
        std::string route;
        // The separator goes before each step but the first: steps A, B, C give "A > B > C".
        for (const std::string& step : p.steps) route += (route.empty() ? "" : " > ") + step;
        std::cout << " product " << p.code << " (" << route << "),";
    }
    std::cout << " units " << serial_span(demo.units);
    for (const scenario::Unit& u : demo.units) {
        if (u.state != "active") std::cout << ", " << u.serial << " " << u.state;
    }
    std::cout << "\n";
}

// A named pair comes first and is loaded but not made, then files already beside the database, and
// a new pair is made when neither applies. The context built from a named pair is dropped at once,
// since loading it is the whole test.
void report_certificate(const Settings& s) {
    TlsFiles files = tls_files(s.db, s.tls_cert, s.tls_key);
    if (files.named) {
        tls::ServerContext::from_files(files.certificate, files.key);  // that it loads
        std::cout << "TLS certificate " << files.certificate << " (named; none made)\n";
    } else if (tls_files_exist(files)) {
        std::cout << "TLS certificate " << files.certificate << " kept, SHA-256 "
                  << tls::sha256_fingerprint(read_certificate(files)) << "\n";
    } else {
        std::string pem = make_self_signed_files(files, s.host);
        std::cout << "TLS certificate " << files.certificate << " made (self-signed, key " << files.key
                  << "), SHA-256 " << tls::sha256_fingerprint(pem) << "\n";
    }
}

int run_init(const Settings& s, const InitRequest& r) {
    std::optional<std::string> password;
    if (!r.login.empty()) {
        // Comes before any use of the database, so that the return with kUsage leaves nothing half
        // made.
        password = read_password(r.password_source);
        if (!password) {
            std::cerr << "messim: no password for login " << r.login << ": " << password_problem(r.password_source)
                      << "\n";
            return kUsage;
        }
    }
    if (!r.scenario_file.empty()) {
        // Made whole or not at all, with the login too; what follows is what
        // every init does.
        scenario::Scenario scenario = scenario::read_file(r.scenario_file);
        try {
            // The login is added inside the callback, while the database is still being made, so
            // that a failure there undoes the whole file and not just the login.
            scenario::create_database(scenario, r.scenario_file, s.db, [&](mesdb::Store& store) {
                if (password) store.add_login(r.login, *password, password_variable(r.password_source));
            });
        } catch (...) {
            // An exception skips the wipe further down, so the password is cleared here before the
            // exception goes on.
            if (password) wipe(*password);
            throw;
        }
        std::cout << "database " << s.db << " made from " << r.scenario_file << ": " << scenario.products.size()
                  << " product(s), " << scenario.units.size() << " unit(s), "
                  << scenario.logins.size() + (password ? 1 : 0) << " login(s), " << scenario.faults.size()
                  << " fault(s)\n";
        if (password) wipe(*password);
        // Empties the optional, not just its text, so that the test for a password below fails and
        // the login isn't added a second time.
        password.reset();
    }
    mesdb::Store store(s.db, true);
    if (r.demo) add_demo_data(store, s.db);
    if (password) {
        store.add_login(r.login, *password, password_variable(r.password_source));
        wipe(*password);
        std::cout << "login " << r.login << " added\n";
    }
    std::cout << "database " << s.db << " ready\n";
    report_certificate(s);
    return kOk;
}

}  // namespace

void add_init_command(const CommandLine& line) {
    // Shared because the options write into it while parsing and the action reads it later, when
    // this function has long returned.
    auto r = std::make_shared<InitRequest>();
    CLI::App* init = add_command(
        line.app, "init",
        "Create the database (and its schema) if missing, and a self-signed TLS certificate for this host beside "
        "it unless --tls-cert/--tls-key name one. Safe to run again: what is there is kept.",
        {"messim --db mes.db init --demo --login station     # password from $MESSIM_PASSWORD",
         "QLN_MES_PASSWORD=pw messim --db mes.db init --scenario examples/demo-line.toml"});
    add_db_option(*init, line.settings);
    init->add_flag("--demo", r->demo,
                   std::string("Add the demo line of ") + kDemoScenarioName +
                       ": its products, units and faults (its login is --login's)");
    // CLI11 looks up the name given to excludes at once, so --demo has to be declared before this
    // option.
    init->add_option("--scenario", r->scenario_file,
                     "Make a new database from this scenario file (TOML: products, units, logins, faults); refused "
                     "when the database exists, and a file with a fault is refused with its line, creating nothing")
        ->type_name("FILE")
        ->excludes("--demo");
    init->add_option("--login", r->login, "Also add this login; its password comes from --password-env or stdin")
        ->type_name("USER");
    init->add_flag("--password-stdin", r->password_source.from_stdin,
                   "Read the login's password from the first line of stdin");
    init->add_option("--password-env", r->password_source.env, "Environment variable holding the password")
        ->type_name("NAME")
        ->capture_default_str();
    add_host_option(*init, line.settings, "An address the certificate names besides this host's names");
    add_tls_options(*init, line.settings);
    // The copy of line holds references, so the app, settings and action behind it must outlive
    // parsing and the run.
    init->callback([line, r] { line.action = [line, r] { return run_init(line.settings, *r); }; });
}

}  // namespace messim::cli
