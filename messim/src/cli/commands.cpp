#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "cli/commands.h"
#include "cli/input_watch.h"
#include "cli/password.h"
#include "cli/show.h"
#include "cli/table.h"
#include "cli/tls_files.h"
#include "mesdb/fault_rules.h"
#include "mesdb/mes_backend.h"
#include "mesdb/sqlite.h"
#include "mesdb/store.h"
#include "scenario/scenario.h"
#include "server/server.h"
#include "tls/certificate.h"
#include "tls/context.h"

namespace messim::cli {
namespace {

// Settings shared by every command, from the config file and the flags.
struct Settings {
    std::string db = "messim.db";
    std::string host = "127.0.0.1";
    std::uint16_t port = 1433;
    std::vector<std::string> databases = {"MES"};
    unsigned workers = 4;
    std::optional<std::size_t> max_connections;  // sized from the open-file limit when not given
    std::string tls_cert;
    std::string tls_key;
    bool force_encryption = false;
};

const char* const kFooter =
    "Exit codes: 0 done, 1 database or listener failure, 2 usage error (bad arguments, no password), 3 no such "
    "unit, product or fault, or not in the state asked for.";

std::unique_ptr<mesdb::Store> open_store(const Settings& s) {
    if (!std::filesystem::exists(s.db)) {
        throw mesdb::SqliteError("no database at " + s.db + " (create it with: messim init --db " + s.db + ")");
    }
    return std::make_unique<mesdb::Store>(s.db, false);
}

int cmd_init(const Settings& s, bool demo, const std::string& scenario_file, const std::string& login,
             const PasswordSource& source) {
    std::optional<std::string> password;
    if (!login.empty()) {
        password = read_password(source);
        if (!password) {
            std::cerr << "messim: no password for login " << login << ": set " << source.env
                      << " or pass --password-stdin\n";
            return kUsage;
        }
    }
    if (!scenario_file.empty()) {
        // Made whole or not at all, with the login too; what follows is what
        // every init does.
        scenario::Scenario scenario = scenario::read_file(scenario_file);
        try {
            scenario::create_database(scenario, scenario_file, s.db, [&](mesdb::Store& store) {
                if (password) store.add_login(login, *password);
            });
        } catch (...) {
            if (password) wipe(*password);
            throw;
        }
        std::cout << "database " << s.db << " made from " << scenario_file << ": " << scenario.products.size()
                  << " product(s), " << scenario.units.size() << " unit(s), "
                  << scenario.logins.size() + (password ? 1 : 0) << " login(s), " << scenario.faults.size()
                  << " fault(s)\n";
        if (password) wipe(*password);
        password.reset();
    }
    mesdb::Store store(s.db, true);
    if (demo) {
        if (store.has_product("DEMO-A")) {
            std::cout << "demo data already present in " << s.db << "\n";
        } else {
            store.add_product("DEMO-A", "演示产品", {"装配", "功能测试", "包装"});
            for (int i = 1; i <= 5; ++i) store.add_unit("DEMO000" + std::to_string(i), "DEMO-A", "MR-DEMO-01");
            store.hold("DEMO0005");
            std::cout << "demo product DEMO-A (装配 > 功能测试 > 包装), units DEMO0001..DEMO0005 (DEMO0005 on hold)\n";
        }
    }
    if (password) {
        store.add_login(login, *password);
        wipe(*password);
        std::cout << "login " << login << " added\n";
    }
    std::cout << "database " << s.db << " ready\n";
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
    return kOk;
}

// The server's TLS, or none when there is no certificate beside the
// database; then clients are told encryption isn't supported, as before.
std::shared_ptr<const tls::ServerContext> load_tls(const Settings& s) {
    TlsFiles files = tls_files(s.db, s.tls_cert, s.tls_key);
    if (files.named || tls_files_exist(files)) return tls::ServerContext::from_files(files.certificate, files.key);
    if (s.force_encryption) {
        throw std::invalid_argument("--force-encryption needs a certificate: none at " + files.certificate +
                                    " (messim init makes one)");
    }
    std::cerr << "messim: no TLS certificate at " << files.certificate
              << ": encryption is not offered (messim init makes one)\n";
    return nullptr;
}

// Fits the connection limits into the open-file limit: every connection is
// a descriptor. False (with a message) when --max-connections asks for more.
bool size_connections(const Settings& s, server::Options& options) {
    std::size_t files = server::raise_file_limit();
    std::size_t room = files > server::kReservedFiles ? files - server::kReservedFiles : 0;
    // Connections not logged in get a quarter of the room, at most their default.
    options.max_pending_logins = std::min(options.max_pending_logins, std::max<std::size_t>(room / 4, 1));
    std::size_t most = room > options.max_pending_logins ? room - options.max_pending_logins : 0;
    if (s.max_connections) {
        if (*s.max_connections > most) {
            std::cerr << "messim: --max-connections " << *s.max_connections << " is more than the open-file limit ("
                      << files << ") allows: at most " << most << " (raise the limit with ulimit -n)\n";
            return false;
        }
        options.max_connections = *s.max_connections;
    } else {
        options.max_connections = std::min(options.max_connections, most);
    }
    if (options.max_connections == 0) {
        std::cerr << "messim: the open-file limit (" << files << ") leaves no room for connections\n";
        return false;
    }
    return true;
}

int cmd_serve(const Settings& s, bool stop_on_eof) {
    server::Options options;
    if (!size_connections(s, options)) return kUsage;
    auto store = open_store(s);
    if (stop_on_eof) stop_when_input_ends();
    mesdb::MesBackend backend(*store, s.databases);
    options.host = s.host;
    options.port = s.port;
    options.worker_threads = std::max(1u, s.workers);
    options.default_database = s.databases.front();
    options.tls = load_tls(s);
    options.force_encryption = s.force_encryption;
    int rc = server::serve(options, backend);
    return rc == 0 ? kOk : kFailure;
}

// Every subcommand takes the shared settings after its name too.
CLI::App* command(CLI::App& parent, const std::string& name, const std::string& help) {
    CLI::App* sub = parent.add_subcommand(name, help);
    sub->fallthrough();
    sub->footer(kFooter);
    return sub;
}

}  // namespace

int run(int argc, char** argv) {
    CLI::App app{"messim: an MES server for station testing. It speaks SQL Server's TDS protocol and runs "
                 "dbo.uspGetUnitInfo and dbo.uspSaveResult over a SQLite database."};
    app.footer(kFooter);
    app.require_subcommand(1);
    app.fallthrough();

    Settings s;
    app.set_config("--config", "messim.ini",
                   "Read settings (db, host, port, database, workers, max-connections) from this INI/TOML file; a missing default "
                   "file is ignored");
    app.add_option("--db", s.db, "SQLite database file")->capture_default_str();
    app.add_option("--host", s.host, "Address to listen on (serve)")->capture_default_str();
    app.add_option("--port", s.port, "Port to listen on, 0 for a free one (serve)")->capture_default_str();
    app.add_option("--database", s.databases, "Database name offered to logins; repeat for more (serve)")
        ->capture_default_str();
    app.add_option("--workers", s.workers, "Threads that serve connections and run their batches (serve)")->capture_default_str();
    app.add_option("--max-connections", s.max_connections,
                   "Logged-in connections at most; a login beyond them gets error 17809 (serve; default 4096, or "
                   "what the open-file limit allows)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{32767}));
    app.add_option("--tls-cert", s.tls_cert,
                   "PEM certificate (and chain) for TLS, with --tls-key; default: the database's name + .crt, "
                   "made by init");
    app.add_option("--tls-key", s.tls_key, "PEM private key of --tls-cert; default: the database's name + .key");
    app.add_flag("--force-encryption", s.force_encryption,
                 "Serve only clients that encrypt the whole session; others get error 17835 (serve)");

    int rc = kOk;
    std::function<int()> action;

    // init
    bool demo = false;
    std::string init_login;
    PasswordSource init_pw;
    CLI::App* init = command(app, "init", "Create the database (and its schema) if missing, and a self-signed TLS certificate "
                             "for this host beside it unless --tls-cert/--tls-key name one");
    std::string init_scenario;
    init->add_flag("--demo", demo, "Add the demo product DEMO-A, its route and units DEMO0001..DEMO0005");
    init->add_option("--scenario", init_scenario,
                     "Make a new database from this scenario file (TOML: products, units, logins, faults); refused "
                     "when the database exists, and a file with a fault is refused with its line, creating nothing")
        ->excludes("--demo");
    init->add_option("--login", init_login, "Also add this login; its password comes from --password-env or stdin");
    init->add_flag("--password-stdin", init_pw.from_stdin, "Read the login's password from the first line of stdin");
    init->add_option("--password-env", init_pw.env, "Environment variable holding the password")->capture_default_str();
    init->callback([&] { action = [&] { return cmd_init(s, demo, init_scenario, init_login, init_pw); }; });

    // serve
    CLI::App* serve = command(app, "serve",
                              "Listen for stations until SIGINT or SIGTERM; prints \"messim listening on HOST:PORT\" "
                              "first, one log line per request on stderr");
    bool stop_on_eof = false;
    serve->add_flag("--stop-on-eof", stop_on_eof,
                    "Also stop when standard input ends: a parent holding a pipe to it takes messim with it, "
                    "however the parent ends");
    serve->callback([&] { action = [&] { return cmd_serve(s, stop_on_eof); }; });

    // certificate
    CLI::App* certificate = command(app, "certificate",
                                    "Print the TLS certificate that serve uses (PEM), for a client to trust");
    certificate->callback([&] {
        action = [&] {
            std::cout << read_certificate(tls_files(s.db, s.tls_cert, s.tls_key));
            return static_cast<int>(kOk);
        };
    });

    // show
    ShowRequest show_request;
    std::string show_format = "table";
    CLI::App* show_cmd = command(app, "show",
                                 "Print the products, units, most recent results and faults: as tables for a "
                                 "person, as JSON for a program, as TSV for a spreadsheet");
    show_cmd->add_option("section", show_request.sections,
                         "Only these: products, units, results, faults (default: all in JSON; units, results and "
                         "any faults in a table)")
        ->check(CLI::IsMember(section_names()));
    show_cmd->add_option("--format", show_format, "table, json or tsv")
        ->check(CLI::IsMember({"table", "json", "tsv"}))
        ->capture_default_str();
    show_cmd->add_option("--limit", show_request.limit, "How many recent results to print, 0 for all")
        ->capture_default_str();
    show_cmd->footer(std::string(kShowJsonHelp) + "\n\n" + kFooter);
    show_cmd->callback([&] {
        action = [&] {
            show_request.format = show_format == "json" ? Format::kJson
                                  : show_format == "tsv" ? Format::kTsv
                                                         : Format::kTable;
            show(std::cout, *open_store(s), show_request);
            return kOk;
        };
    });

    // product add
    CLI::App* product = command(app, "product", "Manage products and their routes");
    product->require_subcommand(1);
    std::string product_code, product_label;
    std::vector<std::string> product_steps;
    CLI::App* product_add = command(*product, "add", "Add a product with its ordered process steps");
    product_add->add_option("code", product_code, "Product code")->required();
    product_add->add_option("--name", product_label, "Product name");
    product_add->add_option("--step", product_steps, "A process step, in route order; repeat for each")->required();
    product_add->callback([&] {
        action = [&] {
            open_store(s)->add_product(product_code, product_label, product_steps);
            std::cout << "product " << product_code << " added\n";
            return kOk;
        };
    });

    // unit add/hold/release
    CLI::App* unit = command(app, "unit", "Manage units");
    unit->require_subcommand(1);
    std::string serial, unit_product, work_order;
    CLI::App* unit_add = command(*unit, "add", "Add a unit at the first step of its product's route");
    unit_add->add_option("serial", serial, "Serial number")->required();
    unit_add->add_option("--product", unit_product, "Product code")->required();
    unit_add->add_option("--work-order", work_order, "Work order (MR#)");
    unit_add->callback([&] {
        action = [&] {
            auto store = open_store(s);
            if (!store->has_product(unit_product)) {
                std::cerr << "messim: no such product: " << unit_product << "\n";
                return static_cast<int>(kNotFound);
            }
            store->add_unit(serial, unit_product, work_order);
            std::cout << "unit " << serial << " added\n";
            return static_cast<int>(kOk);
        };
    });
    for (bool hold : {true, false}) {
        CLI::App* sub = command(*unit, hold ? "hold" : "release",
                                hold ? "Put an active unit on hold (code 4 for it)" : "Release a unit that is on hold");
        sub->add_option("serial", serial, "Serial number")->required();
        sub->callback([&, hold] {
            action = [&, hold] {
                auto store = open_store(s);
                bool changed = hold ? store->hold(serial) : store->release(serial);
                if (!changed) {
                    std::cerr << "messim: no " << (hold ? "active" : "held") << " unit " << serial << "\n";
                    return static_cast<int>(kNotFound);
                }
                std::cout << "unit " << serial << (hold ? " on hold" : " released") << "\n";
                return static_cast<int>(kOk);
            };
        });
    }

    // login add
    CLI::App* login = command(app, "login", "Manage logins");
    login->require_subcommand(1);
    std::string login_user;
    PasswordSource login_pw;
    CLI::App* login_add = command(*login, "add",
                                  "Add a login, or set its password; the password comes from the environment variable "
                                  "(--password-env) or the first line of stdin (--password-stdin), never from the "
                                  "command line");
    login_add->add_option("user", login_user, "Login name")->required();
    login_add->add_flag("--password-stdin", login_pw.from_stdin, "Read the password from the first line of stdin");
    login_add->add_option("--password-env", login_pw.env, "Environment variable holding the password")
        ->capture_default_str();
    login_add->callback([&] {
        action = [&] {
            std::optional<std::string> password = read_password(login_pw);
            if (!password) {
                std::cerr << "messim: no password: set " << login_pw.env << " or pass --password-stdin\n";
                return static_cast<int>(kUsage);
            }
            open_store(s)->add_login(login_user, *password);
            wipe(*password);
            std::cout << "login " << login_user << " saved\n";
            return static_cast<int>(kOk);
        };
    });

    // fault set/clear/list
    CLI::App* fault = command(app, "fault", "Inject faults into a procedure; they take effect at the next call, also "
                                            "while serving");
    fault->require_subcommand(1);
    std::string fault_proc, fault_kind;
    std::optional<std::int64_t> delay_ms, number, code;
    std::optional<std::string> text;
    CLI::App* fault_set = command(*fault, "set", "Set a fault (replacing one of the same kind)");
    fault_set->add_option("procedure", fault_proc, "uspGetUnitInfo or uspSaveResult (dbo. optional)")->required();
    fault_set->add_option("kind", fault_kind,
                          "delay (--ms), disconnect (after the work, before the answer), error (--number, --text), "
                          "return (--code, --text), malformed (--text, default three double quotes), missing (the "
                          "call gets error 2812)")
        ->required()
        ->check(CLI::IsMember({"delay", "disconnect", "error", "return", "malformed", "missing"}));
    fault_set->add_option("--ms", delay_ms, "delay: milliseconds to wait before the answer")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{600000}));
    fault_set->add_option("--number", number, "error: the SQL error number, 13000..2147483647 as a procedure can raise")
        ->check(CLI::Range(mesdb::kMinRaisedError, mesdb::kMaxRaisedError));
    fault_set->add_option("--code", code, "return: the @RETURN value, an int (-2147483648..2147483647)")
        ->check(CLI::Range(mesdb::kMinReturnCode, mesdb::kMaxReturnCode));
    fault_set->add_option("--text", text, "error: its text; return: the message; malformed: the whole output text");
    fault_set->callback([&] {
        action = [&] {
            mesdb::Fault f{mesdb::procedure_name(fault_proc), fault_kind, delay_ms, number, code, text};
            if (std::string problem = mesdb::fault_problem(f); !problem.empty()) {
                std::cerr << "messim: " << problem << "\n";
                return static_cast<int>(kUsage);
            }
            open_store(s)->set_fault(f);
            std::cout << "fault " << fault_kind << " set on " << f.procedure << "\n";
            return static_cast<int>(kOk);
        };
    });
    std::string clear_kind;
    CLI::App* fault_clear = command(*fault, "clear", "Clear a procedure's faults (all, or one kind)");
    fault_clear->add_option("procedure", fault_proc, "uspGetUnitInfo or uspSaveResult (dbo. optional)")->required();
    fault_clear->add_option("kind", clear_kind, "Only this kind")
        ->check(CLI::IsMember({"delay", "disconnect", "error", "return", "malformed", "missing"}));
    fault_clear->callback([&] {
        action = [&] {
            std::string proc = mesdb::procedure_name(fault_proc);
            std::size_t n = open_store(s)->clear_faults(
                proc, clear_kind.empty() ? std::nullopt : std::optional<std::string>(clear_kind));
            std::cout << n << " fault(s) cleared on " << proc << "\n";
            return static_cast<int>(n > 0 ? kOk : kNotFound);
        };
    });
    CLI::App* fault_list = command(*fault, "list", "List the faults that are set");
    fault_list->callback([&] {
        action = [&] {
            print_fault_table(std::cout, *open_store(s));
            return kOk;
        };
    });

