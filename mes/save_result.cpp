#include "mes/save_result.h"

#include "module/call.h"

namespace qln::mes {

namespace {

Ref save_result(const Call&) {
    PyErr_SetString(PyExc_NotImplementedError, "SaveResult is not built yet");
    throw PyError{};
}

constexpr const char* kParams[] = {"server",    "user",     "password",  "database", "serial_number",
                                   "procedure", "employee", "line_name", "result",   "error_no"};

const Signature kSaveResult{"SaveResult", kParams, save_result};

}  // namespace

const Signature& save_result_signature() { return kSaveResult; }

}  // namespace qln::mes
