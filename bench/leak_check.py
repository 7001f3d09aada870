"""Calls every callable of p7r_quillorn 100 000 times over its success and
failure rows and shows with tracemalloc that memory does not grow.

Run by scripts/test for each interpreter; by hand:
    QLN_BUILD_DIR=build/py312 .venvs/py312/bin/python bench/leak_check.py [--calls N]

The MES calls run against a recording stand-in for pymssql's _mssql (a real
login per call would measure the network, not this module); MESInfo writes
real files in a temporary folder with fsync turned off; the dialogs need
real wx and a display (Xvfb is started when there is none).
traceback.print_exc is replaced by a cheap stand-in that only reads the
exception being handled: the real one spends milliseconds formatting each
traceback, none of it in this module.
"""

import argparse
import atexit
import contextlib
import gc
import io
import itertools
import os
import shutil
import sys
import tempfile
import time
import traceback
import tracemalloc
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests")]
from support import REAL_WX, module_path, start_xvfb, stop_process  # noqa: E402

sys.path[:0] = module_path()
LIMIT = 64 * 1024  # bytes a run may end above its start (allocator noise)


class Sink(io.TextIOBase):
    def write(self, text):
        return len(text)


class Connection:
    def __init__(self, row, fail):
        self.row, self.fail = row, fail

    def execute_row(self, sql, params):
        if self.fail:
            raise RuntimeError("batch failed")
        return self.row

    def close(self):
        pass


class FakeSql:
    """connect() as pymssql's _mssql offers it, without a server."""

    def __init__(self, mode):
        self.mode = mode

    def connect(self, **settings):
        if self.mode == "refuse":
            raise ConnectionError("login failed")
        return Connection(("OK", 0), self.mode == "batch fails")


