"""Reading the MES answer: process_mes_result and MESError."""

import builtins
import sys
import traceback

import pytest

NONE_ANSWER = "MES 系统返回“None”数据，默认为 SUCCESS"
EMPTY_ANSWER = "MES 系统返回空描述信息"
INVALID = "MES Query Feedback Format Invalid"


class NoPieces:
    """An answer text whose split gives nothing at all."""

    def split(self, sep):
        return []


class Marked(str):
    """A text whose own split decides the pieces."""

    def split(self, sep):
        return ["a", "b", "c"]


class Shifted(tuple):
    """A row whose own subscript reads it back to front."""

    def __getitem__(self, index):
        return tuple.__getitem__(self, len(self) - 1 - index)


class Defaulting(dict):
    def __missing__(self, key):
        return "dflt"


class Shown(tuple):
    def __format__(self, spec):
        return "shown"


BIG = 10**30

READABLE = [
    # (row, expected pair)
    (("OK", 0), (0, "OK")),
    (("单元可测试", 0), (0, "单元可测试")),
    (('word"second"third', 3), (3, "second")),
    (('word"second', 3), (3, "word")),
    (('"', 0), (0, "")),
    (('""', 0), (0, "")),
    (("", 0), (0, "")),
    ((None, 5), (0, NONE_ANSWER)),
    ((7,), (7, "")),
    (("7",), (7, "")),
    ((True,), (1, "")),
    (("x", None), (None, "x")),
    (("x", "12"), ("12", "x")),
    (("OK", 1, "more"), (1, "OK")),
    (["OK", 2], (2, "OK")),
    ({0: 'a"b"c', 1: 9}, (9, "b")),
    ((NoPieces(), 4), (4, EMPTY_ANSWER)),
    # Subclasses of the built-in row and text types keep their own methods.
    ((Marked("no quotes"), 5), (5, "b")),
    (Shifted((0, '"OK"')), (0, "OK")),
    (Defaulting({5: 0, 6: 0}), ("dflt", "dflt")),
    (Shown(("OK", 0)), (0, "OK")),
]


@pytest.mark.parametrize("row, expected", READABLE, ids=[repr(r) for r, _ in READABLE])
def test_readable_rows(qln, capsys, row, expected):
    result = qln.process_mes_result(row)
    assert result == expected
    assert type(result) is tuple and type(result[0]) is type(expected[0])
    out, err = capsys.readouterr()
    assert out == f"QLN MES GetUnitInfo: {row}\n"
    assert err == ""


def test_codes_are_passed_on_not_converted(qln, capsys):
    code = object()
    assert qln.process_mes_result(("x", code))[0] is code
    assert qln.process_mes_result((BIG,))[0] is BIG


UNREADABLE = [
    # (row, exception printed and chained as the context)
    (None, TypeError),
    ((), IndexError),
    ({}, KeyError),
    ({0: "x", 2: 3}, KeyError),          # res[1] missing
    (("x",), ValueError),
    ((None,), TypeError),
    ((5, 1), AttributeError),            # an int has no split
    ((b'a"b', 1), TypeError),            # bytes.split wants bytes
]


@pytest.mark.parametrize("row, cause", UNREADABLE, ids=[repr(r) for r, _ in UNREADABLE])
def test_unreadable_rows_raise_mes_error_after_printing_the_failure(qln, capsys, row, cause):
    with pytest.raises(qln.MESError) as info:
        qln.process_mes_result(row)
    exc = info.value
    assert exc.result is row
    assert str(exc) == str(row)
    assert exc.args == (INVALID,)
    assert type(exc.__context__) is cause and exc.__cause__ is None
    out, err = capsys.readouterr()
    assert out == f"QLN MES GetUnitInfo: {row}\n"
    assert err.startswith("Traceback (most recent call last):\n")
    assert "p7r_quillorn.process_mes_result" in err
    assert err.rstrip("\n").splitlines()[-1].startswith(cause.__name__)


def test_three_quotes_raise_mes_error_without_a_traceback(qln, capsys):
    row = ('a"b"c"d', 1)
    with pytest.raises(qln.MESError) as info:
        qln.process_mes_result(row)
    assert info.value.result is row
    assert str(info.value) == str(row) and info.value.args == (INVALID,)
    assert info.value.__context__ is None
    out, err = capsys.readouterr()
    assert out == f"QLN MES GetUnitInfo: {row}\n" and err == ""


def test_print_exc_sees_the_caught_exception_as_the_one_being_handled(qln, capsys, monkeypatch):
    import sys

    seen = []
    monkeypatch.setattr(traceback, "print_exc", lambda: seen.append(sys.exc_info()[1]))
    with pytest.raises(qln.MESError) as info:
        qln.process_mes_result(("x",))
    assert len(seen) == 1 and isinstance(seen[0], ValueError)
    assert info.value.__context__ is seen[0]


