"""A stand-in for wxPython where it can't be installed (CPython 3.12 here).

It carries only what loading p7r_quillorn needs: a Dialog class to derive
from. Its metaclass has a __prepare__ of its own, as sip's has, so that the
class statements' use of it can be seen. Never shipped.
"""

STAND_IN = True

prepared = []  # (name, bases) of every namespace the metaclass prepared


class _DialogMeta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        prepared.append((name, bases))
        return {}


class Dialog(metaclass=_DialogMeta):
    pass
