#include "dialogs/info_dialog.h"

#include "module/capi.h"

namespace qln::dialogs {

namespace {

constexpr const char* kEmptyName = "测试员名字不能为空！";

// The field and the record attribute it shows, in the order the fields are
// filled or emptied.
struct Shown {
    const char* field;
    const char* record_attr;
};
constexpr Shown kFillOrder[] = {
    {"mSlot", "Slot"},
    {"mProductType", "ProductType"},
    {"mMRNo", "MRNo"},
    {"mOPName", "OPName"},
};

// Builds the form, reads the record from info.cfg and shows it. A failure
// while reading the record leaves the built form in place.
Ref dialog_init(const Frame& c) {
    PyObject* self = c[0];
    call(attr(c.global("UIDesignOtherInfoDialog"), "__init__"), self, c[1]);
    set_attr(self, "OtherInfo", call(c.global("MESInfo")));
    call_method(self, "OnRefill", none());
    return none();
}

// A true event (a click) empties the fields; a false one (None, as the
// constructor and the host pass) loads them from the record as it is now.
Ref dialog_refill(const Frame& c) {
    PyObject* self = c[0];
    if (truth(c[1])) {
        for (const Shown& s : kFillOrder) {
            Ref set_value = attr(attr(self, s.field), "SetValue");
            call(set_value, literal(""));
        }
    } else {
        for (const Shown& s : kFillOrder) {
            Ref set_value = attr(attr(self, s.field), "SetValue");
            Ref value = attr(attr(self, "OtherInfo"), s.record_attr);
            call(set_value, value);
        }
    }
    return none();
}

Ref stripped_value(PyObject* self, const char* field) {
    return call_method(call_method(attr(self, field), "GetValue"), "strip");
}

// Refuses a blank tester's name (the dialog stays open, nothing changes);
// otherwise stores the four stripped values into the record, in memory
// only, and ends the modal loop with wx.ID_OK.
Ref dialog_ok(const Frame& c) {
    PyObject* self = c[0];
    Ref opname = stripped_value(self, "mOPName");
    if (check(PyObject_RichCompareBool(opname.get(), literal("").get(), Py_EQ))) {
        Ref error = attr(c.global("_MB"), "Error");
        call(error, literal(kEmptyName));
        return none();
    }
    Ref pt = stripped_value(self, "mProductType");
    Ref mrno = stripped_value(self, "mMRNo");
    Ref slot = stripped_value(self, "mSlot");
    Ref oi = attr(self, "OtherInfo");
    set_attr(oi, "ProductType", pt);
    set_attr(oi, "MRNo", mrno);
    set_attr(oi, "Slot", slot);
    set_attr(oi, "OPName", opname);
    Ref end_modal = attr(self, "EndModal");
    call(end_modal, attr(c.global("wx"), "ID_OK"));
    return none();
}

constexpr const char* kSelfParent[] = {"self", "parent"};
constexpr const char* kSelfEvent[] = {"self", "event"};

const Signature kMethods[] = {
    {"MESInfoDialog.__init__", kSelfParent, dialog_init},
    {"MESInfoDialog.OnRefill", kSelfEvent, dialog_refill},
    {"MESInfoDialog.OnOK", kSelfEvent, dialog_ok},
};

}  // namespace

std::span<const Signature> info_dialog_methods() { return kMethods; }

}  // namespace qln::dialogs
