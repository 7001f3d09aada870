#include "mes/unit_info.h"

#include "module/call.h"

namespace qln::mes {

namespace {

Ref get_unit_info(const Call&) {
    PyErr_SetString(PyExc_NotImplementedError, "GetUnitInfo is not built yet");
    throw PyError{};
}

constexpr const char* kParams[] = {"server",        "user",      "password", "database",
                                   "serial_number", "procedure", "employee", "line_name"};

const Signature kGetUnitInfo{"GetUnitInfo", kParams, get_unit_info};

}  // namespace

const Signature& get_unit_info_signature() { return kGetUnitInfo; }

}  // namespace qln::mes
