"""What a failing call leaves of the interpreter's exception state: exactly
what a Python function leaves, also inside a generator whose caller is
handling an exception at the time."""

import contextlib
import io
import os
import sys

import pytest


class Connection:
    def __init__(self, fail):
        self.fail = fail

    def execute_row(self, sql, params):
        if self.fail:
            raise RuntimeError("batch failed")
        return ("OK", 0)

    def close(self):
        pass


class Sql:
    """_mssql without a server: connect is refused, or the batch fails."""

    def __init__(self, mode):
        self.mode = mode

    def connect(self, **settings):
        if self.mode == "refuse":
            raise ConnectionError("login failed")
        return Connection(self.mode == "batch fails")


EIGHT = ("srv", "usr", "secret", "MES", "SN1", "测试", "张三", "一线")


def refused_fsync(fd):
    raise OSError(5, "Input/output error")


# (label, module names to rebind, the failing call, the exception it raises)
FAILING_CALLS = [
    ("process_mes_result unreadable text", {}, lambda q: q.process_mes_result(('a"b"c"d', 1)), "MESError"),
    ("process_mes_result traceback printed", {}, lambda q: q.process_mes_result(None), "MESError"),
    ("GetUnitInfo refused login", {"_sql": Sql("refuse")}, lambda q: q.GetUnitInfo(*EIGHT), OSError),
    ("GetUnitInfo failing batch", {"_sql": Sql("batch fails")}, lambda q: q.GetUnitInfo(*EIGHT), OSError),
    ("SaveResult failing batch", {"_sql": Sql("batch fails")}, lambda q: q.SaveResult(*EIGHT, True, 0), OSError),
    ("MESInfo.Save failing sync", {"_fsync": refused_fsync}, lambda q: q.MESInfo().Save(), OSError),
]


@pytest.fixture
def rebound(qln, tmp_path):
    """Rebinds module names for one test and runs it in a temporary folder."""
    saved, here = {}, os.getcwd()

    def rebind(names):
        for key, value in names.items():
            saved.setdefault(key, getattr(qln, key))
            setattr(qln, key, value)

    os.chdir(tmp_path)
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            yield rebind
    finally:
        os.chdir(here)
        for key, value in saved.items():
            setattr(qln, key, value)


def state_after_resume(call, expected):
    """Runs `call` inside a generator while the generator's caller handles a
    KeyError, then resumes the generator outside of any handler; returns what
    the generator sees there: sys.exception() and the context of a new error."""

    def generator():
        try:
            call()
        except expected:
            pass
        yield
        try:
            raise ValueError("later")
        except ValueError as later:
            yield sys.exception() is later, sys.exc_info()[1] is later, later.__context__
        yield sys.exception()

    gen = generator()
    try:
        raise KeyError("the caller's own")
    except KeyError:
        next(gen)
    inside, info, context = next(gen)
    return inside, info, context, next(gen)


def python_failure():
    try:
        raise RuntimeError("like the module's own failure")
    except RuntimeError:
        raise LookupError("reported")


@pytest.mark.parametrize("names, call, expected", [case[1:] for case in FAILING_CALLS],
                         ids=[case[0] for case in FAILING_CALLS])
def test_a_failing_call_in_a_generator_leaves_no_exception_behind(qln, rebound, names, call, expected):
    rebound(names)
    if expected == "MESError":
        expected = qln.MESError
    # What a Python function of the same shape leaves: nothing.
    assert state_after_resume(python_failure, LookupError) == (True, True, None, None)
    assert state_after_resume(lambda: call(qln), expected) == (True, True, None, None)


def test_the_caller_still_handles_its_own_exception_afterwards(qln, rebound):
    rebound({"_sql": Sql("refuse")})
    try:
        raise KeyError("the caller's own")
    except KeyError as own:
        with pytest.raises(OSError) as failure:
            qln.GetUnitInfo(*EIGHT)
        assert sys.exception() is own
        # The module's error has its own failure as context, not the caller's.
        assert type(failure.value.__context__) is ConnectionError
        assert failure.value.__context__.__context__ is own
