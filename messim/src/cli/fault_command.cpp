/*
 * Declares the commands that set, clear and list faults, and runs them against the store. The
 * option checks judge each value by itself; whether the values fit the kind of fault is left to
 * fault_problem, which is asked before the store is opened. Setting and clearing both pass the
 * typed procedure through procedure_name first, so that they address the same name. As with the
 * other commands, parsing only stores an action, which run() calls afterwards.
 */
#include <iostream>
#include <memory>

#include "cli/command_groups.h"
#include "cli/help.h"
#include "cli/show.h"
#include "mesdb/fault_rules.h"

namespace messim::cli {
namespace {

// Copied into strings because one_of takes a vector of them; its error message lists the kinds in
// this order.
const std::vector<std::string> kKinds(mesdb::kFaultKinds.begin(), mesdb::kFaultKinds.end());

// Shared by set and clear. The optional fields tell an option that was left out from one given as
// zero: --code 0 is a value, no --code is nullopt. An empty clear_kind means that no kind was
// named.
struct FaultRequest {
    std::string procedure, kind, clear_kind;
    std::optional<std::int64_t> delay_ms, number, code;
    std::optional<std::string> text;
};

int run_fault_set(const Settings& s, const FaultRequest& r) {
    // The values are matched to Fault's members by position. The three numbers have one type here,
    // so a swap among them could compile unnoticed.
    mesdb::Fault f{mesdb::procedure_name(r.procedure), r.kind, r.delay_ms, r.number, r.code, r.text};
    // An empty text means that the fault is acceptable; with any other text nothing is stored.
    if (std::string problem = mesdb::fault_problem(f); !problem.empty()) {
        std::cerr << "messim: " << problem << "\n";
        return kUsage;
    }
    open_store(s)->set_fault(f);
    std::cout << "fault " << r.kind << " set on " << f.procedure << "\n";
    return kOk;
}

int run_fault_clear(const Settings& s, const FaultRequest& r) {
    std::string procedure = mesdb::procedure_name(r.procedure);
    // No kind on the command line becomes nullopt, which clears every kind set on the procedure.
    std::size_t n = open_store(s)->clear_faults(
        procedure, r.clear_kind.empty() ? std::nullopt : std::optional<std::string>(r.clear_kind));
    std::cout << n << " fault(s) cleared on " << procedure << "\n";
    // Clearing nothing still prints "0 fault(s) cleared" but returns kNotFound, so a script can
    // tell the two outcomes apart.
    return n > 0 ? kOk : kNotFound;
}

}  // namespace

void add_fault_command(const CommandLine& line) {
    // Held by pointer because the options write to it and the actions read it after this function
    // has returned.
    auto r = std::make_shared<FaultRequest>();
    const std::string procedure_help =
        std::string(mesdb::kGetUnitInfo) + " or " + mesdb::kSaveResult + " (dbo. optional)";
    CLI::App* fault = add_command_group(
        line.app, "fault", "Inject faults into a procedure; they take effect at the next call, also while serving");

    CLI::App* set = add_command(*fault, "set", "Set a fault (replacing one of the same kind)",
                                {"messim --db mes.db fault set uspGetUnitInfo delay --delay-ms 10000",
                                 "messim --db mes.db fault set uspSaveResult return --code 9 --text 系统繁忙"});
    add_db_option(*set, line.settings);
    set->add_option("procedure", r->procedure, procedure_help)->required();
    set->add_option("kind", r->kind,
                    "delay (--delay-ms), disconnect (after the work, before the answer), error (--number, --text), "
                    "return (--code, --text), malformed (--text, default three double quotes), missing (the call "
                    "gets error 2812)")
        ->required()
        ->check(one_of(kKinds));
    set->add_option("--delay-ms", r->delay_ms,
                    "delay: milliseconds to wait before the answer, 0.." + std::to_string(mesdb::kMaxDelayMs))
        ->type_name("N")
        ->check(whole_number_in(0, mesdb::kMaxDelayMs));
    // The same option under the short name that scripts may use; unlisted.
    set->add_option("--ms", r->delay_ms)->check(whole_number_in(0, mesdb::kMaxDelayMs))->group(kUnlistedOptions);
    // The help text spells out the limits that the check takes from constants, so a change to the
    // constants has to be made in the text too. The same goes for --code.
    set->add_option("--number", r->number,
                    "error: the SQL error number, 13000..2147483647 (as a procedure can raise)")
        ->type_name("N")
        ->check(whole_number_in(mesdb::kMinRaisedError, mesdb::kMaxRaisedError));
    set->add_option("--code", r->code, "return: the @RETURN value, an int (-2147483648..2147483647)")
        ->type_name("N")
        ->check(whole_number_in(mesdb::kMinReturnCode, mesdb::kMaxReturnCode));
    set->add_option("--text", r->text, "error: its text; return: the message; malformed: the whole output text")
        ->type_name("TEXT");
    set->callback([line, r] { line.action = [line, r] { return run_fault_set(line.settings, *r); }; });

    CLI::App* clear = add_command(*fault, "clear", "Clear a procedure's faults (all, or one kind)",
                                  {"messim --db mes.db fault clear uspGetUnitInfo",
                                   "messim --db mes.db fault clear uspGetUnitInfo delay"});
    add_db_option(*clear, line.settings);
    clear->add_option("procedure", r->procedure, procedure_help)->required();
    clear->add_option("kind", r->clear_kind, "Only this kind")->check(one_of(kKinds));
    clear->callback([line, r] { line.action = [line, r] { return run_fault_clear(line.settings, *r); }; });

    CLI::App* list = add_command(*fault, "list", "List the faults that are set", {"messim --db mes.db fault list"});
    add_db_option(*list, line.settings);
    // The command has no arguments beyond the shared settings, so it captures no request.
    list->callback([line] {
        line.action = [line] {
            print_fault_table(std::cout, *open_store(line.settings));
            return static_cast<int>(kOk);
        };
    });
}

}  // namespace messim::cli
