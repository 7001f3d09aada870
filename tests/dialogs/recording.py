"""Objects that write down every call made to them, for the tests that must
see the dialogs' algorithms call by call (the order of steps, the exact
arguments and keywords), which real wx windows don't show."""


class Log(list):
    """Entries (who.what, positional arguments, keyword items in order)."""

    def add(self, what, args=(), kwargs=None):
        self.append((what, tuple(args), list((kwargs or {}).items())))


class Name:
    """A constant that is itself and nothing else; `a | b` keeps its operands' order."""

    def __init__(self, name):
        self.name = name

    def __or__(self, other):
        return Name(f"{self.name}|{other.name}")

    def __eq__(self, other):
        return isinstance(other, Name) and other.name == self.name

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return self.name


class Thing:
    """An object whose every method call is logged as `<its name>.<method>`;
    `returns` gives what a method returns (None otherwise)."""

    def __init__(self, log, name, returns=None):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_returns", returns or {})

    def __getattr__(self, attr):
        if attr.startswith("__"):
            raise AttributeError(attr)

        def method(*args, **kwargs):
            self._log.add(f"{self._name}.{attr}", args, kwargs)
            return self._returns.get(attr)

        return method

    def __eq__(self, other):
        return isinstance(other, Thing) and other._name == self._name

    def __hash__(self):
        return hash(self._name)

    def __repr__(self):
        return self._name


class Instance(Thing):
    """Stands for the dialog instance, `self`. A stored attribute is logged
    and replaced by a Thing named after it (`self.m_button3`), so that the
    log shows whether a later step reads the widget back from the instance.
    Attributes listed in `kept` are stored as given instead."""

    def __init__(self, log, kept=(), returns=None):
        super().__init__(log, "self", returns)
        object.__setattr__(self, "_kept", set(kept))

    def __setattr__(self, attr, value):
        self._log.add("set", (f"self.{attr}", value))
        stored = value if attr in self._kept else Thing(self._log, f"self.{attr}")
        object.__setattr__(self, attr, stored)


class Wx:
    """The module-level `wx` as the form uses it: constants are Names
    (`wx.ID_ANY`), classes are factories that log their call and return a
    Thing numbered per class (`Button#2`), `wx.Dialog.__init__` logs its call."""

    CONSTANTS = ["ID_ANY", "ID_OK", "ID_CANCEL", "DefaultPosition", "DefaultSize", "EmptyString",
                 "DEFAULT_DIALOG_STYLE", "VERTICAL", "HORIZONTAL", "BOTH", "FLEX_GROWMODE_SPECIFIED",
                 "ALL", "EXPAND", "EVT_BUTTON"]
    CLASSES = ["BoxSizer", "FlexGridSizer", "StaticText", "TextCtrl", "Button"]

    def __init__(self, log):
        for name in self.CONSTANTS:
            setattr(self, name, Name(f"wx.{name}"))
        for name in self.CLASSES:
            setattr(self, name, self._factory(log, name))
        self.Dialog = Thing(log, "wx.Dialog")
        self.Dialog.__dict__["__init__"] = lambda *a, **k: log.add("wx.Dialog.__init__", a, k)

    @staticmethod
    def _factory(log, cls):
        made = []

        def make(*args, **kwargs):
            log.add(f"wx.{cls}", args, kwargs)
            made.append(Thing(log, f"{cls}#{len(made) + 1}"))
            return made[-1]

        return make
