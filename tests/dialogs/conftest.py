"""Real wx windows for the dialog tests: an Xvfb display of the session's own
and one wx.App; the recorder bound to the module's _MB; a station folder."""

import atexit
import os
import shutil
import sys

import pytest

from dialog_support import SCREEN, MessageRecorder, Operator
from support import REAL_WX, start_xvfb, stop_process

NO_REAL_WX = ("needs real wxPython windows; this interpreter has only the test stand-in of wx "
              "(wxPython is installed for Debian's python3 only: run under .venvs/deb311)")


@pytest.fixture(scope="session")
def xserver():
    """The DISPLAY of an Xvfb server started for this session (screen 1280x1024x24,
    no TCP listener), set in the environment for GTK; the server stops when
    the interpreter exits."""
    if not REAL_WX:
        pytest.skip(NO_REAL_WX)
    if sys.platform == "win32":
        # wxMSW draws on the Windows desktop it runs on (under Wine, the X
        # display that Wine was started on).
        return None
    if shutil.which("Xvfb") is None:
        pytest.skip("needs Xvfb (Debian package xvfb)")
    proc = start_xvfb(*SCREEN)
    # GTK ends the process as soon as its display goes away, so the server
    # is stopped only when the interpreter exits, after pytest's report.
    atexit.register(stop_process, proc)
    return os.environ["DISPLAY"]


@pytest.fixture(scope="session")
def wx_app(xserver):
    import wx

    return wx.App(False)


@pytest.fixture
def destroy(wx_app):
    """destroy(window) registers a top-level window to be destroyed after the test."""
    windows = []
    yield windows.append
    for window in windows:
        if window:
            window.Destroy()
    wx_app.ProcessPendingEvents()


@pytest.fixture
def mb(qln, monkeypatch):
    recorder = MessageRecorder()
    monkeypatch.setattr(qln, "_MB", recorder)
    return recorder


@pytest.fixture
def station(tmp_path, monkeypatch):
    """A station's working directory (where info.cfg lives), empty at first."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def operator(wx_app):
    import wx

    return Operator(wx)
