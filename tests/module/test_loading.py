"""Loading the module: each case runs in an interpreter of its own, so that
it sees a first load."""

import json
import os
import shutil
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from support import BUILD_DIR, ROOT, build_preload, run_python

BODY_NAMES = ["_fsync", "_cp", "_isfile", "_MB", "wx", "_sql", "UIDesignOtherInfoDialog", "MESInfo",
              "MESInfoDialog", "MESError", "process_mes_result", "GetUnitInfo", "SaveResult", "__test__"]

# A child's way of reporting what it saw: the last line of stdout, as JSON.
REPORT = textwrap.dedent("""
    import json, sys, traceback
    def report(**facts):
        print(json.dumps(facts))
    def entries(exc):
        return [(f.name, f.filename) for f in traceback.extract_tb(exc.__traceback__)]
""")


def child(code, **kwargs):
    proc = run_python(REPORT + textwrap.dedent(code), **kwargs)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_every_later_import_gets_the_first_module_object():
    facts = child("""
        import importlib
        import p7r_quillorn as first
        first._cp = "rebound by the host"
        import p7r_quillorn as again
        reloaded = importlib.reload(first)
        del sys.modules["p7r_quillorn"]
        import p7r_quillorn as reimported
        report(same=first is again is reloaded is reimported, cp=reimported._cp,
               in_modules=sys.modules["p7r_quillorn"] is first)
    """)
    assert facts == {"same": True, "cp": "rebound by the host", "in_modules": True}


def test_a_load_without_wx_fails_cleanly_and_the_next_one_runs_the_whole_body():
    facts = child("""
        import importlib, os
        saved = sys.path[:]
        sys.path[:] = [p for p in sys.path if not (os.path.isdir(os.path.join(p, "wx"))
                                                  or os.path.isfile(os.path.join(p, "wx.py")))]
        try:
            import p7r_quillorn
        except ImportError as exc:
            failure = dict(type=type(exc).__name__, name=exc.name, entries=entries(exc),
                           left="p7r_quillorn" in sys.modules)
        sys.path[:] = saved
        importlib.invalidate_caches()
        import p7r_quillorn
        report(failure=failure, names=[n for n in vars(p7r_quillorn) if not n.startswith("__")
                                       or n == "__test__"])
    """)
    failure = facts["failure"]
    assert failure["type"] == "ModuleNotFoundError" and failure["name"] == "wx"
    assert ["init p7r_quillorn", "quillorn"] in failure["entries"]
    assert failure["left"] is False
    assert facts["names"] == BODY_NAMES


@pytest.mark.parametrize("builtin", ["open", "print", "IOError"])
def test_a_missing_builtin_fails_the_load_with_name_error(builtin):
    facts = child(f"""
        import builtins
        saved = builtins.{builtin}
        del builtins.{builtin}
        try:
            import p7r_quillorn
        except NameError as exc:
            builtins.{builtin} = saved  # traceback reads source files with it
            failure = dict(message=str(exc), entries=entries(exc), left="p7r_quillorn" in sys.modules)
        builtins.{builtin} = saved
        import p7r_quillorn
        report(failure=failure, loaded=hasattr(p7r_quillorn, "SaveResult"))
    """)
    assert facts["failure"]["message"] == f"name '{builtin}' is not defined"
    assert ["init p7r_quillorn", "quillorn"] in facts["failure"]["entries"]
    assert facts["failure"]["left"] is False and facts["loaded"] is True


def _fake_modules(tmp_path, files):
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")
    return {"PYTHONPATH": os.pathsep.join([str(tmp_path), str(BUILD_DIR), str(ROOT / "wxtools"),
                                           str(ROOT / "tests" / "stand_in")])}


LOAD_FAILURES = [
    # (fake modules, exception type, message)
    ({"p7r_wxtools.py": "x = 1\n"}, "ImportError", "cannot import name MB"),
    ({"wx.py": "App = object\n"}, "AttributeError", "module 'wx' has no attribute 'Dialog'"),
]


