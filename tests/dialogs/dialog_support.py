"""What the dialog tests share: the station file they start from, the
recorder that stands for p7r_wxtools.MB, and the operator who plays a
dialog's modal loop with real pointer clicks and key presses
(wx.UIActionSimulator, through the X server's XTEST extension)."""

import pytest

SCREEN = (1280, 1024)
TICK_MS = 20
# A bound on every modal run: past it the run is ended and the test fails
# rather than hanging the session.
MAX_TICKS = 1500
ABANDONED = 31999

FIELDS = ["mProductType", "mMRNo", "mOPName", "mSlot"]
RECORD = {"mProductType": "ProductType", "mMRNo": "MRNo", "mOPName": "OPName", "mSlot": "Slot"}

INFO = """[Sec]
producttype = QL-7 主板
mrno = MR20261218-01
opname = 张三
slot = 3
"""
AS_READ = {"ProductType": "QL-7 主板", "MRNo": "MR20261218-01", "OPName": "张三", "Slot": "3"}


def fields(dialog):
    """The four fields' texts, keyed by the record attribute each one shows."""
    return {RECORD[f]: getattr(dialog, f).GetValue() for f in FIELDS}


def record(dialog):
    return {name: getattr(dialog.OtherInfo, name) for name in RECORD.values()}


def write_info(folder, text):
    (folder / "info.cfg").write_text(text)


class MessageRecorder:
    """Stands for p7r_wxtools.MB: Error(message) only writes the message down."""

    def __init__(self):
        self.errors = []

    def Error(self, message):
        self.errors.append(message)


class Operator:
    """Plays the operator while a dialog runs modally. A script is a generator
    function of no arguments: each bare `yield` lets wx run for one tick,
    `yield condition` waits until condition() is true; `yield from
    op.click(button)` clicks a button with the real pointer."""

    def __init__(self, wx):
        self.wx = wx
        self.sim = wx.UIActionSimulator()

    def click(self, window):
        # Away first, so that the button sees the pointer enter even when a
        # previous dialog left it right there.
        self.sim.MouseMove(SCREEN[0] - 1, SCREEN[1] - 1)
        yield
        rect = window.GetScreenRect()
        self.sim.MouseMove(rect.x + rect.width // 2, rect.y + rect.height // 2)
        yield
        yield
        self.sim.MouseClick()
        yield

    def press_return_in(self, x, y):
        """Points into the window at (x, y) of the screen (keyboard focus
        follows the pointer without a window manager) and presses Return."""
        self.sim.MouseMove(x, y)
        yield
        yield
        self.sim.KeyDown(self.wx.WXK_RETURN)
        self.sim.KeyUp(self.wx.WXK_RETURN)
        yield

    def run_modal(self, dialog, script):
        """Runs dialog.ShowModal() with `script` playing along; returns what
        ShowModal returned. The test fails when the script raises or the
        modal loop is still running MAX_TICKS ticks after the start."""
        wx = self.wx
        steps = script()
        state = {"ticks": 0, "wait": lambda: dialog.IsShownOnScreen(), "done": False,
                 "failure": None, "busy": False}

        def abandon(failure):
            state["failure"] = failure
            ticker.Stop()
            dialog.EndModal(ABANDONED)

        class Ticker(wx.Timer):
            def Notify(self):
                if state["busy"]:
                    return
                state["busy"] = True
                try:
                    state["ticks"] += 1
                    if state["ticks"] > MAX_TICKS:
                        abandon("the modal loop was still running"
                                + (" after the script had finished" if state["done"] else ""))
                        return
                    if state["done"] or (state["wait"] is not None and not state["wait"]()):
                        return
                    try:
                        step = next(steps)
                    except StopIteration:
                        state["done"] = True
                        return
                    state["wait"] = step if callable(step) else None
                except BaseException as exc:  # noqa: BLE001 - handed to the test below
                    abandon(exc)
                finally:
                    state["busy"] = False

        ticker = Ticker()
        ticker.Start(TICK_MS)
        try:
            result = dialog.ShowModal()
        finally:
            ticker.Stop()
        if isinstance(state["failure"], BaseException):
            raise state["failure"]
        if state["failure"]:
            pytest.fail(state["failure"])
        return result
