#include "dialogs/form.h"

#include "module/call.h"

namespace qln::dialogs {

namespace {

Ref not_built(const Call&) {
    PyErr_SetString(PyExc_NotImplementedError, "UIDesignOtherInfoDialog is not built yet");
    throw PyError{};
}

constexpr const char* kSelf[] = {"self"};
constexpr const char* kSelfParent[] = {"self", "parent"};
constexpr const char* kSelfEvent[] = {"self", "event"};

const Signature kMethods[] = {
    {"UIDesignOtherInfoDialog.__init__", kSelfParent, not_built},
    {"UIDesignOtherInfoDialog.__del__", kSelf, not_built},
    {"UIDesignOtherInfoDialog.OnRefill", kSelfEvent, not_built},
    {"UIDesignOtherInfoDialog.OnOK", kSelfEvent, not_built},
};

}  // namespace

std::span<const Signature> form_methods() { return kMethods; }

}  // namespace qln::dialogs
