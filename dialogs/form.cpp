#include "dialogs/form.h"

#include "module/capi.h"

namespace qln::dialogs {

namespace {

// wx.<name>, read from the module-level `wx` at this moment, so that a host
// that rebinds `wx` is seen at the next use.
Ref wx_name(const Frame& c, const char* wx_attr) { return attr(c.global("wx"), wx_attr); }

struct Row {
    const char* label_attr;
    const char* label;
    const char* field_attr;
};

constexpr Row kRows[] = {
    {"m_staticText7", "产品型号：", "mProductType"},
    {"m_staticText8", "工单号码(MR#)：", "mMRNo"},
    {"m_staticText10", "测试员（姓名）：", "mOPName"},
    {"m_staticText11", "治具编号：", "mSlot"},
};

// wx.<cls>(self, wx.<id_name>, text, wx.DefaultPosition, wx.DefaultSize, 0),
// its names read in the order a designer's call spells them; a null `text`
// stands for wx.EmptyString.
Ref child(const Frame& c, const char* cls, const char* id_name, const char* text) {
    Ref make = wx_name(c, cls);
    Ref id = wx_name(c, id_name);
    Ref value = text != nullptr ? literal(text) : wx_name(c, "EmptyString");
    Ref pos = wx_name(c, "DefaultPosition");
    Ref size = wx_name(c, "DefaultSize");
    return call(make, c[0], id, value, pos, size, integer(0));
}

void add_to_grid(const Frame& c, const Ref& grid, const char* window_attr, bool expand) {
    Ref add_method = attr(grid, "Add");
    Ref window = attr(c[0], window_attr);
    Ref flags = wx_name(c, "ALL");
    if (expand) flags = Ref::steal(PyNumber_Or(flags.get(), wx_name(c, "EXPAND").get()));
    call(add_method, window, integer(0), flags, integer(5));
}

void add_button(const Frame& c, const Ref& row, const char* button_attr) {
    Ref add_method = attr(row, "Add");
    Ref button = attr(c[0], button_attr);
    call(add_method, button, integer(0), wx_name(c, "ALL"), integer(5));
}

// self.<button_attr>.Bind(wx.EVT_BUTTON, self.<handler>): the handler is
// the bound method found on the instance now, so a subclass's override is
// what a click calls.
void bind_click(const Frame& c, const char* button_attr, const char* handler) {
    Ref bind = attr(attr(c[0], button_attr), "Bind");
    Ref event = wx_name(c, "EVT_BUTTON");
    Ref method = attr(c[0], handler);
    call(bind, event, method);
}

// Builds the whole form on the dialog `self`; every step runs unguarded, so
// the first failure leaves with everything made so far left in place.
//
// Python evaluates a call left to right: the callable (an attribute look-up)
// first, then each argument in turn; C++ leaves the order of a call's
// arguments unspecified. So where a statement reads more than one name that
// the host can see being read (the module-level `wx`, an attribute of wx or
// of the dialog, any of which may fail or run code), each is read into a
// local of its own, in Python's order, before the call is made. The bare
// blocks keep those locals to their one statement; the immediately-called
// lambdas do the same for a statement whose result is kept. Folding either
// back into one expression would let the compiler reorder the look-ups, and
// with them which of several failures is raised.
Ref form_init(const Frame& c) {
    PyObject* self = c[0];
    {
        Ref base_init = attr(wx_name(c, "Dialog"), "__init__");
        Ref id = wx_name(c, "ID_ANY");
        Ref title = literal("信息填充");
        Ref pos = wx_name(c, "DefaultPosition");
        Ref size = wx_name(c, "DefaultSize");
        Ref style = wx_name(c, "DEFAULT_DIALOG_STYLE");
        call_kw(base_init.get(), {self, c[1]}, {"id", "title", "pos", "size", "style"},
                {id.get(), title.get(), pos.get(), size.get(), style.get()});
    }
    {
        Ref hints = attr(self, "SetSizeHints");
        Ref min_size = wx_name(c, "DefaultSize");
        Ref max_size = wx_name(c, "DefaultSize");
        call(hints, min_size, max_size);
    }
    // A lambda, not one expression: BoxSizer is read before VERTICAL (see above).
    Ref bSizer2 = [&] {
        Ref make = wx_name(c, "BoxSizer");
        return call(make, wx_name(c, "VERTICAL"));
    }();
    Ref fgSizer1 = call(wx_name(c, "FlexGridSizer"), integer(0), integer(2), integer(0), integer(0));
    call_method(fgSizer1, "AddGrowableCol", integer(1));
    {
        Ref set = attr(fgSizer1, "SetFlexibleDirection");
        call(set, wx_name(c, "BOTH"));
    }
    {
        Ref set = attr(fgSizer1, "SetNonFlexibleGrowMode");
        call(set, wx_name(c, "FLEX_GROWMODE_SPECIFIED"));
    }

    for (const Row& row : kRows) {
        set_attr(self, row.label_attr, child(c, "StaticText", "ID_ANY", row.label));
        call_method(attr(self, row.label_attr), "Wrap", integer(-1));
        add_to_grid(c, fgSizer1, row.label_attr, false);
        set_attr(self, row.field_attr, child(c, "TextCtrl", "ID_ANY", nullptr));
        add_to_grid(c, fgSizer1, row.field_attr, true);
    }

    {
        Ref add_method = attr(bSizer2, "Add");
        call(add_method, fgSizer1, integer(1), wx_name(c, "EXPAND"), integer(5));
    }
    // Likewise: BoxSizer before HORIZONTAL.
    Ref bSizer3 = [&] {
        Ref make = wx_name(c, "BoxSizer");
        return call(make, wx_name(c, "HORIZONTAL"));
    }();

    set_attr(self, "m_button3", child(c, "Button", "ID_ANY", "重填"));
    add_button(c, bSizer3, "m_button3");
    set_attr(self, "m_button4", child(c, "Button", "ID_ANY", "确定"));
    call_method(attr(self, "m_button4"), "SetDefault");
    add_button(c, bSizer3, "m_button4");
    set_attr(self, "m_button5", child(c, "Button", "ID_CANCEL", "取消"));
    add_button(c, bSizer3, "m_button5");

    {
        Ref add_method = attr(bSizer2, "Add");
        call(add_method, bSizer3, integer(0), wx_name(c, "EXPAND"), integer(5));
    }

    call_method(self, "SetSizer", bSizer2);
    call_method(self, "Layout");
    call_method(bSizer2, "Fit", self);
    {
        Ref centre = attr(self, "Centre");
        call(centre, wx_name(c, "BOTH"));
    }

    bind_click(c, "m_button3", "OnRefill");
    bind_click(c, "m_button4", "OnOK");
    return none();
}

Ref form_del(const Frame&) { return none(); }

// The click goes on to wx's own handling, as if nothing were bound.
Ref pass_click_on(const Frame& c) {
    call_method(c[1], "Skip");
    return none();
}

constexpr const char* kSelf[] = {"self"};
constexpr const char* kSelfParent[] = {"self", "parent"};
constexpr const char* kSelfEvent[] = {"self", "event"};

const Signature kMethods[] = {
    {"UIDesignOtherInfoDialog.__init__", kSelfParent, form_init},
    {"UIDesignOtherInfoDialog.__del__", kSelf, form_del},
    {"UIDesignOtherInfoDialog.OnRefill", kSelfEvent, pass_click_on},
    {"UIDesignOtherInfoDialog.OnOK", kSelfEvent, pass_click_on},
};

}  // namespace

std::span<const Signature> form_methods() { return kMethods; }

}  // namespace qln::dialogs
