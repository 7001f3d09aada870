"""Times p7r_quillorn against a plain-Python function of the same behaviour,
call for call, so that the module is never slower than that plain Python.

Run by hand (never a timed test):
    QLN_BUILD_DIR=build/py312 .venvs/py312/bin/python bench/module_bench.py [--rounds N]

Each row runs the module and the Python reference in interleaved rounds
(their order swapped every round) and prints the median and the fastest
round per call, and the ratios module / Python. Standard output and error
go to /dev/null while a row runs, as on a station whose output is
redirected. The success rows are also given against the bare log line
(format + print), the floor that no implementation gets under.

MESInfo runs in a temporary folder (--folder to choose one) with the real
os.fsync unless --no-fsync is given: the disk's share of a Save is then the
same for both and is not the module's. Its last two rows give a parser that
does nothing to both sides (and Save no fsync), so that they measure the
record's own code rather than configparser's and the disk's.
"""

import argparse
import contextlib
import os
import statistics
import sys
import tempfile
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests")]
from support import module_path  # noqa: E402

sys.path[:0] = module_path()

# The plain-Python reference: the module's callables as a Python module
# would write them, run in a namespace of its own with the same names bound.
REFERENCE = r'''
from os import fsync as _fsync
import configparser as _cp
from os.path import isfile as _isfile


class MESError(Exception):
    def __init__(self, result):
        Exception.__init__(self, "MES Query Feedback Format Invalid")
        self.result = result

    def __str__(self):
        result = self.result
        return result if type(result) is str else str(result)


def process_mes_result(res) -> "tuple":
    print("QLN MES GetUnitInfo: " + format(res, ""))
    try:
        if len(res) == 1:
            error_code = int(res[0])
            message = ""
        elif res[0] is None:
            error_code = 0
            message = "MES 系统返回“None”数据，默认为 SUCCESS"
        else:
            tokens = res[0].split('"')
            n = len(tokens)
            if n == 3:
                message = tokens[1]
            elif n in (1, 2):
                message = tokens[0]
            elif n == 0:
                message = "MES 系统返回空描述信息"
            else:
                raise MESError(res)
            error_code = res[1]
    except MESError:
        raise
    except Exception:
        import traceback
        traceback.print_exc()
        raise MESError(res)
    return (error_code, message)


def log_line(res):
    print("QLN MES GetUnitInfo: " + format(res, ""))


class MESInfo:
    ININame = "info.cfg"

    def __init__(self):
        ini = _cp.ConfigParser({"producttype": "", "mrno": "", "slot": "", "opname": ""})
        if _isfile(self.ININame):
            ini.read(self.ININame)
        if not ini.has_section("Sec"):
            ini.add_section("Sec")
        self.__ini = ini
        self.ProductType = ini.get("Sec", "producttype")
        self.MRNo = ini.get("Sec", "mrno")
        self.OPName = ini.get("Sec", "opname")
        self.Slot = ini.get("Sec", "slot")

    # Step for step what the module's Save does. What every Save of a
    # regular file runs is written out here, as plain Python would have it;
    # the rarer paths (a write in place, a failure) call helpers.
    def Save(self):
        ini = self.__ini
        ini.set("Sec", "producttype", v.replace("%", "%%") if isinstance(v := self.ProductType, str) else v)
        ini.set("Sec", "mrno", v.replace("%", "%%") if isinstance(v := self.MRNo, str) else v)
        ini.set("Sec", "opname", v.replace("%", "%%") if isinstance(v := self.OPName, str) else v)
        ini.set("Sec", "slot", v.replace("%", "%%") if isinstance(v := self.Slot, str) else v)

        given = self.ININame
        import os
        target = os.path.realpath(os.fsdecode(given))
        temporary = None
        try:
            # What is there now: a regular file is opened for writing (so that
            # one that open(given, "w") refuses is refused here), then fstat'ed.
            fd = None
            try:
                existing = os.stat(target)
                import stat
                if stat.S_ISREG(existing.st_mode):
                    fd = os.open(target, os.O_WRONLY)
            except FileNotFoundError:
                existing = None
            if fd is not None:
                try:
                    existing = os.fstat(fd)
                finally:
                    os.close(fd)

            if existing is not None:
                import stat
                if not stat.S_ISREG(existing.st_mode):
                    _write_synced(ini, given)  # in place: a device, a FIFO
                    return
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
            for attempt in range(1, 101):
                candidate = f"{target}.{os.urandom(6).hex()}.tmp"
                try:
                    fd = os.open(candidate, flags, 0o666)
                except PermissionError:
                    break
                except FileExistsError:
                    if attempt == 100:
                        raise
                    continue
                os.close(fd)
                temporary = candidate
                break
            if temporary is None:
                _write_synced(ini, given)  # in place: the folder takes no new file from us
                return
            if existing is not None and _POSIX:
                uid = existing.st_uid
                gid = existing.st_gid
                created = os.stat(temporary)
                if not (uid == created.st_uid and gid == created.st_gid):
                    for owner in (uid, -1):
                        try:
                            os.chown(temporary, owner, gid)
                            break
                        except OSError:
                            pass
                os.chmod(temporary, existing.st_mode & 0o7777)
            with open(temporary, "w") as f:
                ini.write(f)
                f.flush()
                _fsync(f.fileno())
            # The replace, waiting out a sharing violation (Windows) for a second at most.
            first = None
            waited = 0.0
            wait = 0.001
            while True:
                try:
                    os.replace(temporary, target)
                    break
                except BaseException as e:
                    if not _is_sharing_violation(e):
                        raise
                    if first is None:
                        first = e
                if waited + wait > 1.0:
                    raise first
                import time
                time.sleep(wait)
                waited += wait
                wait = min(2 * wait, 0.1)
        except BaseException as failure:
            _name_as_given(failure, given, target, temporary)
            if temporary is not None:
                try:
                    os.remove(temporary)
                except OSError:
                    pass
            raise
        if _POSIX:
            folder = os.path.dirname(target)
            try:
                fd = os.open(folder, os.O_RDONLY)
            except BaseException as e:
                if _is_refusal(e):
                    return
                raise
            try:
                _fsync(fd)
            except BaseException as e:
                os.close(fd)
                if not _is_refusal(e):
                    raise
            else:
                os.close(fd)


import errno as _errno
import os as _os

_POSIX = _os.name != "nt"
_REFUSALS = {_errno.EACCES, _errno.EPERM, _errno.EINVAL, _errno.EBADF, _errno.ENOSYS, _errno.EOPNOTSUPP,
             _errno.ENOTSUP}


def _write_synced(ini, path):
    with open(path, "w") as f:
        ini.write(f)
        f.flush()
        _fsync(f.fileno())


def _is_sharing_violation(exc):
    winerror = getattr(exc, "winerror", None) if isinstance(exc, OSError) else None
    return isinstance(winerror, int) and winerror in (5, 32)


def _name_as_given(exc, given, *aliases):
    if isinstance(exc, OSError):
        aliases = [a for a in aliases if a is not None]
        if exc.filename in aliases:
            exc.filename = given
        if exc.filename2 in aliases:
            del exc.filename2


def _is_refusal(exc):
    return isinstance(exc, OSError) and isinstance(exc.errno, int) and exc.errno in _REFUSALS
'''


