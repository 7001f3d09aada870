"""UIDesignOtherInfoDialog, the form: what it builds, in real wx windows, and
the order in which it builds it, call by call."""

import pytest

from recording import Instance, Log, Name, Thing, Wx

WIDGETS = [
    # (attribute, wx class, label or value)
    ("m_staticText7", "StaticText", "产品型号："),
    ("mProductType", "TextCtrl", ""),
    ("m_staticText8", "StaticText", "工单号码(MR#)："),
    ("mMRNo", "TextCtrl", ""),
    ("m_staticText10", "StaticText", "测试员（姓名）："),
    ("mOPName", "TextCtrl", ""),
    ("m_staticText11", "StaticText", "治具编号："),
    ("mSlot", "TextCtrl", ""),
    ("m_button3", "Button", "重填"),
    ("m_button4", "Button", "确定"),
    ("m_button5", "Button", "取消"),
]
GRID = [name for name, _, _ in WIDGETS[:8]]
BUTTONS = ["m_button3", "m_button4", "m_button5"]


@pytest.fixture
def form(qln, wx_app, destroy):
    dialog = qln.UIDesignOtherInfoDialog(None)
    destroy(dialog)
    return dialog


# --- the construction, call by call ------------------------------------------


def expected_construction(s, parent):
    w = {name: Name(f"wx.{name}") for name in Wx.CONSTANTS}
    dp, ds = w["DefaultPosition"], w["DefaultSize"]
    log = Log()
    log.add("wx.Dialog.__init__", (s, parent),
            {"id": w["ID_ANY"], "title": "信息填充", "pos": dp, "size": ds, "style": w["DEFAULT_DIALOG_STYLE"]})
    log.add("self.SetSizeHints", (ds, ds))
    log.add("wx.BoxSizer", (w["VERTICAL"],))
    log.add("wx.FlexGridSizer", (0, 2, 0, 0))
    grid = Thing(log, "FlexGridSizer#1")
    log.add("FlexGridSizer#1.AddGrowableCol", (1,))
    log.add("FlexGridSizer#1.SetFlexibleDirection", (w["BOTH"],))
    log.add("FlexGridSizer#1.SetNonFlexibleGrowMode", (w["FLEX_GROWMODE_SPECIFIED"],))
    for row in range(4):
        (label, _, text), (field, _, _) = WIDGETS[2 * row], WIDGETS[2 * row + 1]
        log.add("wx.StaticText", (s, w["ID_ANY"], text, dp, ds, 0))
        log.add("set", (f"self.{label}", Thing(log, f"StaticText#{row + 1}")))
        log.add(f"self.{label}.Wrap", (-1,))
        log.add("FlexGridSizer#1.Add", (Thing(log, f"self.{label}"), 0, w["ALL"], 5))
        log.add("wx.TextCtrl", (s, w["ID_ANY"], w["EmptyString"], dp, ds, 0))
        log.add("set", (f"self.{field}", Thing(log, f"TextCtrl#{row + 1}")))
        log.add("FlexGridSizer#1.Add", (Thing(log, f"self.{field}"), 0, Name("wx.ALL|wx.EXPAND"), 5))
    log.add("BoxSizer#1.Add", (grid, 1, w["EXPAND"], 5))
    log.add("wx.BoxSizer", (w["HORIZONTAL"],))
    for number, (button, _, text) in enumerate(WIDGETS[8:], start=1):
        log.add("wx.Button", (s, w["ID_CANCEL" if button == "m_button5" else "ID_ANY"], text, dp, ds, 0))
        log.add("set", (f"self.{button}", Thing(log, f"Button#{number}")))
        if button == "m_button4":
            log.add("self.m_button4.SetDefault")
        log.add("BoxSizer#2.Add", (Thing(log, f"self.{button}"), 0, w["ALL"], 5))
    log.add("BoxSizer#1.Add", (Thing(log, "BoxSizer#2"), 0, w["EXPAND"], 5))
    log.add("self.SetSizer", (Thing(log, "BoxSizer#1"),))
    log.add("self.Layout")
    log.add("BoxSizer#1.Fit", (s,))
    log.add("self.Centre", (w["BOTH"],))
    log.add("self.m_button3.Bind", (w["EVT_BUTTON"], "self.OnRefill"))
    log.add("self.m_button4.Bind", (w["EVT_BUTTON"], "self.OnOK"))
    return log