@pytest.mark.parametrize("files, exc_type, message", LOAD_FAILURES, ids=[m for *_, m in LOAD_FAILURES])
def test_load_failures_carry_the_body_entry(tmp_path, files, exc_type, message):
    facts = child("""
        try:
            import p7r_quillorn
        except Exception as exc:
            report(type=type(exc).__name__, message=str(exc), entries=entries(exc),
                   left="p7r_quillorn" in sys.modules,
                   body_globals=exc.__traceback__.tb_next.tb_frame.f_globals.get("__name__"))
    """, env=_fake_modules(tmp_path, files))
    assert facts["type"] == exc_type and facts["message"] == message
    assert facts["entries"][-1] == ["init p7r_quillorn", "quillorn"]
    assert facts["body_globals"] == "p7r_quillorn"
    assert facts["left"] is False


def test_a_name_that_is_only_a_submodule_is_taken_from_sys_modules(tmp_path):
    env = _fake_modules(tmp_path, {"p7r_wxtools/__init__.py": """
        import sys, types
        sys.modules["p7r_wxtools.MB"] = types.ModuleType("p7r_wxtools.MB")
    """})
    facts = child("""
        import p7r_quillorn
        report(mb=p7r_quillorn._MB.__name__)
    """, env=env)
    assert facts == {"mb": "p7r_wxtools.MB"}


def test_class_statements_resolve_mro_entries_and_the_most_derived_metaclass(tmp_path):
    env = _fake_modules(tmp_path, {"wx.py": """
        class Meta(type):
            pass
        class Real(metaclass=Meta):
            pass
        class Alias:
            def __mro_entries__(self, bases):
                return (Real,)
        Dialog = Alias()
    """})
    facts = child("""
        import p7r_quillorn as q, wx
        form, dialog = q.UIDesignOtherInfoDialog, q.MESInfoDialog
        report(bases=form.__bases__ == (wx.Real,), orig=vars(form).get("__orig_bases__") == (wx.Dialog,),
               meta=type(form) is wx.Meta and type(dialog) is wx.Meta,
               dialog_orig="__orig_bases__" in vars(dialog),
               order=[k for k in vars(form) if not k.startswith("__") or k in ("__init__", "__del__",
                                                                             "__orig_bases__")])
    """, env=env)
    assert facts == {"bases": True, "orig": True, "meta": True, "dialog_orig": False,
                     "order": ["__init__", "__del__", "OnRefill", "OnOK", "__orig_bases__"]}


# The tests' build of the same sources that records the next minor version
# as its interpreter version (tests/version_build).
VERSION_BUILD = Path(os.environ.get("QLN_VERSION_TEST_BUILD", f"{BUILD_DIR}-version-test"))
RECORDED = "%d.%d" % (sys.version_info[0], sys.version_info[1] + 1)


@pytest.mark.skipif(not any(VERSION_BUILD.glob("p7r_quillorn*")),
                    reason=f"no build recording another interpreter version in {VERSION_BUILD}")
def test_a_version_mismatch_warns_and_the_load_goes_on():
    env = {"PYTHONPATH": os.pathsep.join([str(VERSION_BUILD), str(ROOT / "wxtools"),
                                          str(ROOT / "tests" / "stand_in")])}
    facts = child("""
        import warnings
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            import p7r_quillorn
        report(warnings=[(w.category.__name__, str(w.message)) for w in seen],
               loaded=hasattr(p7r_quillorn, "SaveResult"))
    """, env=env)
    runtime = "%d.%d" % sys.version_info[:2]
    assert facts["warnings"] == [[
        "RuntimeWarning",
        f"compile time Python version {RECORDED} of module 'p7r_quillorn' does not match runtime version {runtime}",
    ]]
    assert facts["loaded"] is True


def test_the_build_loads_into_its_own_interpreter_without_a_warning():
    facts = child("""
        import warnings
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            import p7r_quillorn
        report(warnings=[str(w.message) for w in seen], loaded=hasattr(p7r_quillorn, "SaveResult"))
    """)
    assert facts == {"warnings": [], "loaded": True}


def _python313():
    pyenv_root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    found = sorted(pyenv_root.glob("versions/3.13*/bin/python3.13"))
    return str(found[-1]) if found else ""


PYTHON313 = _python313()


