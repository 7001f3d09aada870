// The module body: the statements that a load runs once, in order.
#pragma once

#include <Python.h>

namespace qln {

// Runs the body in the module's namespace; throws PyError when a statement fails.
void run_module_body(PyObject* globals);

}  // namespace qln