def reference_module():
    ref = types.ModuleType("p7r_quillorn_reference")
    exec(compile(REFERENCE, "p7r_quillorn_reference", "exec"), vars(ref))
    return ref


def swallowing(fn, arg):
    """fn(arg) in a loop body that catches what it raises, the same for both sides."""
    def run():
        try:
            fn(arg)
        except Exception:
            pass
    return run


class StandInParser:
    """A ConfigParser that does nothing: with it, a MESInfo row measures the
    record's own code, not configparser's."""

    def __init__(self, defaults):
        pass

    def read(self, name):
        pass

    def has_section(self, section):
        return True

    def add_section(self, section):
        pass

    def get(self, section, key):
        return ""

    def set(self, section, key, value):
        pass

    def write(self, f):
        pass


STAND_IN_CP = types.SimpleNamespace(ConfigParser=StandInParser)


def no_fsync(fd):
    pass


def rows(q, ref, record, py_record, idle_record, idle_py_record):
    """(label, module callable, Python callable, argument or None, a success
    row?, module names to rebind on both sides for the row)"""
    yield "process_mes_result(('\"OK\"', 0))", q.process_mes_result, ref.process_mes_result, ('"OK"', 0), True
    yield ("process_mes_result({0: '\"x\"', 1: 0})", q.process_mes_result, ref.process_mes_result,
           {0: '"x"', 1: 0}, True)
    yield ("process_mes_result(('a\"b\"c\"d', 1)) -> MESError", swallowing(q.process_mes_result, ('a"b"c"d', 1)),
           swallowing(ref.process_mes_result, ('a"b"c"d', 1)), None, False)
    yield ("process_mes_result((5, 1)) (traceback printed)", swallowing(q.process_mes_result, (5, 1)),
           swallowing(ref.process_mes_result, (5, 1)), None, False)
    yield "str(MESError(('row', 1)))", lambda: str(q.MESError(("row", 1))), \
        lambda: str(ref.MESError(("row", 1))), None, False
    yield "MESInfo()", q.MESInfo, ref.MESInfo, None, False
    yield "MESInfo.Save()", record.Save, py_record.Save, None, False
    yield "MESInfo() with a parser that does nothing", q.MESInfo, ref.MESInfo, None, False, {"_cp": STAND_IN_CP}
    yield ("MESInfo.Save() with it and no fsync", idle_record.Save, idle_py_record.Save, None, False,
           {"_fsync": no_fsync})


