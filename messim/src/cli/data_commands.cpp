/*
 * Declares the commands that print and change what the database holds, and the actions behind
 * them. Each function binds its options to a request on the heap, and the callback that runs after
 * parsing only stores an action; run() calls that action once the whole command line has been
 * accepted. The database is therefore opened inside the action, so a bad command line ends before
 * it is touched. An action writes its result to stdout, its refusals to stderr, and returns the
 * exit code, while exceptions pass through to run(), which turns them into a message and a code.
 */
#include <iostream>
#include <memory>

#include "cli/command_groups.h"
#include "cli/help.h"
#include "cli/password.h"
#include "cli/show.h"

namespace messim::cli {
namespace {

void add_show_command(const CommandLine& line) {
    struct Request {
        ShowRequest show;
        std::string format = "table";
    };
    // The options write into this object during parsing and the action reads it later, both after
    // this function has returned. The copies of the pointer held by the lambdas keep it alive
    // until then; a local Request would leave the options bound to dead memory.
    auto r = std::make_shared<Request>();
    CLI::App* show_command = add_command(
        line.app, "show",
        "Print the products, units, most recent results and faults: as tables for a person, as JSON for a "
        "program, as TSV for a spreadsheet",
        {"messim --db mes.db show --format json units results",
         "messim --db mes.db show --format tsv results --limit 0 > results.tsv"});
    add_db_option(*show_command, line.settings);
    show_command
        ->add_option("section", r->show.sections,
                     "Only these: products, units, results, faults (default: all in JSON; units, results and any "
                     "faults in a table)")
        ->check(one_of(section_names()));
    show_command->add_option("--format", r->format, "table, json or tsv")
        ->type_name("FORMAT")
        ->check(one_of({"table", "json", "tsv"}))
        ->capture_default_str();
    show_command->add_option("--limit", r->show.limit, "How many recent results to print, 0 for all")
        ->type_name("N")
        ->check(whole_number_in(0, 1'000'000'000))
        ->capture_default_str();
    // Setting a footer replaces the one before, so the command's present footer is read back and
    // the JSON help is added to its end.
    show_command->footer(show_command->get_footer() + "\n\n" + kShowJsonHelp);
    show_command->callback([line, r] {
        // `line` is captured by copy, yet this assignment reaches the Action in run(), because the
        // member is a reference.
        line.action = [line, r] {
            // The check on --format has let through only the three names, so the last branch
            // stands for "table" alone.
            r->show.format = r->format == "json" ? Format::kJson : r->format == "tsv" ? Format::kTsv : Format::kTable;
            // What open_store returns is a temporary that lives to the end of this statement, so
            // the store stays open while show reads it.
            show(std::cout, *open_store(line.settings), r->show);
            return static_cast<int>(kOk);
        };
    });
}

void add_product_command(const CommandLine& line) {
    struct Request {
        std::string code, name;
        std::vector<std::string> steps;
    };
    auto r = std::make_shared<Request>();
    CLI::App* product = add_command_group(line.app, "product", "Manage products and their routes");
    CLI::App* add = add_command(*product, "add", "Add a product with its ordered process steps",
                                {"messim --db mes.db product add PWR-100 --name 电源 --step 装配 --step 功能测试"});
    add_db_option(*add, line.settings);
    add->add_option("code", r->code, "Product code")->required();
    add->add_option("--name", r->name, "Product name")->type_name("TEXT");
    // The vector collects the steps in the order typed: the example above gives 装配 first and 功能测试
    // second, and that order is passed on as the route.
    add->add_option("--step", r->steps, "A process step, in route order; repeat for each")
        ->type_name("STEP")
        ->required();
    add->callback([line, r] {
        line.action = [line, r] {
            // When this throws, the message below is skipped and run() returns kUsage for
            // std::invalid_argument or kFailure for another std::exception.
            open_store(line.settings)->add_product(r->code, r->name, r->steps);
            std::cout << "product " << r->code << " added\n";
            return static_cast<int>(kOk);
        };
    });
}

// Why `serial` could not be put on hold (or released): there is no such
// unit, or it is not in the state the change starts from.
std::string refusal(mesdb::Store& store, const std::string& serial, bool hold) {
    // Called after a hold or release has returned false, this looks the unit up again to find the
    // reason, by a walk through the units that stops at the first one with the serial.
    for (const mesdb::UnitView& u : store.units()) {
        if (u.serial != serial) continue;
        if (u.state == "on hold") return "unit " + serial + " is already on hold";
        if (u.state == "finished") {
            // The added clause explains a refused hold only; a refused release of PWR0001 reads
            // just "unit PWR0001 has finished its route".
            return "unit " + serial + " has finished its route" + (hold ? "; only an active unit can be held" : "");
        }
        // Reached for a state that is neither "on hold" nor "finished", which is what a release of
        // an active unit meets.
        return "unit " + serial + " is not on hold";
    }
    return "no unit " + serial;
}

void add_unit_command(const CommandLine& line) {
    struct Request {
        std::string serial, product, work_order;
    };
    // One request serves add, hold and release: all three bind their serial to the same field,
    // while product and work_order are filled by add alone.
    auto r = std::make_shared<Request>();
    CLI::App* unit = add_command_group(line.app, "unit", "Manage units");
    CLI::App* add = add_command(*unit, "add", "Add a unit at the first step of its product's route",
                                {"messim --db mes.db unit add PWR0001 --product PWR-100 --work-order MR-2026-001"});
    add_db_option(*add, line.settings);
    add->add_option("serial", r->serial, "Serial number")->required();
    add->add_option("--product", r->product, "Product code")->type_name("CODE")->required();
    add->add_option("--work-order", r->work_order, "Work order (MR#)")->type_name("TEXT");
    add->callback([line, r] {
        line.action = [line, r] {
            auto store = open_store(line.settings);
            // Asked before adding so that an unknown product gets its own message and kNotFound;
            // an exception would end in run() as kUsage or kFailure instead.
            if (!store->has_product(r->product)) {
                std::cerr << "messim: no such product: " << r->product << "\n";
                return static_cast<int>(kNotFound);
            }
            store->add_unit(r->serial, r->product, r->work_order);
            std::cout << "unit " << r->serial << " added\n";
            return static_cast<int>(kOk);
        };
    });
    // Both commands differ only in their words and in the store call. The lambdas take `hold` by
    // value because the loop variable is gone by the time they run.
    for (bool hold : {true, false}) {
        CLI::App* change = add_command(
            *unit, hold ? "hold" : "release",
            hold ? "Put an active unit on hold: both procedures answer it with code 4 until it is released"
                 : "Release a unit that is on hold",
            {std::string("messim --db mes.db unit ") + (hold ? "hold" : "release") + " PWR0001"});
        add_db_option(*change, line.settings);
        change->add_option("serial", r->serial, "Serial number")->required();
        change->callback([line, r, hold] {
            line.action = [line, r, hold] {
                auto store = open_store(line.settings);
                // False means that the unit was not changed, whether it is missing or in the wrong
                // state; both end as kNotFound, and refusal() words the difference.
                if (!(hold ? store->hold(r->serial) : store->release(r->serial))) {
                    std::cerr << "messim: " << refusal(*store, r->serial, hold) << "\n";
                    return static_cast<int>(kNotFound);
                }
                std::cout << "unit " << r->serial << (hold ? " on hold" : " released") << "\n";
                return static_cast<int>(kOk);
            };
        });
    }
}

void add_login_command(const CommandLine& line) {
    struct Request {
        std::string user;
        PasswordSource password_source;
    };
    auto r = std::make_shared<Request>();
    CLI::App* login = add_command_group(line.app, "login", "Manage logins");
    CLI::App* add = add_command(*login, "add",
                                "Add a login, or set its password; the password comes from the environment "
                                "variable (--password-env) or the first line of stdin (--password-stdin), never "
                                "from the command line",
                                {"MESSIM_PASSWORD=pw messim --db mes.db login add station",
                                 "messim --db mes.db login add fct01 --password-stdin < fct01.secret"});
    add_db_option(*add, line.settings);
    add->add_option("user", r->user, "Login name")->required();
    add->add_flag("--password-stdin", r->password_source.from_stdin, "Read the password from the first line of stdin");
    add->add_option("--password-env", r->password_source.env, "Environment variable holding the password")
        ->type_name("NAME")
        ->capture_default_str();
    add->callback([line, r] {
        line.action = [line, r] {
            // Read before the store is opened, so a missing password ends as kUsage without the
            // database being touched.
            std::optional<std::string> password = read_password(r->password_source);
            if (!password) {
                std::cerr << "messim: no password: " << password_problem(r->password_source) << "\n";
                return static_cast<int>(kUsage);
            }
            open_store(line.settings)->add_login(r->user, *password, password_variable(r->password_source));
            // Has to follow add_login, which still needs the text.
            wipe(*password);
            std::cout << "login " << r->user << " saved\n";
            return static_cast<int>(kOk);
        };
    });
}

}  // namespace

// The order of these calls is the order in which the commands are registered, and so the order in
// which run()'s usage errors list them.
void add_data_commands(const CommandLine& line) {
    add_show_command(line);
    add_product_command(line);
    add_unit_command(line);
    add_login_command(line);
}

}  // namespace messim::cli
