"""What a load leaves in the module: its names, classes and function objects."""

import builtins
import json
import configparser
import os

import pytest

import p7r_wxtools
from support import REAL_WX, run_python

BODY_NAMES = [
    "_fsync", "_cp", "_isfile", "_MB", "wx", "_sql",
    "UIDesignOtherInfoDialog", "MESInfo", "MESInfoDialog", "MESError",
    "process_mes_result", "GetUnitInfo", "SaveResult", "__test__",
]

CALLABLES = [
    # (path from the module, parameters)
    ("UIDesignOtherInfoDialog.__init__", ["self", "parent"]),
    ("UIDesignOtherInfoDialog.__del__", ["self"]),
    ("UIDesignOtherInfoDialog.OnRefill", ["self", "event"]),
    ("UIDesignOtherInfoDialog.OnOK", ["self", "event"]),
    ("MESInfo.__init__", ["self"]),
    ("MESInfo.Save", ["self"]),
    ("MESInfoDialog.__init__", ["self", "parent"]),
    ("MESInfoDialog.OnRefill", ["self", "event"]),
    ("MESInfoDialog.OnOK", ["self", "event"]),
    ("MESError.__init__", ["self", "result"]),
    ("MESError.__str__", ["self"]),
    ("process_mes_result", ["res"]),
    ("GetUnitInfo", ["server", "user", "password", "database", "serial_number",
                     "procedure", "employee", "line_name"]),
    ("SaveResult", ["server", "user", "password", "database", "serial_number",
                    "procedure", "employee", "line_name", "result", "error_no"]),
]


def resolve(qln, path):
    obj = qln
    for part in path.split("."):
        obj = vars(obj)[part] if isinstance(obj, type) else getattr(obj, part)
    return obj


def test_body_binds_its_names_in_order_after_the_module_attributes():
    # In a fresh interpreter: other tests here delete and restore names,
    # which moves them to the end of the namespace.
    names = run_python("import p7r_quillorn; print(*vars(p7r_quillorn))").stdout.split()
    assert names[-len(BODY_NAMES):] == BODY_NAMES
    assert set(names[: -len(BODY_NAMES)]) == {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__",
    }


def test_module_attributes(qln):
    assert qln.__name__ == "p7r_quillorn"
    assert qln.__doc__ is None
    assert qln.__builtins__ is builtins
    assert qln.__file__ == qln.__spec__.origin
    assert qln.__loader__ is qln.__spec__.loader
    assert qln.__package__ == ""
    assert not hasattr(qln, "__path__")
    assert qln.__test__ == {} and type(qln.__test__) is dict


def test_platform_aliases(qln):
    import pymssql._mssql
    import wx

    assert qln._fsync is os.fsync
    assert qln._cp is configparser
    assert qln._isfile is os.path.isfile
    assert qln._MB is p7r_wxtools.MB
    assert qln.wx is wx
    assert qln._sql is pymssql._mssql


@pytest.mark.parametrize("name, bases, mro_after, metaclass, entries", [
    ("UIDesignOtherInfoDialog", ["wx.Dialog"], ["wx.Dialog"], "wx.Dialog",
     ["__init__", "__del__", "OnRefill", "OnOK"]),
    ("MESInfo", ["object"], ["object"], "object", ["ININame", "__init__", "Save"]),
    ("MESInfoDialog", ["UIDesignOtherInfoDialog"], ["UIDesignOtherInfoDialog", "wx.Dialog"], "wx.Dialog",
     ["__init__", "OnRefill", "OnOK"]),
    ("MESError", ["Exception"], ["Exception", "BaseException", "object"], "object",
     ["__init__", "__str__"]),
])
def test_classes(qln, name, bases, mro_after, metaclass, entries):
    """Bases, method resolution order, metaclass (that of the base) and the
    namespace in the order the class statement filled it."""
    objects = {"wx.Dialog": qln.wx.Dialog, "object": object, "Exception": Exception,
               "BaseException": BaseException, "UIDesignOtherInfoDialog": qln.UIDesignOtherInfoDialog}
    cls = getattr(qln, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "p7r_quillorn"
    assert cls.__doc__ is None
    assert cls.__bases__ == tuple(objects[b] for b in bases)
    assert cls.__mro__[1:1 + len(mro_after)] == tuple(objects[m] for m in mro_after)
    assert type(cls) is type(objects[metaclass])
    own = [k for k in vars(cls) if k not in ("__dict__", "__weakref__", "__doc__")]
    assert own == ["__module__", *entries]


def test_mesinfo_ininame(qln):
    assert qln.MESInfo.ININame == "info.cfg" and type(qln.MESInfo.ININame) is str


@pytest.mark.skipif(REAL_WX, reason="the stand-in's metaclass records its __prepare__ calls")
def test_class_namespaces_come_from_the_metaclass_prepare(qln):
    import wx

    assert ("UIDesignOtherInfoDialog", (wx.Dialog,)) in wx.prepared
    assert ("MESInfoDialog", (qln.UIDesignOtherInfoDialog,)) in wx.prepared


@pytest.mark.parametrize("path, params", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_function_objects(qln, path, params):
    func = resolve(qln, path)
    assert type(func) is type(qln.process_mes_result)
    assert func.__name__ == path.rsplit(".", 1)[-1]
    assert func.__qualname__ == path
    assert func.__module__ == "p7r_quillorn"
    assert func.__doc__ is None
    assert func.__defaults__ is None and func.__kwdefaults__ is None
    assert func.__globals__ is vars(qln)
    expected = {"return": "tuple"} if path == "process_mes_result" else {}
    assert func.__annotations__ == expected and type(func.__annotations__) is dict
    # Too few arguments names every parameter's count.
    with pytest.raises(TypeError, match=rf"takes exactly {len(params)} positional argument"):
        func()


def test_functions_bind_like_python_functions(qln):
    plain = vars(qln.MESInfo)["Save"]
    assert qln.MESInfo.Save is plain
    assert plain.__get__(None, qln.MESInfo) is plain
    err = qln.MESError("row")
    bound = err.__str__
    assert bound.__func__ is vars(qln.MESError)["__str__"] and bound.__self__ is err
    assert str(err) == "row"           # __str__ found by the interpreter's own look-up
    assert qln.MESError.__str__(err) == "row"


def test_builtins_that_the_namespace_lets_go_during_a_look_up_live_until_it_ends():
    """A look-up that falls back to the built-ins may run Python code that
    rebinds __builtins__; the object being asked must stay alive meanwhile."""
    proc = run_python("""
import json, p7r_quillorn as q
events = []
class Vanishing:
    def __getattribute__(self, name):
        vars(q).pop("__builtins__")  # the namespace's only reference
        raise AttributeError(name)
    def __getattr__(self, name):
        events.append("asked")
        raise AttributeError(name)
    def __del__(self):
        events.append("released")
q.__builtins__ = Vanishing()
del q.MESError
try:
    q.process_mes_result(('a"b"c"d', 1))
except NameError as exc:
    events.append(str(exc))
print(json.dumps(events))
""")
    assert json.loads(proc.stdout.splitlines()[-1]) == [
        "asked", "released", "name 'MESError' is not defined"]
