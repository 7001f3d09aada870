// The two import statements of the module body, with the interpreter's
// semantics (absolute imports; a module still initialising goes through the
// import machinery again).
#pragma once

#include <Python.h>

#include "module/ref.h"

namespace qln {

class Kept;

// `import <module>`: the top-level module bound by the statement.
Ref import_module(const char* module, PyObject* globals);
Ref import_module(const Kept& module, PyObject* globals);

// `from <module> import <name>`: the attribute, else the submodule of that
// name from sys.modules, else ImportError "cannot import name <name>".
Ref import_from(const char* module, const char* name, PyObject* globals);

}  // namespace qln