@contextlib.contextmanager
def rebound(modules, names):
    saved = [(m, k, getattr(m, k)) for m in modules for k in names]
    for m in modules:
        for k, v in names.items():
            setattr(m, k, v)
    try:
        yield
    finally:
        for m, k, v in saved:
            setattr(m, k, v)


def timed(fn, arg, calls):
    """Seconds per call over `calls` calls."""
    loop = range(calls)
    if arg is None:
        began = time.perf_counter()
        for _ in loop:
            fn()
        return (time.perf_counter() - began) / calls
    began = time.perf_counter()
    for _ in loop:
        fn(arg)
    return (time.perf_counter() - began) / calls


def calls_for(fn, arg, budget=0.01):
    """A call count whose round lasts about `budget` seconds."""
    calls = 1
    while timed(fn, arg, calls) * calls < budget:
        calls *= 2
    return calls


def compare(fn_a, fn_b, arg, rounds):
    calls = max(calls_for(fn_a, arg), calls_for(fn_b, arg))
    a, b = [], []
    for i in range(rounds):
        if i % 2:
            b.append(timed(fn_b, arg, calls))
            a.append(timed(fn_a, arg, calls))
        else:
            a.append(timed(fn_a, arg, calls))
            b.append(timed(fn_b, arg, calls))
    return (statistics.median(a), min(a)), (statistics.median(b), min(b))


def us(seconds):
    return f"{seconds * 1e6:9.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--folder", help="where MESInfo keeps its info.cfg (default: a new temporary folder)")
    parser.add_argument("--no-fsync", action="store_true", help="replace os.fsync by a no-op on both sides")
    parser.add_argument("--only", default="", help="run only the rows whose label holds this text")
    args = parser.parse_args()

    import p7r_quillorn as q

    ref = reference_module()
    out = sys.stdout
    print(f"p7r_quillorn vs plain Python on {sys.version.split()[0]}, {args.rounds} interleaved rounds; "
          f"per call, median / fastest round", file=out)
    header = f"{'call':<52} {'module µs':>19} {'Python µs':>19} {'ratio':>11} {'/ log line':>11}"
    print(header, file=out)
    print("-" * len(header), file=out)
    with contextlib.ExitStack() as stack:
        folder = args.folder or stack.enter_context(tempfile.TemporaryDirectory())
        here = os.getcwd()
        os.chdir(folder)
        stack.callback(os.chdir, here)
        if args.no_fsync:
            saved = q._fsync
            q._fsync = ref._fsync = lambda fd: None
            stack.callback(setattr, q, "_fsync", saved)
        null = stack.enter_context(open(os.devnull, "w"))
        record, py_record = q.MESInfo(), ref.MESInfo()
        with rebound((q, ref), {"_cp": STAND_IN_CP}):
            idle_record, idle_py_record = q.MESInfo(), ref.MESInfo()
        for label, fn_q, fn_ref, arg, success, *names in rows(q, ref, record, py_record, idle_record,
                                                             idle_py_record):
            if args.only not in label:
                continue
            with contextlib.redirect_stdout(null), contextlib.redirect_stderr(null), \
                    rebound((q, ref), names[0] if names else {}):
                (q_med, q_min), (p_med, p_min) = compare(fn_q, fn_ref, arg, args.rounds)
                floor = ""
                if success:
                    (l_med, l_min), _ = compare(ref.log_line, ref.log_line, arg, args.rounds)
                    floor = f"{q_med / l_med:5.2f}/{q_min / l_min:4.2f}"
            print(f"{label:<52} {us(q_med)} /{us(q_min)} {us(p_med)} /{us(p_min)} "
                  f"{q_med / p_med:5.2f}/{q_min / p_min:4.2f} {floor:>11}", file=out, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