@pytest.mark.skipif(sys.version_info[:2] != (3, 12), reason="loads the 3.12 build into 3.13")
@pytest.mark.skipif(not PYTHON313, reason="no pyenv python3.13 on this machine")
@pytest.mark.skipif(os.name != "posix", reason="pyenv's python3.13 is a POSIX program, which Windows can't start")
def test_the_312_build_in_a_313_interpreter_warns_before_anything_else(tmp_path):
    """Up to the warning the load uses nothing that differs between the two
    versions; turned into an error, the warning stops the load right there."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    shutil.copy(BUILD_DIR / f"p7r_quillorn{suffix}", tmp_path / f"p7r_quillorn{suffix.replace('312', '313')}")
    facts = child("""
        try:
            import p7r_quillorn
        except RuntimeWarning as exc:
            report(message=str(exc), entries=entries(exc), left="p7r_quillorn" in sys.modules)
    """, executable=PYTHON313, env={"PYTHONPATH": str(tmp_path), "PYTHONWARNINGS": "error::RuntimeWarning"})
    assert facts["message"] == ("compile time Python version 3.12 of module 'p7r_quillorn' "
                                "does not match runtime version 3.13")
    assert facts["entries"][-1] == ["init p7r_quillorn", "quillorn"]
    assert facts["left"] is False


def _subinterpreters():
    for name in ("_interpreters", "_xxsubinterpreters"):  # 3.13 renamed it
        try:
            __import__(name)
            return name
        except ImportError:
            pass
    return None


@pytest.mark.skipif(not _subinterpreters(), reason="no subinterpreter support module")
def test_a_second_interpreter_is_refused():
    facts = child(f"""
        import {_subinterpreters()} as si
        import p7r_quillorn
        # A legacy subinterpreter: one that would load the module at all.
        if si.__name__ == "_interpreters":
            interp = si.create("legacy")
        else:
            interp = si.create(isolated=False) if {sys.version_info >= (3, 12)} else si.create()
        setup = "import sys; sys.path[:0] = " + repr(sys.path[:4]) + "\\n"
        try:
            failure = si.run_string(interp, setup + "import p7r_quillorn")  # 3.13: the failure, returned
            report(message=failure.formatted)
        except Exception as exc:  # before 3.13: raised
            report(message=str(exc))
    """)
    assert "ImportError" in facts["message"]
    assert ("Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.") in facts["message"]


def test_exec_on_another_module_object_is_refused():
    facts = child("""
        import ctypes, types
        import p7r_quillorn
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(p7r_quillorn)
        try:
            api.PyModule_ExecDef(types.ModuleType("p7r_quillorn"), definition)
        except RuntimeError as exc:
            report(message=str(exc), again=api.PyModule_ExecDef(p7r_quillorn, definition))
    """)
    assert facts == {"message": "Module 'p7r_quillorn' has already been imported. "
                                "Re-initialisation is not supported.", "again": 0}


# A wx that takes the form class but refuses a class derived from it, so the
# load fails at the MESInfoDialog statement, after MESInfo was made.
REFUSING_WX = {"wx.py": """
    class _Meta(type):
        def __init__(cls, name, bases, ns):
            if name == "MESInfoDialog":
                raise RuntimeError("this wx refuses " + name)
            super().__init__(name, bases, ns)
    class Dialog(metaclass=_Meta):
        pass
"""}

SURVIVORS = textwrap.dedent("""
    import os
    os.chdir(sys.argv[1])
    def body_globals(exc):
        tb = exc.__traceback__
        while tb.tb_frame.f_code.co_name != "init p7r_quillorn":
            tb = tb.tb_next
        return tb.tb_frame.f_globals
    try:
        import p7r_quillorn
    except RuntimeError as exc:
        survivors = body_globals(exc)
    info = survivors["MESInfo"]()
    info.OPName = "张三"
    info.Save()
    form = survivors["UIDesignOtherInfoDialog"]
    facts = dict(saved="opname = 张三" in open("info.cfg", encoding="locale").read(),
                 left="p7r_quillorn" in sys.modules, form=form.__name__)