    // scenario export
    CLI::App* scenario_cmd = command(app, "scenario", "Scenario files: the data a test starts from, in TOML");
    scenario_cmd->require_subcommand(1);
    std::string export_output;
    std::string export_password_env = "MESSIM_PASSWORD";
    CLI::App* scenario_export = command(*scenario_cmd, "export",
                                        "Write the database's products, units, logins and faults as a scenario file "
                                        "(results are left out; passwords can't be, and aren't, read back)");
    scenario_export->add_option("--output,-o", export_output, "Write to this file instead of standard output");
    scenario_export->add_option("--password-env", export_password_env,
                                "The environment variable each login's password is to come from")
        ->capture_default_str();
    scenario_export->callback([&] {
        action = [&] {
            scenario::Scenario scenario = scenario::from_store(*open_store(s), export_password_env);
            if (export_output.empty()) {
                scenario::write_file(std::cout, scenario);
            } else {
                std::ofstream out(export_output, std::ios::binary | std::ios::trunc);
                scenario::write_file(out, scenario);
                out.close();
                if (!out) throw std::runtime_error("cannot write " + export_output);
            }
            return static_cast<int>(kOk);
        };
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsage;
    }
    if (s.databases.empty()) {
        std::cerr << "messim: at least one --database is needed\n";
        return kUsage;
    }
    if (!action) return kUsage;
    try {
        rc = action();
    } catch (const std::invalid_argument& e) {
        std::cerr << "messim: " << e.what() << "\n";
        rc = kUsage;
    } catch (const std::exception& e) {
        std::cerr << "messim: " << e.what() << "\n";
        rc = kFailure;
    }
    return rc;
}

}  // namespace messim::cli
