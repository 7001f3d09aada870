/*
 * Decides whether a fault may be set and words the reason when it may not. Procedure names are
 * matched loosely and turned into their one fixed spelling, while kinds must match exactly.
 * fault_problem applies these checks in turn and returns the first problem it meets.
 */
#include "mesdb/fault_rules.h"

#include <algorithm>

#include "text/compare.h"

namespace messim::mesdb {
namespace {

// "delay, disconnect, ..., malformed or missing"
std::string kind_list() {
    std::string out;
    for (std::size_t i = 0; i < kFaultKinds.size(); ++i) {
        // With six kinds, the first gets no separator, the next four a comma and the last " or ".
        out += i == 0 ? "" : i + 1 == kFaultKinds.size() ? " or " : ", ";
        out += kFaultKinds[i];
    }
    return out;
}

}  // namespace

bool is_fault_kind(std::string_view kind) {
    // Comparing with a string_view compares the characters, not the pointers in kFaultKinds.
    return std::find(kFaultKinds.begin(), kFaultKinds.end(), kind) != kFaultKinds.end();
}

// The pointer returned is to the constant, not into `name`, so it gives the fixed spelling and
// outlives the argument.
const char* known_procedure(std::string_view name) {
    for (const char* known : {kGetUnitInfo, kSaveResult}) {
        if (text::same_text(name, known)) return known;
    }
    return nullptr;
}

bool is_procedure_name(std::string_view name) { return known_procedure(name) != nullptr; }

std::string procedure_name(std::string name) {
    // "DBO.uspsaveresult" loses its prefix and then gets its fixed spelling. A bare "dbo." is too
    // short and stays as it is.
    if (name.size() > 4 && text::iequals(std::string_view(name).substr(0, 4), "dbo.")) name = name.substr(4);
    if (const char* known = known_procedure(name)) return known;
    return name;
}

// Doesn't strip "dbo."; procedure_name does that beforehand. Ranges are checked for whatever
// number is present, even one the kind doesn't need: a delay_ms of 600001 is refused on a
// "missing" fault too.
std::string fault_problem(const Fault& f) {
    if (!is_procedure_name(f.procedure)) return "no such procedure: " + f.procedure;
    if (!is_fault_kind(f.kind)) return "no such fault kind: " + f.kind + " (" + kind_list() + ")";
    if (f.kind == "delay" && !f.delay_ms) return "a delay needs its milliseconds (delay_ms, --delay-ms)";
    if (f.delay_ms && (*f.delay_ms < 0 || *f.delay_ms > kMaxDelayMs)) {
        return "a delay is 0 to " + std::to_string(kMaxDelayMs) + " milliseconds";
    }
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
