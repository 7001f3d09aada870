"""No input to any callable crashes the interpreter: each ends in a result or
an exception, whatever it is given."""

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402


class Hostile:
    """An object every operation on which fails in its own way."""

    def __len__(self):
        raise RuntimeError("len")

    def __getitem__(self, key):
        raise LookupError(key)

    def __bool__(self):
        raise ValueError("truth")

    def __format__(self, spec):
        return "Hostile"

    def __getattr__(self, name):
        raise AttributeError(name)

    def __index__(self):
        raise OverflowError("index")


class Lying:
    def __len__(self):
        return 1 << 40

    def __getitem__(self, key):
        return self

    def split(self, sep):
        return self

    def __int__(self):
        return 3

    def __format__(self, spec):
        return "Lying"


leaves = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.text(), st.binary(),
                   st.just(Hostile()), st.just(Lying()), st.just(object()), st.just(int), st.just(str))
values = st.recursive(leaves, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.tuples(inner, inner), st.dictionaries(st.integers(0, 2), inner, max_size=3),
), max_leaves=8)


class RefusingSql:
    """_mssql without a network: connect fails or hands back a connection
    whose batch returns the drawn row."""

    def __init__(self, row):
        self.row = row

    def connect(self, **settings):
        row = self.row

        class Connection:
            def execute_row(self, sql, params):
                return row

            def close(self):
                return None

        return Connection()


def mes_callables(q):
    return [q.process_mes_result, q.GetUnitInfo, q.SaveResult, q.MESError, vars(q.MESError)["__init__"],
            vars(q.MESError)["__str__"], vars(q.MESInfo)["__init__"], vars(q.MESInfo)["Save"],
            vars(q.UIDesignOtherInfoDialog)["OnRefill"], vars(q.UIDesignOtherInfoDialog)["OnOK"],
            vars(q.UIDesignOtherInfoDialog)["__del__"], vars(q.MESInfoDialog)["OnRefill"],
            vars(q.MESInfoDialog)["OnOK"]]


@settings(max_examples=300, deadline=None)
@given(index=st.integers(0, 12), args=st.lists(values, max_size=11),
       keywords=st.dictionaries(st.sampled_from(["res", "self", "result", "event", "server", "error_no", "x"]),
                                values, max_size=3))
def test_any_arguments_end_in_a_result_or_an_exception(qln, tmp_path_factory, index, args, keywords):
    import os

    saved_sql, saved_mb, here = qln._sql, qln._MB, os.getcwd()
    qln._sql = RefusingSql(args[0] if args else None)
    qln._MB = Hostile()
    os.chdir(tmp_path_factory.getbasetemp())
    try:
        mes_callables(qln)[index](*args, **keywords)
    except BaseException as exc:  # noqa: B036 - anything but a crash is fine
        assert isinstance(exc, BaseException)
    finally:
        qln._sql, qln._MB = saved_sql, saved_mb
        os.chdir(here)


@settings(max_examples=500, deadline=None)
@given(row=values)
def test_any_row_is_read_or_refused(qln, row):
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        try:
            result = qln.process_mes_result(row)
        except qln.MESError as exc:
            assert exc.result is row
        else:
            assert type(result) is tuple and len(result) == 2
