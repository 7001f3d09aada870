#include "mesdb/fault_rules.h"

#include "sql/token.h"

namespace messim::mesdb {

std::string procedure_name(std::string name) {
    if (name.size() > 4 && sql::iequals(std::string_view(name).substr(0, 4), "dbo.")) name = name.substr(4);
    for (const char* known : {"uspGetUnitInfo", "uspSaveResult"}) {
        if (sql::iequals(name, known)) return known;
    }
    return name;
}

std::string fault_problem(const Fault& f) {
    if (!is_procedure_name(f.procedure)) return "no such procedure: " + f.procedure;
    if (!is_fault_kind(f.kind)) {
        return "no such fault kind: " + f.kind + " (delay, disconnect, error, return, malformed or missing)";
    }
    if (f.kind == "delay" && !f.delay_ms) return "a delay needs its milliseconds (delay_ms, --ms)";
    if (f.delay_ms && (*f.delay_ms < 0 || *f.delay_ms > 600000)) return "a delay is 0 to 600000 milliseconds";
    if (f.kind == "error" && !f.number) return "an error needs its number (number, --number)";
    if (f.number && (*f.number < kMinRaisedError || *f.number > kMaxRaisedError)) {
        return "an error number is " + std::to_string(kMinRaisedError) + ".." + std::to_string(kMaxRaisedError);
    }
    if (f.kind == "return" && !f.code) return "a return needs its code (code, --code)";
    if (f.code && (*f.code < kMinReturnCode || *f.code > kMaxReturnCode)) {
        return "a return code is an int (" + std::to_string(kMinReturnCode) + ".." + std::to_string(kMaxReturnCode) +
               ")";
    }
    return "";
}

}  // namespace messim::mesdb