def test_construction_runs_its_steps_in_order_with_the_exact_arguments(qln, monkeypatch):
    log = Log()
    monkeypatch.setattr(qln, "wx", Wx(log))
    s = Instance(log)
    object.__setattr__(s, "OnRefill", "self.OnRefill")
    object.__setattr__(s, "OnOK", "self.OnOK")
    parent = Name("parent")
    assert vars(qln.UIDesignOtherInfoDialog)["__init__"](s, parent) is None
    assert log == expected_construction(s, parent)
    # Every integer is a plain int, never a bool or a wx constant.
    assert all(type(a) is int for _, args, _ in log for a in args if isinstance(a, int))


@pytest.mark.parametrize("handler", ["OnRefill", "OnOK"])
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_the_form_handlers_only_pass_the_event_on(qln, handler, by_keyword):
    log = Log()
    event = Thing(log, "event", returns={"Skip": "dropped"})
    method = vars(qln.UIDesignOtherInfoDialog)[handler]
    s = Instance(log)
    result = method(s, event=event) if by_keyword else method(s, event)
    assert result is None
    assert log == [("event.Skip", (), [])]


@pytest.mark.parametrize("handler", ["OnRefill", "OnOK"])
def test_a_handler_lets_the_events_failure_out_unchanged(qln, handler):
    method = vars(qln.UIDesignOtherInfoDialog)[handler]
    with pytest.raises(AttributeError, match="Skip"):
        method(Instance(Log()), object())
    problem = LookupError("from Skip")

    class Event:
        def Skip(self):
            raise problem

    with pytest.raises(LookupError) as caught:
        method(Instance(Log()), Event())
    assert caught.value is problem


def test_del_does_nothing(qln):
    log = Log()
    assert vars(qln.UIDesignOtherInfoDialog)["__del__"](Instance(log)) is None
    assert log == []


# --- the form in real windows ----------------------------------------------------


@pytest.mark.parametrize("make", [lambda cls: cls(None), lambda cls: cls(parent=None)],
                         ids=["positional", "keyword"])
def test_a_new_form_is_a_hidden_top_level_dialog_with_its_eleven_widgets(qln, wx_app, destroy, make):
    import wx

    form = make(qln.UIDesignOtherInfoDialog)
    destroy(form)
    assert isinstance(form, wx.Dialog)
    assert form.GetParent() is None and form.IsTopLevel()
    assert form.GetTitle() == "信息填充"
    assert not form.IsShown()
    assert form.GetWindowStyleFlag() & wx.DEFAULT_DIALOG_STYLE == wx.DEFAULT_DIALOG_STYLE
    assert list(vars(form)) == [name for name, _, _ in WIDGETS]
    assert list(form.GetChildren()) == [getattr(form, name) for name, _, _ in WIDGETS]
    for name, cls, text in WIDGETS:
        widget = getattr(form, name)
        assert type(widget) is getattr(wx, cls), name
        assert widget.GetParent() is form
        assert (widget.GetValue() if cls == "TextCtrl" else widget.GetLabel()) == text, name
    for field in ["mProductType", "mMRNo", "mOPName", "mSlot"]:
        assert getattr(form, field).IsSingleLine()


def test_only_the_cancel_button_carries_a_standard_id_and_ok_is_the_default(form):
    import wx

    assert form.m_button5.GetId() == wx.ID_CANCEL
    for name, _, _ in WIDGETS[:-1]:
        assert getattr(form, name).GetId() not in (wx.ID_OK, wx.ID_CANCEL), name
    assert form.m_button4.GetId() != wx.ID_OK
    assert form.GetDefaultItem() is form.m_button4


