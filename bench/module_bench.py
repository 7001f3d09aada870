"""Times p7r_quillorn against a plain-Python function of the same behaviour,
call for call, so that the module is never slower than the Python it
replaces.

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
same for both and is not the module's.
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


FIELDS = (("ProductType", "producttype"), ("MRNo", "mrno"), ("OPName", "opname"), ("Slot", "slot"))


class MESInfo:
    ININame = "info.cfg"

    def __init__(self):
        ini = _cp.ConfigParser({"producttype": "", "mrno": "", "slot": "", "opname": ""})
        if _isfile(self.ININame):
            ini.read(self.ININame)
        if not ini.has_section("Sec"):
            ini.add_section("Sec")
        self.__ini = ini
        for attribute, key in FIELDS:
            setattr(self, attribute, ini.get("Sec", key))

    def Save(self):
        import os
        for attribute, key in FIELDS:
            value = getattr(self, attribute)
            self.__ini.set("Sec", key, value.replace("%", "%%") if isinstance(value, str) else value)
        target = os.path.realpath(os.fsdecode(self.ININame))
        try:
            fd = os.open(target, os.O_WRONLY)
        except FileNotFoundError:
            mode = None
        else:
            try:
                mode = os.fstat(fd).st_mode & 0o7777
            finally:
                os.close(fd)
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
        for attempt in range(1, 101):
            temporary = "%s.%s.tmp" % (target, os.urandom(6).hex())
            try:
                fd = os.open(temporary, flags, 0o666)
            except FileExistsError:
                if attempt == 100:
                    raise
                continue
            os.close(fd)
            break
        try:
            if mode is not None:
                os.chmod(temporary, mode)
            with open(temporary, "w") as f:
                self.__ini.write(f)
                f.flush()
                _fsync(f.fileno())
            os.replace(temporary, target)
        except BaseException:
            try:
                os.remove(temporary)
            except OSError:
                pass
            raise
        fd = os.open(os.path.dirname(target), os.O_RDONLY)
        try:
            _fsync(fd)
        finally:
            os.close(fd)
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


def rows(q, ref, record, py_record):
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
        for label, fn_q, fn_ref, arg, success in rows(q, ref, record, py_record):
            with contextlib.redirect_stdout(null), contextlib.redirect_stderr(null):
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
