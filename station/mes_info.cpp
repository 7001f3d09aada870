#include "station/mes_info.h"

#include "module/call.h"

namespace qln::station {

namespace {

Ref not_built(const Call&) {
    PyErr_SetString(PyExc_NotImplementedError, "MESInfo is not built yet");
    throw PyError{};
}

constexpr const char* kSelf[] = {"self"};

const Signature kMethods[] = {
    {"MESInfo.__init__", kSelf, not_built},
    {"MESInfo.Save", kSelf, not_built},
};

}  // namespace

std::span<const Signature> mes_info_methods() { return kMethods; }

}  // namespace qln::station
