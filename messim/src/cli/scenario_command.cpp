/*
 * Exports a database's contents as a scenario file, to standard output or a named file. Parsing
 * fills a shared request and sets the action, which reads the store in full before it writes.
 */
#include <fstream>
#include <iostream>
#include <memory>

#include "cli/command_groups.h"
#include "scenario/scenario.h"

namespace messim::cli {

void add_scenario_command(const CommandLine& line) {
    struct Request {
        std::string output;
        std::string password_env = "MESSIM_PASSWORD";
    };
    // Kept alive by the two lambdas below, after this function has returned.
    auto r = std::make_shared<Request>();
    CLI::App* scenario_command =
        add_command_group(line.app, "scenario", "Scenario files: the data a test starts from, in TOML");
    CLI::App* export_command = add_command(
        *scenario_command, "export",
        "Write the database's products, units, logins and faults as a scenario file (results are left out; "
        "passwords can't be, and aren't, read back)",
        {"messim --db mes.db scenario export -o line.toml",
         "messim --db mes.db scenario export --password-env FCT_MES_PASSWORD > line.toml"});
    add_db_option(*export_command, line.settings);
    export_command->add_option("--output,-o", r->output, "Write to this file instead of standard output")
        ->type_name("FILE");
    export_command
        ->add_option("--password-env", r->password_env,
                     "The environment variable a login's password is to come from, for a login whose variable "
                     "the database doesn't know")
        ->type_name("NAME")
        ->capture_default_str();
    export_command->callback([line, r] {
        line.action = [line, r] {
            // The store is a temporary that closes at the end of this statement. The output is
            // opened after it, so a missing database doesn't cost the user an existing file.
            scenario::Scenario scenario = scenario::from_store(*open_store(line.settings), r->password_env);
            if (r->output.empty()) {
                scenario::write_file(std::cout, scenario);
            } else {
                std::ofstream out(r->output, std::ios::binary | std::ios::trunc);
                scenario::write_file(out, scenario);
                // Closing flushes the buffer, so a full disk shows in the test below. A file that
                // couldn't be opened fails the same test.
                out.close();
                if (!out) throw std::runtime_error("cannot write " + r->output);
            }
            return static_cast<int>(kOk);
        };
    });
}

}  // namespace messim::cli
