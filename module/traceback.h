// Traceback entries for code that has no Python frame of its own.
#pragma once

#include <Python.h>

#include "module/ref.h"

namespace qln {

// A code object that names an entry "<funcname>" in the file "quillorn".
Ref traceback_code(const char* funcname);

// Adds an entry for `code`, with `globals` as the frame's globals, to the
// exception being raised. Keeps the error indicator as it was; never throws.
void add_traceback(PyObject* code, PyObject* globals) noexcept;

}  // namespace qln
