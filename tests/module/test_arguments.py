"""Argument checking: every callable takes exactly its parameters, by
position or keyword, and reports a misfit with the interpreter's wording."""

import pytest

ROW = ("OK", 0)
EIGHT = ("srv", "usr", "pwd", "db", "SN1", "ICT", "op", "L1")


def count(name, n, given):
    return f"{name}() takes exactly {n} positional argument{'' if n == 1 else 's'} ({given} given)"


CASES = [
    # (call, expected message)
    (lambda q: q.MESError(), count("__init__", 2, 1)),
    (lambda q: q.MESError(1, 2), count("__init__", 2, 3)),
    (lambda q: q.process_mes_result(), count("process_mes_result", 1, 0)),
    (lambda q: q.process_mes_result(ROW, ROW), count("process_mes_result", 1, 2)),
    # A keyword that names no parameter, when a parameter is missing: the
    # count error wins, and counts the parameters before the missing one.
    (lambda q: q.process_mes_result(x=ROW), count("process_mes_result", 1, 0)),
    (lambda q: q.GetUnitInfo("srv", password="pwd"), count("GetUnitInfo", 8, 1)),
    (lambda q: q.GetUnitInfo("srv", "usr", password="pwd", bogus=1), count("GetUnitInfo", 8, 3)),
    (lambda q: q.GetUnitInfo("srv", "usr", database="db", password="pwd"), count("GetUnitInfo", 8, 4)),
    (lambda q: q.GetUnitInfo(*EIGHT, "x"), count("GetUnitInfo", 8, 9)),
    (lambda q: q.GetUnitInfo(*EIGHT, "x", server="s"), count("GetUnitInfo", 8, 9)),
    (lambda q: q.SaveResult(*EIGHT), count("SaveResult", 10, 8)),
    (lambda q: q.GetUnitInfo(*EIGHT, server="srv"),
     "GetUnitInfo() got multiple values for keyword argument 'server'"),
    (lambda q: q.process_mes_result(ROW, res=ROW),
     "process_mes_result() got multiple values for keyword argument 'res'"),
    (lambda q: q.process_mes_result(ROW, x=1),
     "process_mes_result() got an unexpected keyword argument 'x'"),
    # Keywords are examined in call order; the first bad one decides.
    (lambda q: q.process_mes_result(ROW, x=1, res=ROW),
     "process_mes_result() got an unexpected keyword argument 'x'"),
    (lambda q: q.process_mes_result(ROW, res=ROW, x=1),
     "process_mes_result() got multiple values for keyword argument 'res'"),
    # self counts as a parameter and as an argument.
    (lambda q: q.MESError("a").__str__(1), count("__str__", 1, 2)),
    (lambda q: q.MESInfo.Save(), count("Save", 1, 0)),
    (lambda q: q.MESInfoDialog.OnOK(None), count("OnOK", 2, 1)),
    (lambda q: q.UIDesignOtherInfoDialog.__del__(1, 2), count("__del__", 1, 2)),
]


@pytest.mark.parametrize("make_call, message", CASES, ids=[m for _, m in CASES])
def test_argument_errors(qln, make_call, message):
    with pytest.raises(TypeError) as info:
        make_call(qln)
    assert str(info.value) == message


def test_non_string_keywords_are_refused(qln):
    with pytest.raises(TypeError, match="keywords must be strings"):
        qln.process_mes_result(ROW, **{1: 2})


@pytest.mark.parametrize("make_call", [
    lambda q: q.process_mes_result(res=ROW),
    lambda q: q.process_mes_result(**{"".join(["r", "es"]): ROW}),  # equal, not identical
    lambda q: q.process_mes_result(ROW),
], ids=["keyword", "equal-keyword", "positional"])
def test_keyword_and_positional_calls_bind_alike(qln, make_call, capsys):
    assert make_call(qln) == (0, "OK")


def test_self_by_keyword(qln):
    err = qln.MESError(result=5)
    assert str(err) == "5"
    assert qln.MESError.__str__(self=err) == "5"


@pytest.mark.parametrize("qualname, make_call", [
    ("process_mes_result", lambda q: q.process_mes_result()),
    ("GetUnitInfo", lambda q: q.GetUnitInfo()),
    ("SaveResult", lambda q: q.SaveResult()),
    ("MESError.__init__", lambda q: q.MESError()),
    ("MESInfo.Save", lambda q: q.MESInfo.Save()),
    ("MESInfoDialog.OnRefill", lambda q: q.MESInfoDialog.OnRefill()),
    ("UIDesignOtherInfoDialog.__del__", lambda q: q.UIDesignOtherInfoDialog.__del__()),
])
def test_an_exception_leaving_a_callable_carries_its_entry(qln, qualname, make_call):
    with pytest.raises(TypeError) as info:
        make_call(qln)
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name == f"p7r_quillorn.{qualname}"
    assert tb.tb_frame.f_code.co_filename == "quillorn"
    assert tb.tb_frame.f_globals is vars(qln)


def vectorcall(callable_, args, kwnames):
    """callable_(*args) with `kwnames` naming the last len(kwnames) of them,
    as a caller from C makes the call (one name may come twice)."""
    import ctypes

    api = ctypes.pythonapi
    api.PyObject_Vectorcall.restype = ctypes.py_object
    api.PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    array = (ctypes.py_object * len(args))(*args)
    return api.PyObject_Vectorcall(callable_, ctypes.cast(array, ctypes.c_void_p),
                                   len(args) - len(kwnames), kwnames)


# Python functions of the same signatures, at the top level of their module
# (so that their qualified name is their name).
PYTHON = {}
exec("def process_mes_result(res): pass\n"
     "def SaveResult(server, user, password, database, serial_number, procedure, employee, line_name,"
     " result, error_no): pass\n", PYTHON)


def test_a_keyword_given_twice_from_c_is_refused_as_a_python_function_refuses_it(qln):
    ten = ("srv", "usr", "pwd", "db", "SN1", "ICT", "op", "L1", 1, 0, "again")
    names = ("server", "user", "password", "database", "serial_number", "procedure", "employee",
             "line_name", "result", "error_no", "result")
    for ours, python, args, kwnames in [
        (qln.process_mes_result, PYTHON["process_mes_result"], (ROW, ROW), ("res", "res")),
        (qln.SaveResult, PYTHON["SaveResult"], ten, names[2:]),
    ]:
        with pytest.raises(TypeError) as expected:
            vectorcall(python, args, kwnames)
        with pytest.raises(TypeError) as info:
            vectorcall(ours, args, kwnames)
        assert str(info.value) == str(expected.value)
