"""What every test of p7r_quillorn needs: where the build is, and how to run
a fresh interpreter that can import it (for anything that must see a first
load)."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WXTOOLS = ROOT / "wxtools"
STAND_IN = ROOT / "tests" / "stand_in"


def _layout():
    """scripts/layout.py, the checkout's build and venv layout."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("layout", ROOT / "scripts" / "layout.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


layout = _layout()  # layout.messim_binary(), layout.build_root(), ...
BUILD_DIR = Path(os.environ.get("QLN_BUILD_DIR") or layout.module_build())


def _has_real_wx():
    try:
        import wx  # noqa: F401
    except ImportError:
        return False
    return not getattr(wx, "STAND_IN", False)


REAL_WX = _has_real_wx()


def module_path(with_wx=True):
    """The sys.path entries that make p7r_quillorn importable: the build, our
    p7r_wxtools and, where wx isn't installed, the test tree's stand-in."""
    entries = [str(BUILD_DIR), str(WXTOOLS)]
    if with_wx and not REAL_WX:
        entries.append(str(STAND_IN))
    return entries


def _under_wine():
    if sys.platform != "win32":
        return False
    import ctypes

    return hasattr(ctypes.windll.ntdll, "wine_get_version")


UNDER_WINE = _under_wine()


def run_python(code, *, with_wx=True, env=None, check=True, args=(), executable=None):
    """Runs `code` in a new interpreter (this one unless told otherwise) that
    can import p7r_quillorn; returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(module_path(with_wx))
    full_env["PYTHONIOENCODING"] = "utf-8"
    full_env.update(env or {})
    for attempt in range(3):
        try:
            proc = subprocess.run(
                [executable or sys.executable, "-c", code, *args],
                capture_output=True, text=True, encoding="utf-8", env=full_env, timeout=120,
            )
            break
        except OSError as e:
            # Wine's CreateProcess now and then fails with ERROR_INTERNAL_ERROR
            # on a loaded machine; the same start then succeeds. Windows
            # itself doesn't do this, so there it fails the test at once.
            if not (UNDER_WINE and getattr(e, "winerror", None) == 1359 and attempt < 2):
                raise
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def build_preload(folder, source, name):
    """Compiles C++ `source` into the shared library folder/name.so, for a
    child's LD_PRELOAD; returns its path (None without a C++ compiler)."""
    import shutil

    if not shutil.which("c++"):
        return None
    cpp = Path(folder) / f"{name}.cpp"
    cpp.write_text(source)
    library = Path(folder) / f"{name}.so"
    subprocess.run(["c++", "-shared", "-fPIC", "-O1", "-o", str(library), str(cpp), "-ldl"], check=True)
    return library


def start_xvfb(width=1280, height=1024):
    """Starts an Xvfb server on a free display number and sets DISPLAY (and
    the GTK settings that go with it) in this process's environment. Returns
    the server process; GTK ends a process whose display goes away, so stop
    it only at interpreter exit (atexit)."""
    import select

    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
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
    os.environ.update(DISPLAY=f":{int(number)}", GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    os.environ.pop("WAYLAND_DISPLAY", None)
    return proc


def stop_process(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