def test_a_failing_print_exc_leaves_with_the_caught_exception_as_context(qln, capsys, monkeypatch):
    def broken():
        raise RuntimeError("no stderr")

    monkeypatch.setattr(traceback, "print_exc", broken)
    with pytest.raises(RuntimeError) as info:
        qln.process_mes_result(None)
    assert type(info.value.__context__) is TypeError


class Interrupting:
    def __len__(self):
        return 2

    def __getitem__(self, index):
        raise KeyboardInterrupt

    def __repr__(self):
        return "Interrupting()"


class Unformattable:
    def __format__(self, spec):
        raise LookupError("cannot show")


@pytest.mark.parametrize("row, exc_type", [
    (Interrupting(), KeyboardInterrupt),
    (Unformattable(), LookupError),
])
def test_exceptions_that_pass_through_unchanged(qln, capsys, row, exc_type):
    with pytest.raises(exc_type) as info:
        qln.process_mes_result(row)
    assert info.value.__context__ is None
    out, err = capsys.readouterr()
    assert err == ""
    assert out == ("" if exc_type is LookupError else "QLN MES GetUnitInfo: Interrupting()\n")


def test_mes_error_is_read_from_the_module_at_each_use(qln, capsys, monkeypatch):
    class HostError(Exception):
        def __init__(self, result):
            self.result = result

    monkeypatch.setattr(qln, "MESError", HostError)
    with pytest.raises(HostError):
        qln.process_mes_result(('a"b"c"d', 1))
    with pytest.raises(HostError) as info:
        qln.process_mes_result(None)
    assert type(info.value.__context__) is TypeError


@pytest.mark.parametrize("make, result, text", [
    (lambda E: E("abc"), "abc", "abc"),
    (lambda E: E(result=5), 5, "5"),
    (lambda E: E(None), None, "None"),
])
def test_mes_error(qln, make, result, text):
    exc = make(qln.MESError)
    assert exc.result == result and str(exc) == text
    assert exc.args == (INVALID,)
    assert repr(exc) == f"MESError('{INVALID}')"


def test_mes_error_str_reads_result_at_each_call(qln):
    exc = qln.MESError("first")
    exc.result = ["second"]
    assert str(exc) == "['second']"


def test_print_is_taken_once_at_load(qln, capsys, monkeypatch):
    captured = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: captured.append(a))
    qln.process_mes_result(("OK", 0))
    assert captured == []
    assert capsys.readouterr().out == "QLN MES GetUnitInfo: ('OK', 0)\n"


def test_replacing_stdout_captures_the_line(qln, monkeypatch):
    import io
    import sys

    stream = io.StringIO()
    monkeypatch.setattr(sys, "stdout", stream)
    qln.process_mes_result(("OK", 0))
    assert stream.getvalue() == "QLN MES GetUnitInfo: ('OK', 0)\n"


# Counts the C++ exceptions thrown in a process, for its LD_PRELOAD.
COUNTING_THROW = r"""
#include <dlfcn.h>
#include <typeinfo>
static long thrown = 0;
extern "C" long qln_thrown() { return thrown; }
extern "C" [[noreturn]] void __cxa_throw(void* obj, std::type_info* type, void (*destroy)(void*)) {
    ++thrown;
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    // The C++ runtime that the module loaded, not one of this library's own.
    static void* runtime = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
    reinterpret_cast<Throw>(dlsym(runtime, "__cxa_throw"))(obj, type, destroy);
    __builtin_unreachable();
}
"""


@pytest.mark.skipif(sys.platform != "linux", reason="counts the C++ runtime's throws through the Linux loader's LD_PRELOAD")
def test_an_unreadable_answer_carries_no_cpp_exception(tmp_path):
    """An MES answer that can't be read is an ordinary outcome of the call."""
    import json

    from support import build_preload, run_python

    library = build_preload(tmp_path, COUNTING_THROW, "counting_throw")
    if library is None:
        pytest.skip("no C++ compiler to build the counting __cxa_throw")
    proc = run_python("""
import ctypes, io, json, sys
import p7r_quillorn as q
lib = ctypes.CDLL(sys.argv[1])
sys.stdout = io.StringIO()
def unreadable():
    try:
        q.process_mes_result(('a"b"c"d', 1))
    except q.MESError:
        pass
unreadable()  # the names it uses are made at the first call
before = lib.qln_thrown()
for _ in range(100):
    unreadable()
sys.stdout = sys.__stdout__
print(json.dumps(lib.qln_thrown() - before))
""", env={"LD_PRELOAD": str(library)}, args=[str(library)])
    assert json.loads(proc.stdout.splitlines()[-1]) == 0
