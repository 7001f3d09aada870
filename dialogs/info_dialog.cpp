#include "dialogs/info_dialog.h"

#include "module/call.h"

namespace qln::dialogs {

namespace {

Ref not_built(const Call&) {
    PyErr_SetString(PyExc_NotImplementedError, "MESInfoDialog is not built yet");
    throw PyError{};
}

constexpr const char* kSelfParent[] = {"self", "parent"};
constexpr const char* kSelfEvent[] = {"self", "event"};

const Signature kMethods[] = {
    {"MESInfoDialog.__init__", kSelfParent, not_built},
    {"MESInfoDialog.OnRefill", kSelfEvent, not_built},
    {"MESInfoDialog.OnOK", kSelfEvent, not_built},
};

}  // namespace

std::span<const Signature> info_dialog_methods() { return kMethods; }

}  // namespace qln::dialogs
