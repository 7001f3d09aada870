"""MESInfoDialog: the form filled from the station record, Refill, the
tester's-name check and acceptance, in a real modal loop; and its three
methods call by call."""

import configparser
import shutil
import subprocess
import sys

import pytest

from dialog_support import AS_READ, FIELDS, INFO, RECORD, fields, record, write_info
from recording import Instance, Log, Name, Thing, Wx

EMPTY_NAME = "测试员名字不能为空！"


@pytest.fixture
def open_dialog(qln, wx_app, destroy, station, mb):
    """MESInfoDialog(None) on a station whose info.cfg holds INFO, with the
    error messages recorded."""
    write_info(station, INFO)

    def make():
        dialog = qln.MESInfoDialog(None)
        destroy(dialog)
        return dialog

    return make


# --- the three methods, call by call --------------------------------------------


class Record:
    """A station record whose attribute reads and writes are logged."""

    def __init__(self, log, **values):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_values", values)

    def __getattr__(self, attr):
        self._log.add("get", (f"record.{attr}",))
        return self._values[attr]

    def __setattr__(self, attr, value):
        self._log.add("set", (f"record.{attr}", value))


class DialogSelf(Instance):
    """`self` of MESInfoDialog's methods: fields answering GetValue, a logged
    OtherInfo that is read anew at every use."""

    def __init__(self, log, values=None, record=None):
        super().__init__(log)
        for f in FIELDS:
            object.__setattr__(self, f, Thing(log, f"self.{f}", returns={"GetValue": (values or {}).get(f)}))
        object.__setattr__(self, "_record", record)

    @property
    def OtherInfo(self):
        self._log.add("get", ("self.OtherInfo",))
        return self._record


def test_construction_builds_the_form_makes_the_record_and_shows_it(qln, monkeypatch):
    log = Log()

    class Form:
        def __init__(*args, **kwargs):  # the plain function, as the class holds it
            log.add("UIDesignOtherInfoDialog.__init__", args, kwargs)

    made = Name("record")
    monkeypatch.setattr(qln, "UIDesignOtherInfoDialog", Form)
    monkeypatch.setattr(qln, "MESInfo", lambda *a, **k: log.add("MESInfo", a, k) or made)
    s, parent = Instance(log, kept=["OtherInfo"]), Name("parent")
    assert vars(qln.MESInfoDialog)["__init__"](s, parent) is None
    assert log == [("UIDesignOtherInfoDialog.__init__", (s, parent), []), ("MESInfo", (), []),
                   ("set", ("self.OtherInfo", made), []), ("self.OnRefill", (None,), [])]


@pytest.mark.parametrize("event", [None, False, 0, ""])
def test_refill_with_a_false_event_loads_the_fields_from_the_record_as_it_is_now(qln, event):
    log = Log()
    rec = Record(log, Slot="S", ProductType="P", MRNo="M", OPName="O")
    assert vars(qln.MESInfoDialog)["OnRefill"](DialogSelf(log, record=rec), event) is None
    expected = Log()
    for field, attr, value in [("mSlot", "Slot", "S"), ("mProductType", "ProductType", "P"),
                               ("mMRNo", "MRNo", "M"), ("mOPName", "OPName", "O")]:
        expected.add("get", ("self.OtherInfo",))
        expected.add("get", (f"record.{attr}",))
        expected.add(f"self.{field}.SetValue", (value,))
    assert log == expected


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_refill_with_a_true_event_empties_the_fields_and_leaves_the_record_alone(qln, by_keyword):
    log = Log()
    s, event = DialogSelf(log, record=Record(log)), Thing(log, "event")
    refill = vars(qln.MESInfoDialog)["OnRefill"]
    assert (refill(s, event=event) if by_keyword else refill(s, event)) is None
    assert log == [(f"self.{f}.SetValue", ("",), []) for f in ["mSlot", "mProductType", "mMRNo", "mOPName"]]


def test_ok_stores_the_stripped_values_in_order_and_ends_with_id_ok(qln, monkeypatch, mb):
    log = Log()
    monkeypatch.setattr(qln, "wx", Wx(log))
    values = {"mOPName": " 张三\u3000", "mProductType": "\tQL 7 ", "mMRNo": "MR1\n", "mSlot": " "}
    s = DialogSelf(log, values, Record(log))
    assert vars(qln.MESInfoDialog)["OnOK"](s, Thing(log, "event")) is None
    expected = Log()
    for f in ["mOPName", "mProductType", "mMRNo", "mSlot"]:
        expected.add(f"self.{f}.GetValue")
    expected.add("get", ("self.OtherInfo",))
    for attr, value in [("ProductType", "QL 7"), ("MRNo", "MR1"), ("Slot", ""), ("OPName", "张三")]:
        expected.add("set", (f"record.{attr}", value))
    expected.add("self.EndModal", (Name("wx.ID_OK"),))
    assert log == expected
    assert mb.errors == []


