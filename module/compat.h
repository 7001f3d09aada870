// Everything that differs between the interpreter versions we build for
// (CPython 3.11, 3.12 and 3.13), and every look into the interpreter's own
// structures, lives here and nowhere else.
#pragma once

#include <Python.h>

#include "module/ref.h"

#if PY_VERSION_HEX < 0x030C0000
// The member table's names as 3.12 spells them (structmember.h's are
// deprecated there).
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace qln::compat {

// Takes the exception out of the error indicator (empty Ref when none).
inline Ref take_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal_or_null(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return {};
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal_or_null(value);
#endif
}

// Puts an exception back into the error indicator, unchanged (a re-raise).
inline void restore_raised(Ref exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    if (value == nullptr) return;
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

// The running frame's own slot for the exception being handled: the one that
// an except clause saves on entry, fills, and puts back on exit. Inside a
// generator or coroutine it is that generator's own; the callers' slots
// further out are not touched. (PyErr_GetHandledException looks outward
// through them instead, so it is no way to save this one.) The thread
// state's exc_info has this shape from 3.11 on.
inline PyObject*& handled_exception_slot() noexcept { return PyThreadState_Get()->exc_info->exc_value; }

// The running interpreter's major and minor version.
inline int runtime_major() noexcept { return static_cast<int>((Py_Version >> 24) & 0xFF); }
inline int runtime_minor() noexcept { return static_cast<int>((Py_Version >> 16) & 0xFF); }

}  // namespace qln::compat
