// The module's own function type. Every callable of p7r_quillorn is one of
// these: a vectorcall object that checks its arguments the way the module
// promises, binds in classes exactly like a Python function, and runs a C++
// body. Bodies report Python errors by throwing PyError; this type is the
// one place where that turns back into the interpreter's convention and
// where the traceback entry for the callable is added.
#pragma once

#include <Python.h>

#include <span>

#include "module/ref.h"

namespace qln {

class Frame;
using Body = Ref (*)(const Frame&);

// What the module table says about one callable.
struct Signature {
    const char* qualname;              // "MESInfo.Save"; __name__ is the last part
    std::span<const char* const> params;
    Body body;
    const char* return_annotation = nullptr;  // the text of {"return": ...}, if any
};

// One call's frame: its checked arguments in parameter order, the namespace
// the body reads its module-level names from, and the code object that names
// the call in tracebacks.
class Frame {
public:
    Frame(PyObject* const* args, PyObject* globals, PyObject* code) noexcept
        : args_(args), globals_(globals), code_(code) {}

    PyObject* operator[](std::size_t i) const noexcept { return args_[i]; }
    PyObject* globals() const noexcept { return globals_; }

    // A module-level name as the body sees it at this moment: the
    // namespace first, then the built-ins; NameError when neither has it.
    Ref global(const char* name) const;

    // The exception that a failed step of the body left in the error
    // indicator, taken out of it as an except clause of this frame gets it:
    // having reached this frame, it carries the frame's traceback entry.
    // Call it first thing in a `catch (const PyError&)`.
    Ref take_exception() const noexcept;

private:
    PyObject* const* args_;
    PyObject* globals_;
    PyObject* code_;
};

// Looks a name up as a module-level name of `globals` (see Frame::global).
Ref lookup_global(PyObject* globals, const char* name);

// Creates the function object for `sig`, with `globals` as its namespace.
Ref make_function(const Signature& sig, PyObject* globals);

}  // namespace qln