@pytest.mark.parametrize("name", ["", " ", "\u3000", " \t\u3000\r\n "],
                         ids=["empty", "blank", "ideographic space", "mixed white space"])
def test_ok_refuses_a_blank_tester_name_and_changes_nothing(qln, monkeypatch, mb, name):
    log = Log()
    monkeypatch.setattr(qln, "wx", Wx(log))
    s = DialogSelf(log, {"mOPName": name, "mProductType": "P"}, Record(log))
    assert vars(qln.MESInfoDialog)["OnOK"](s, None) is None
    assert log == [("self.mOPName.GetValue", (), [])]
    assert mb.errors == [EMPTY_NAME]


def test_a_failing_message_box_leaves_ok_before_anything_changes(qln, monkeypatch):
    log = Log()
    problem = RuntimeError("no display for the message")

    class Failing:
        def Error(self, message):
            raise problem

    monkeypatch.setattr(qln, "_MB", Failing())
    with pytest.raises(RuntimeError) as caught:
        vars(qln.MESInfoDialog)["OnOK"](DialogSelf(log, {"mOPName": " "}, Record(log)), None)
    assert caught.value is problem
    assert log == [("self.mOPName.GetValue", (), [])]


# --- the dialog in real windows -------------------------------------------------


def test_the_dialog_opens_with_the_records_values(open_dialog):
    dialog = open_dialog()
    assert fields(dialog) == AS_READ == record(dialog)
    assert not dialog.IsShown()


def test_a_station_without_info_cfg_opens_with_empty_fields(qln, wx_app, destroy, station):
    dialog = qln.MESInfoDialog(None)
    destroy(dialog)
    assert fields(dialog) == dict.fromkeys(RECORD.values(), "")
    assert not (station / "info.cfg").exists()


@pytest.mark.parametrize("typed, stored", [
    ({"mProductType": "  QL-9 ", "mMRNo": "\tMR 77 ", "mOPName": " 李 四 ", "mSlot": " 12\n"},
     {"ProductType": "QL-9", "MRNo": "MR 77", "OPName": "李 四", "Slot": "12"}),
    ({"mProductType": "", "mMRNo": "  ", "mOPName": "\u3000王五\u3000", "mSlot": "\u3000"},
     {"ProductType": "", "MRNo": "", "OPName": "王五", "Slot": ""}),
], ids=["surrounding white space", "only a tester's name"])
def test_ok_takes_the_stripped_entries_into_the_record_and_not_yet_into_info_cfg(
        open_dialog, operator, mb, station, typed, stored):
    import wx

    dialog = open_dialog()

    def script():
        for field, text in typed.items():
            getattr(dialog, field).SetValue(text)
        yield from operator.click(dialog.m_button4)

    assert operator.run_modal(dialog, script) == wx.ID_OK
    assert record(dialog) == stored
    assert mb.errors == []
    assert (station / "info.cfg").read_text() == INFO
    dialog.OtherInfo.Save()

    saved = configparser.ConfigParser()
    saved.read(station / "info.cfg")
    assert {k: saved.get("Sec", k.lower()) for k in stored} == stored


def test_ok_with_a_typed_name_through_the_keyboard(open_dialog, operator, mb):
    import wx

    dialog = open_dialog()

    def script():
        dialog.mOPName.SetValue("")
        yield from operator.click(dialog.mOPName)
        operator.sim.Text(b"  Zhao Liu  ")
        yield lambda: dialog.mOPName.GetValue() == "  Zhao Liu  "
        yield from operator.click(dialog.m_button4)

    assert operator.run_modal(dialog, script) == wx.ID_OK
    assert dialog.OtherInfo.OPName == "Zhao Liu"