def sizer_items(sizer):
    return [(item.GetWindow() or item.GetSizer(), item.GetProportion(), item.GetFlag(), item.GetBorder())
            for item in sizer.GetChildren()]


def test_the_sizer_tree(form):
    import wx

    top = form.GetSizer()
    assert type(top) is wx.BoxSizer and top.GetOrientation() == wx.VERTICAL
    (grid, p1, f1, b1), (row, p2, f2, b2) = sizer_items(top)
    assert (p1, f1, b1, p2, f2, b2) == (1, wx.EXPAND, 5, 0, wx.EXPAND, 5)

    assert type(grid) is wx.FlexGridSizer
    assert (grid.GetRows(), grid.GetCols(), grid.GetVGap(), grid.GetHGap()) == (0, 2, 0, 0)
    assert grid.IsColGrowable(1) and not grid.IsColGrowable(0)
    assert not any(grid.IsRowGrowable(r) for r in range(4))
    assert grid.GetFlexibleDirection() == wx.BOTH
    assert grid.GetNonFlexibleGrowMode() == wx.FLEX_GROWMODE_SPECIFIED
    assert sizer_items(grid) == [
        (getattr(form, name), 0, wx.ALL | wx.EXPAND if name in GRID[1::2] else wx.ALL, 5) for name in GRID]

    assert type(row) is wx.BoxSizer and row.GetOrientation() == wx.HORIZONTAL
    assert sizer_items(row) == [(getattr(form, name), 0, wx.ALL, 5) for name in BUTTONS]


