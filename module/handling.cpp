/*
 * Tests and raises exceptions as Python's except and raise statements do, reporting failure by
 * setting the error indicator and throwing PyError.
 */
#include "module/handling.h"

namespace qln {

namespace {

bool is_exception_class_or_tuple(PyObject* cls) {
    if (PyTuple_Check(cls)) {
        // An empty tuple passes and matches nothing; a tuple nested inside another is refused.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls); ++i)
            if (!PyExceptionClass_Check(PyTuple_GET_ITEM(cls, i))) return false;
        return true;
    }
    return PyExceptionClass_Check(cls);
}

}  // namespace

bool matches(PyObject* exc, PyObject* cls) {
    if (!is_exception_class_or_tuple(cls)) {
        PyErr_SetString(PyExc_TypeError,
                        "catching classes that do not inherit from BaseException is not allowed");
        throw PyError{};
    }
    return PyErr_GivenExceptionMatches(exc, cls) != 0;
}

void raise(const Ref& obj) {
    Ref value = obj;
    if (PyExceptionClass_Check(value.get()))
        value = Ref::steal(PyObject_CallNoArgs(value.get()));
    // Checked after the call, since a class's __new__ may return some other object.
    if (!PyExceptionInstance_Check(value.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw PyError{};
    }
    // Unlike PyErr_Restore, this call fills in __context__.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), value.get());
    throw PyError{};
}

}  // namespace qln
