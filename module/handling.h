// The pieces of Python's try/except/finally that bodies need: take the
// exception out of a failed step, test it as an except clause does, run a
// handler with it as the exception being handled, raise or re-raise.
#pragma once

#include <Python.h>

#include <utility>

#include "module/compat.h"
#include "module/ref.h"

namespace qln {

// `raise` with no argument: the same object goes on, unchanged.
[[noreturn]] inline void reraise(Ref exc) {
    compat::restore_raised(std::move(exc));
    throw PyError{};
}

// `except <cls>:` for the exception object `exc`.
bool matches(PyObject* exc, PyObject* cls);

// `raise <obj>`: obj must be an exception instance (a class is
// instantiated). The exception being handled at this moment, if any,
// becomes its __context__.
[[noreturn]] void raise(const Ref& obj);

// While one lives, `exc` is the exception being handled, as in the body of
// an except clause or a finally clause that runs for an exception: errors
// raised meanwhile take it as their context, traceback.print_exc() prints it.
// It saves and restores exactly what the interpreter's except clause does,
// the running frame's own slot, so that a generator leaves nothing of its
// caller's exception behind in its own state.
class Handling {
public:
    explicit Handling(PyObject* exc) noexcept
        : slot_(compat::handled_exception_slot()), previous_(std::exchange(slot_, Py_XNewRef(exc))) {}
    ~Handling() { Py_XSETREF(slot_, previous_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject*& slot_;
    PyObject* previous_;  // owned; NULL when nothing was being handled
};

}  // namespace qln