def test_the_form_takes_the_size_its_sizer_fits_and_sits_in_the_middle_of_the_screen(form):
    import wx

    fitted = form.GetSizer().ComputeFittingWindowSize(form)
    assert form.GetSize() == fitted
    assert form.GetSize() != wx.DefaultSize and fitted.width > 0 and fitted.height > 0
    area = wx.Display(max(wx.Display.GetFromWindow(form), 0)).GetClientArea()
    size = form.GetSize()
    assert form.GetPosition() == wx.Point(area.x + (area.width - size.width) // 2,
                                          area.y + (area.height - size.height) // 2)


def test_fields_fill_their_cells_labels_keep_their_size_buttons_sit_left(form):
    # The layout's result, seen after the dialog grew wider than it needs;
    # the 5s are the items' borders.
    form.SetSize(form.GetSize().width + 120, form.GetSize().height)
    form.Layout()
    for label, field in zip(GRID[0::2], GRID[1::2]):
        label, field = getattr(form, label), getattr(form, field)
        assert label.GetSize() == label.GetBestSize()
        assert field.GetRect().right == form.GetClientSize().width - 1 - 5
    xs = [getattr(form, name).GetPosition().x for name in BUTTONS]
    assert xs[0] == 5 and xs == sorted(xs)
    assert all(getattr(form, name).GetSize() == getattr(form, name).GetBestSize() for name in BUTTONS)


@pytest.mark.parametrize("make, given", [
    (lambda cls: cls(), "1 given"),
    (lambda cls: cls(None, None), "3 given"),
    (lambda cls: cls(None, title="x"), "unexpected keyword argument 'title'"),
])
def test_wrong_arguments_are_refused_before_any_step(qln, wx_app, make, given):
    import wx

    before = len(wx.GetTopLevelWindows())
    with pytest.raises(TypeError, match=given):
        make(qln.UIDesignOtherInfoDialog)
    assert len(wx.GetTopLevelWindows()) == before


def test_a_failing_step_leaves_what_was_built_in_place(qln, wx_app, destroy, monkeypatch):
    import types

    import wx

    without_button = types.ModuleType("wx")
    without_button.__dict__.update({k: v for k, v in vars(wx).items() if k != "Button"})
    monkeypatch.setattr(qln, "wx", without_button)
    seen = {}

    class Probe(qln.UIDesignOtherInfoDialog):
        def __init__(self, parent):
            seen["dialog"] = self
            qln.UIDesignOtherInfoDialog.__init__(self, parent)

    with pytest.raises(AttributeError, match="Button"):
        Probe(None)
    dialog = seen["dialog"]
    destroy(dialog)
    assert list(vars(dialog)) == GRID
    assert list(dialog.GetChildren()) == [getattr(dialog, name) for name in GRID]
    assert dialog.GetSizer() is None


# --- clicks in a real modal loop ---------------------------------------------------


class Spy:
    """Bound on the dialog itself: sees a button's click only when the
    button's own handler let it go on (Skip), and lets it go on too."""

    def __init__(self, dialog):
        self.sources = []
        dialog.Bind(__import__("wx").EVT_BUTTON, self)

    def __call__(self, event):
        self.sources.append(event.GetEventObject())
        event.Skip()


def test_refill_and_ok_clicks_go_on_past_the_form_and_cancel_ends_the_loop(form, operator):
    import wx

    spy = Spy(form)

    def script():
        yield from operator.click(form.m_button3)
        yield lambda: len(spy.sources) == 1
        yield from operator.click(form.m_button4)
        yield lambda: len(spy.sources) == 2
        yield from operator.click(form.m_button5)

    assert operator.run_modal(form, script) == wx.ID_CANCEL
    assert spy.sources == [form.m_button3, form.m_button4, form.m_button5]
    assert all(getattr(form, name).GetValue() == "" for name in GRID[1::2])


class Overrides:
    """Handlers of a subclass that write each call down and don't let the event go on."""

    def OnRefill(self, event):
        self.calls.append(("OnRefill", event.GetEventObject()))

    def OnOK(self, event):
        self.calls.append(("OnOK", event.GetEventObject()))


def test_clicks_call_a_subclasses_handlers_as_found_on_the_instance_at_construction(qln, wx_app, destroy,
                                                                                   operator):
    import wx

    class Form(Overrides, qln.UIDesignOtherInfoDialog):
        def __init__(self, parent):
            self.calls = []
            # Found on the instance: this one wins over the class's.
            self.OnRefill = lambda event: self.calls.append(("instance OnRefill", event.GetEventObject()))
            qln.UIDesignOtherInfoDialog.__init__(self, parent)

    form = Form(None)
    destroy(form)
    spy = Spy(form)
    # Rebinding after construction changes nothing for clicks.
    form.OnOK = lambda event: form.calls.append(("rebound", None))

    def script():
        yield from operator.click(form.m_button4)
        yield lambda: len(form.calls) == 1
        yield from operator.click(form.m_button3)
        yield lambda: len(form.calls) == 2
        yield from operator.click(form.m_button5)

    assert operator.run_modal(form, script) == wx.ID_CANCEL
    assert form.calls == [("OnOK", form.m_button4), ("instance OnRefill", form.m_button3)]
    assert spy.sources == [form.m_button5]


def test_the_bindings_sit_on_the_buttons_themselves_for_any_id(qln, wx_app, destroy):
    import wx

    class Form(Overrides, qln.UIDesignOtherInfoDialog):
        pass

    form = Form(None)
    form.calls = []
    destroy(form)
    for button in (form.m_button3, form.m_button4):
        # Processed by the dialog alone: a binding on the dialog would see it.
        event = wx.CommandEvent(wx.wxEVT_BUTTON, button.GetId())
        event.SetEventObject(button)
        form.GetEventHandler().ProcessEvent(event)
        # Processed by the button with another id: only an id-free binding on it sees it.
        event = wx.CommandEvent(wx.wxEVT_BUTTON, wx.ID_HIGHEST + 7)
        event.SetEventObject(button)
        button.GetEventHandler().ProcessEvent(event)
    assert form.calls == [("OnRefill", form.m_button3), ("OnOK", form.m_button4)]


def test_del_by_hand_leaves_the_dialog_usable(form, operator):
    import wx

    assert form.__del__() is None
    form.mOPName.SetValue("still here")

    def script():
        yield from operator.click(form.m_button5)

    assert operator.run_modal(form, script) == wx.ID_CANCEL
    assert form.mOPName.GetValue() == "still here"
