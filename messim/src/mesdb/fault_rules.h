// What makes a fault complete, shared by the command line and the scenario
// files: the procedure's name as a user writes it, and the values each kind
// of fault needs.
#pragma once

#include <string>

#include "mesdb/store.h"

namespace messim::mesdb {

// A procedure name as a user writes it, with or without "dbo.", in any
// case, as the procedure is named ("uspGetUnitInfo"); other names unchanged.
std::string procedure_name(std::string name);

// What is wrong with `fault`, or empty when it can be set: an unknown
// procedure or kind, a delay without delay_ms, an error without number, a
// return without code, a value out of range.
std::string fault_problem(const Fault& fault);

}  // namespace messim::mesdb