def test_return_in_a_field_presses_the_default_ok_button(open_dialog, operator, mb):
    import wx

    dialog = open_dialog()

    def script():
        dialog.mSlot.SetValue(" 8 ")
        yield from operator.click(dialog.mSlot)
        yield lambda: dialog.mSlot.HasFocus()
        rect = dialog.mSlot.GetScreenRect()
        yield from operator.press_return_in(rect.x + rect.width // 2, rect.y + rect.height // 2)

    assert operator.run_modal(dialog, script) == wx.ID_OK
    assert record(dialog) == dict(AS_READ, Slot="8")


@pytest.mark.parametrize("name", ["", "   ", "\u3000\u3000", " \u3000\t"],
                         ids=["empty", "blank", "ideographic spaces", "mixed"])
def test_ok_with_a_blank_name_shows_the_message_and_the_dialog_stays_open(open_dialog, operator, mb, name):
    import wx

    dialog = open_dialog()
    typed = {"mProductType": " QL-9 ", "mMRNo": "MR-2", "mOPName": name, "mSlot": "5 "}
    seen_open = []

    def script():
        for field, text in typed.items():
            getattr(dialog, field).SetValue(text)
        yield from operator.click(dialog.m_button4)
        yield lambda: mb.errors
        yield
        seen_open.append(dialog.IsModal() and dialog.IsShownOnScreen())
        yield from operator.click(dialog.m_button5)

    assert operator.run_modal(dialog, script) == wx.ID_CANCEL
    assert mb.errors == [EMPTY_NAME]
    assert seen_open == [True]
    assert {f: getattr(dialog, f).GetValue() for f in FIELDS} == typed
    assert record(dialog) == AS_READ


def test_cancel_leaves_the_record_as_read(open_dialog, operator, mb, station):
    import wx

    dialog = open_dialog()

    def script():
        dialog.mOPName.SetValue("someone else")
        yield from operator.click(dialog.m_button5)

    assert operator.run_modal(dialog, script) == wx.ID_CANCEL
    assert record(dialog) == AS_READ and mb.errors == []
    assert (station / "info.cfg").read_text() == INFO


def test_refill_empties_the_fields_and_a_new_dialog_shows_the_record_again(open_dialog, operator, mb):
    import wx

    dialog = open_dialog()

    def script():
        yield from operator.click(dialog.m_button3)
        yield lambda: not any(fields(dialog).values())
        yield from operator.click(dialog.m_button5)

    assert operator.run_modal(dialog, script) == wx.ID_CANCEL
    assert fields(dialog) == dict.fromkeys(RECORD.values(), "")
    assert record(dialog) == AS_READ
    assert fields(open_dialog()) == AS_READ


def test_refill_after_refill_and_ok_refuses_then_the_host_reloads_from_the_record(open_dialog, operator, mb):
    import wx

    dialog = open_dialog()

    def script():
        yield from operator.click(dialog.m_button3)
        yield lambda: not any(fields(dialog).values())
        yield from operator.click(dialog.m_button4)
        yield lambda: mb.errors
        yield from operator.click(dialog.m_button5)

    assert operator.run_modal(dialog, script) == wx.ID_CANCEL
    assert mb.errors == [EMPTY_NAME]
    dialog.OtherInfo.Slot = "9"
    assert dialog.OnRefill(None) is None
    assert fields(dialog) == dict(AS_READ, Slot="9")


def test_a_record_that_cannot_be_read_leaves_the_built_form(qln, wx_app, destroy, station):
    write_info(station, "producttype = before any section\n")
    seen = {}

    class Probe(qln.MESInfoDialog):
        def __init__(self, parent):
            seen["dialog"] = self
            qln.MESInfoDialog.__init__(self, parent)

    with pytest.raises(configparser.MissingSectionHeaderError):
        Probe(None)
    dialog = seen["dialog"]
    destroy(dialog)
    assert dialog.GetSizer() is not None and "OtherInfo" not in vars(dialog)
    assert all(getattr(dialog, f).GetValue() == "" for f in FIELDS)


def find_windows(title):
    out = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True,
                         timeout=10)
    return out.stdout.split()


def window_rect(window_id):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window_id], capture_output=True,
                         text=True, timeout=10, check=True)
    geometry = dict(line.split("=", 1) for line in out.stdout.split())
    return tuple(int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def test_the_real_message_box_shows_the_refusal_and_the_operator_closes_it(qln, open_dialog, operator,
                                                                            monkeypatch):
    import p7r_wxtools
    import wx

    if sys.platform == "win32":
        pytest.skip("finds the message box with xdotool, a Linux program, which Windows can't start")
    if shutil.which("xdotool") is None:
        pytest.skip("needs xdotool (Debian package xdotool) to find the message box")
    monkeypatch.setattr(qln, "_MB", p7r_wxtools.MB)
    dialog = open_dialog()
    boxes, returned = [], []
    real_error = p7r_wxtools.MB.Error
    monkeypatch.setattr(p7r_wxtools.MB, "Error", lambda message: (real_error(message), returned.append(message)))

    def script():
        dialog.mOPName.SetValue("\u3000")
        yield from operator.click(dialog.m_button4)
        yield lambda: find_windows("错误")
        boxes.extend(find_windows("错误"))
        x, y, width, height = window_rect(boxes[0])
        assert not returned
        yield from operator.press_return_in(x + width // 2, y + height // 2)
        yield lambda: returned and not find_windows("错误")
        assert dialog.IsModal()
        yield from operator.click(dialog.m_button5)

    assert operator.run_modal(dialog, script) == wx.ID_CANCEL
    assert len(boxes) == 1
    assert returned == [EMPTY_NAME]
    assert record(dialog) == AS_READ