def expect(exc_type, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError(f"{fn} did not raise {exc_type.__name__}")


def measure(label, fn, calls):
    # Warm-up first: the interpreter's and the libraries' own caches and
    # free lists fill during the first calls.
    for _ in range(max(1000, calls // 5)):
        fn()
    gc.collect()
    start = tracemalloc.get_traced_memory()[0]
    began = time.perf_counter()
    for _ in range(calls):
        fn()
    elapsed = time.perf_counter() - began
    gc.collect()
    growth = tracemalloc.get_traced_memory()[0] - start
    ok = growth <= LIMIT
    print(f"{'ok  ' if ok else 'GREW'} {label:<58} {calls:>7} calls {growth:>+9} B "
          f"{elapsed / calls * 1e6:8.1f} us/call", file=sys.__stdout__, flush=True)
    return ok


def mes_cases(q):
    eight = ("srv", "usr", "secret", "MES", "SN1", "测试", "张三", "一线")
    rows_ok = [("OK", 0), ('a"b"c', 1), (None, 5), ("7",), {0: "x", 1: 2}]
    rows_bad = [None, (), ("x",), ('a"b"c"d', 1), (5, 1)]
    ok, bad = itertools.cycle(rows_ok), itertools.cycle(rows_bad)
    yield "process_mes_result success rows", lambda: q.process_mes_result(next(ok))
    yield "process_mes_result failure rows", lambda: expect(q.MESError, q.process_mes_result, next(bad))
    yield "process_mes_result argument errors", lambda: (expect(TypeError, q.process_mes_result),
                                                         expect(TypeError, q.process_mes_result, 1, x=2))
    yield "MESError and str()", lambda: str(q.MESError(result=("row", 1)))
    yield "MESError argument errors", lambda: expect(TypeError, q.MESError)

    def with_sql(mode, fn):
        def run():
            saved, q._sql = q._sql, FakeSql(mode)
            try:
                fn()
            finally:
                q._sql = saved
        return run

    yield "GetUnitInfo success", with_sql("ok", lambda: q.GetUnitInfo(*eight))
    yield "GetUnitInfo refused login", with_sql("refuse", lambda: expect(IOError, q.GetUnitInfo, *eight))
    yield "GetUnitInfo station text that can't be encoded", with_sql("ok", lambda: (
        expect(AttributeError, q.GetUnitInfo, *eight[:5], b"bytes", *eight[6:])))
    yield "GetUnitInfo failing batch", with_sql("batch fails", lambda: expect(IOError, q.GetUnitInfo, *eight))
    yield "SaveResult success", with_sql("ok", lambda: q.SaveResult(*eight, True, 0))
    yield "SaveResult failures", with_sql("batch fails", lambda: (
        expect(IOError, q.SaveResult, *eight, False, "E1"),
        expect(TypeError, q.SaveResult, *eight)))


def station_cases(q, folder):
    def in_folder(fn):
        def run():
            here = os.getcwd()
            os.chdir(folder)
            try:
                fn()
            finally:
                os.chdir(here)
        return run

    record = []

    def construct():
        record[:] = [q.MESInfo()]

    def save():
        record[0].OPName = "张三 50%"
        record[0].Save()

    def bad_save():
        record[0].Slot = 5  # not a str: refused before the file is touched
        expect(TypeError, record[0].Save)
        record[0].Slot = ""

    yield "MESInfo()", in_folder(construct)
    yield "MESInfo.Save()", in_folder(save)
    yield "MESInfo.Save() failure", in_folder(bad_save)
    yield "MESInfo argument errors", lambda: expect(TypeError, q.MESInfo, 1)


# A GTK dialog takes about 30 ms to build on Xvfb (the same for one built
# from Python directly), so the constructors are measured over this many
# calls; their handlers over the full count, on one dialog.
DIALOG_BUILDS = 2_000


def dialog_cases(q):
    import wx

    class Event:
        def Skip(self):
            pass

    class Recorder:
        def Error(self, message):
            pass

    def with_recorder(fn):
        def run():
            saved, q._MB = q._MB, Recorder()
            try:
                fn()
            finally:
                q._MB = saved
        return run

    def build(cls):
        def run():
            cls(None).Destroy()
            wx.Yield()  # top-level windows are deleted at idle time
        return run

    form = q.UIDesignOtherInfoDialog(None)
    made = []

    def info_dialog():
        if not made:
            made.append(q.MESInfoDialog(None))
        return made[0]

    def form_handlers():
        form.OnRefill(Event())
        form.OnOK(Event())
        form.__del__()

    def dialog_handlers():
        d = info_dialog()
        d.OnRefill(True)
        d.OnOK(Event())  # an empty tester's name: refused through _MB.Error
        d.OnRefill(None)

    yield "UIDesignOtherInfoDialog(None)", build(q.UIDesignOtherInfoDialog), DIALOG_BUILDS
    yield "MESInfoDialog(None)", with_recorder(build(q.MESInfoDialog)), DIALOG_BUILDS
    yield "UIDesignOtherInfoDialog handlers and __del__", form_handlers
    yield "MESInfoDialog handlers", with_recorder(dialog_handlers)
    yield "dialog argument errors", lambda: (expect(TypeError, q.MESInfoDialog),
                                             expect(TypeError, q.UIDesignOtherInfoDialog, None, title="x"),
                                             expect(TypeError, form.OnOK))


def ensure_display():
    if os.environ.get("DISPLAY") or not shutil.which("Xvfb"):
        return
    atexit.register(stop_process, start_xvfb())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--only", default="", help="run only the cases whose label holds this text")
    args = parser.parse_args()

    import p7r_quillorn as q

    print(f"p7r_quillorn on Python {sys.version.split()[0]}: memory after {args.calls} calls each")
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=shm) as folder:
        cases = list(mes_cases(q)) + list(station_cases(q, folder))
        if REAL_WX:
            ensure_display()
            import wx

            app = wx.App(False)  # noqa: F841  (lives while the dialog cases run)
            cases += list(dialog_cases(q))
        else:
            print("dialogs: skipped, no real wx for this interpreter")
        saved = q._fsync, traceback.print_exc
        q._fsync, traceback.print_exc = (lambda fd: None), (lambda: sys.exc_info())
        try:
            with contextlib.redirect_stdout(Sink()), contextlib.redirect_stderr(Sink()):
                tracemalloc.start()
                results = [measure(label, fn, min(args.calls, *limit) if limit else args.calls) for label, fn, *limit in cases
                           if args.only in label]
                tracemalloc.stop()
        finally:
            q._fsync, traceback.print_exc = saved
    print("no growth" if all(results) else "memory grew")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
