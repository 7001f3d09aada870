#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/command_groups.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/options.h"

namespace messim::cli {
namespace {

const char* const kDescription =
    "messim: an MES server for station testing. It speaks SQL Server's TDS protocol and runs "
    "dbo.uspGetUnitInfo and dbo.uspSaveResult over a SQLite database.";

const char* const kFooter =
    "Options go before the command or after it; each command's --help lists its own, with examples:\n"
    "  messim serve --help\n"
    "\n"
    "Exit codes: 0 done; 1 database or listener failure; 2 usage error (bad arguments, no password); 3 no such "
    "unit, product or fault, or not in the state asked for.";

// The top level takes every setting too, for the config file and for
// command lines that put them before the command; its help shows only
// those that every command has.
void add_settings(CLI::App& app, Settings& s) {
    app.set_config("--config", "messim.ini",
                   "Read settings (db, host, port, database, workers, max-connections, max-request-size, "
                   "tls-cert, tls-key, force-encryption) from this INI/TOML file; a missing default file is ignored")
        ->type_name("FILE");
    add_db_option(app, s);
    add_host_option(app, s, "Address to listen on");
    add_listen_options(app, s);
    add_tls_options(app, s);
    add_encryption_option(app, s);
    add_board_options(app, s);
    for (CLI::Option* option : app.get_options([](CLI::Option*) { return true; })) {
        const std::string& name = option->get_name();
        if (name != "--db" && name != "--config" && name != "--help" && name != "--version") {
            option->group(kUnlistedOptions);
        }
    }
}

// The words of the command the command line chose: "messim unit hold".
std::string command_path(const CLI::App& app) {
    std::string path = app.get_name();
    for (const CLI::App* a = &app; !a->get_subcommands().empty();) {
        a = a->get_subcommands().front();
        path += " " + a->get_name();
    }
    return path;
}

// That command itself, the deepest one parsed.
const CLI::App& chosen(const CLI::App& app) {
    const CLI::App* a = &app;
    while (!a->get_subcommands().empty()) a = a->get_subcommands().front();
    return *a;
}

// The names of the commands under `app`, in the order help lists them.
std::vector<std::string> command_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(sub->get_name());
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// A usage error, said the messim way: what is wrong, then where to read on.
int usage_error(const CLI::App& app, const CLI::Error& e) {
    const CLI::App& command = chosen(app);
    const std::string path = command_path(app);
    std::vector<std::string> names = command_names(command);
    if (!names.empty() && command.get_subcommands().empty()) {
        // The command line stops short of a command, or names one that isn't.
        // What the command's level didn't take falls through to the levels
        // above it, the top level last.
        std::string typed;
        for (const CLI::App* a = &command; a && typed.empty(); a = a->get_parent()) {
            for (const std::string& arg : a->remaining(false)) {
                if (!arg.empty() && arg[0] != '-') {
                    typed = arg;
                    break;
                }
            }
        }
        const std::string where = &command == &app ? "" : path.substr(app.get_name().size() + 1) + ": ";
        if (typed.empty()) {
            std::cerr << "messim: " << where << "a command is needed: " << joined(names) << "\n";
        } else if (auto near = closest(typed, names)) {
            std::cerr << "messim: " << where << "unknown command " << typed << " (did you mean " << *near << "?)\n";
        } else {
            std::cerr << "messim: " << where << "unknown command " << typed << "; the commands: " << joined(names)
                      << "\n";
        }
    } else {
        std::cerr << "messim: " << e.what() << "\n";
    }
    std::cerr << "Run '" << path << " --help' for " << (names.empty() ? "its options" : "its commands") << ".\n";
    return kUsage;
}

}  // namespace

int run(int argc, char** argv) {
    CLI::App app{kDescription, "messim"};
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->label("SUBCOMMAND", "COMMAND");
    app.formatter(formatter);
    app.require_subcommand(1);
    app.set_version_flag("--version", "messim " MESSIM_VERSION, "Print messim's version and exit");

    Settings settings;
    Action action;
    add_settings(app, settings);
    const CommandLine line{app, settings, action};
    add_init_command(line);
    add_serve_commands(line);
    add_data_commands(line);
    add_fault_command(line);
    add_scenario_command(line);
    // After the commands, which would take it for their own.
    app.footer(kFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage_error(app, e);
    }
    if (settings.databases.empty()) {
        std::cerr << "messim: at least one --database is needed\n";
        return kUsage;
    }
    if (!action) return kUsage;
    try {
        return action();
    } catch (const std::invalid_argument& e) {
        std::cerr << "messim: " << e.what() << "\n";
        return kUsage;
    } catch (const std::exception& e) {
        std::cerr << "messim: " << e.what() << "\n";
        return kFailure;
    }
}

}  // namespace messim::cli