""")


def test_what_a_failed_load_made_keeps_working(tmp_path):
    env = _fake_modules(tmp_path / "modules", REFUSING_WX)
    facts = child(SURVIVORS + "report(**facts)\n", env=env, args=[str(tmp_path)])
    assert facts == {"saved": True, "left": False, "form": "UIDesignOtherInfoDialog"}


def test_what_a_failed_load_made_keeps_working_after_the_next_load(tmp_path):
    env = _fake_modules(tmp_path / "modules", REFUSING_WX)
    facts = child(SURVIVORS + textwrap.dedent("""
        del sys.modules["wx"]
        sys.modules["wx"] = type(sys)("wx")
        exec("class Dialog: pass", vars(sys.modules["wx"]))
        import p7r_quillorn
        info = survivors["MESInfo"]()
        info.Slot = "7"
        info.Save()
        report(first=facts["saved"], again=p7r_quillorn.MESInfo().Slot, other=p7r_quillorn.MESInfo
               is not survivors["MESInfo"])
    """), env=env, args=[str(tmp_path)])
    assert facts == {"first": True, "again": "7", "other": True}


def test_a_failed_load_by_hand_leaves_nothing_in_sys_modules_for_the_next_import():
    facts = child("""
        import importlib, importlib.util, os
        saved = sys.path[:]
        sys.path[:] = [p for p in sys.path if not (os.path.isdir(os.path.join(p, "wx"))
                                                  or os.path.isfile(os.path.join(p, "wx.py")))]
        spec = importlib.util.find_spec("p7r_quillorn")
        half = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(half)
        except ImportError as exc:
            failed = type(exc).__name__
        left = sys.modules.get("p7r_quillorn") is half
        sys.path[:] = saved
        importlib.invalidate_caches()
        import p7r_quillorn
        report(failed=failed, left=left, fresh=p7r_quillorn is not half,
               complete=hasattr(p7r_quillorn, "SaveResult"))
    """)
    assert facts == {"failed": "ModuleNotFoundError", "left": False, "fresh": True, "complete": True}


# An operator new that fails on the n-th allocation from the moment it is
# armed, for the C++ of the module; the interpreter allocates with malloc.
FAILING_NEW = r"""
#include <cstdlib>
#include <new>
static long countdown = 0;
extern "C" void qln_fail_allocation(long n) { countdown = n; }
extern "C" long qln_allocations_left() { return countdown; }
void* operator new(std::size_t size) {
    if (countdown > 0 && --countdown == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
"""


@pytest.mark.skipif(not shutil.which("c++"), reason="no C++ compiler to build the failing allocator")
@pytest.mark.skipif(sys.platform != "linux", reason="replaces the allocator through the Linux loader's LD_PRELOAD")
def test_an_allocation_failure_anywhere_is_a_memory_error(tmp_path):
    library = build_preload(tmp_path, FAILING_NEW, "failing_new")
    facts = child("""
        import ctypes
        lib = ctypes.CDLL(sys.argv[1])

        class Connection:
            def execute_row(self, sql, params):
                return ("OK", 0)
            def close(self):
                pass

        class Sql:
            def connect(self, **settings):
                return Connection()

        def calls(q):
            q._sql = Sql()
            q.process_mes_result(('"OK"', 0))
            q.GetUnitInfo("s", "u", "p", "d", "SN", "a", "b", "c")
            q.SaveResult(server="s", user="u", password="p", database="d", serial_number="SN",
                         procedure="a", employee="b", line_name="c", result=1, error_no=0)
            str(q.MESError(1))

        def each_allocation_failing(step):
            seen = set()
            for n in range(1, 10000):
                lib.qln_fail_allocation(n)
                try:
                    step()
                except Exception as exc:
                    seen.add(type(exc).__name__)
                else:
                    if lib.qln_allocations_left() > 0:
                        lib.qln_fail_allocation(0)
                        return n, sorted(seen)
                lib.qln_fail_allocation(0)

        def load():
            import p7r_quillorn

        loads = each_allocation_failing(load)
        import p7r_quillorn
        report(loads=loads, calls=each_allocation_failing(lambda: calls(p7r_quillorn)))
    """, env={"LD_PRELOAD": str(library),  # and the stand-in wx: wxPython's C++ would fail too
              "PYTHONPATH": os.pathsep.join([str(ROOT / "tests" / "stand_in"), str(BUILD_DIR),
                                             str(ROOT / "wxtools")])}, args=[str(library)])
    # Every failing allocation of the load is its MemoryError; once none
    # fails, the load succeeds. The calls make theirs once, the first time.
    assert facts["loads"][0] > 1 and facts["loads"][1] == ["MemoryError"]
    assert facts["calls"][1] in (["MemoryError"], [])
