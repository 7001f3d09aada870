"""Real wx windows for the dialog tests: an Xvfb display of the session's own
and one wx.App; the recorder bound to the module's _MB; a station folder."""

import atexit
import os
import select
import shutil
import subprocess

import pytest

from dialog_support import SCREEN, MessageRecorder, Operator
from support import REAL_WX

NO_REAL_WX = ("needs real wxPython windows; this interpreter has only the test stand-in of wx "
              "(wxPython is installed for Debian's python3 only: run under .venvs/deb311)")


@pytest.fixture(scope="session")
def xserver():
    """The DISPLAY of an Xvfb server started for this session (screen 1280x1024x24,
    no TCP listener), set in the environment for GTK; the server stops when
    the interpreter exits."""
    if not REAL_WX:
        pytest.skip(NO_REAL_WX)
    if shutil.which("Xvfb") is None:
        pytest.skip("needs Xvfb (Debian package xvfb)")
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
         "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], 30)
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                raise RuntimeError(f"Xvfb gave no display number (exit status {proc.poll()})")
            number += chunk
    except BaseException:
        proc.kill()
        proc.wait(timeout=10)
        raise
    finally:
        os.close(read_end)
    display = f":{int(number)}"
    os.environ.update(DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    os.environ.pop("WAYLAND_DISPLAY", None)
    # GTK ends the process as soon as its display goes away, so the server
    # is stopped only when the interpreter exits, after pytest's report.
    atexit.register(_stop, proc)
    return display


def _stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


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
